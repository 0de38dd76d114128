// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/drive/upload.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <veltranquist_bridge/drive/beneath.hpp>
#include <veltranquist_bridge/drive/conflict.hpp>
#include <veltranquist_bridge/drive/hash.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::drive::upload {

namespace wire = veltranquist_models::documents::drive;

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::drive::upload";

// Whether the file still holds the bytes that were committed; its time when it does.
DriveResult<std::optional<std::int64_t>> unchanged_since_read(const std::filesystem::path& local,
                                                              std::uint64_t bytes_read, const ContentHash& committed) {
  const auto read_from = scan::clock_second();
  auto meta = VQ_TRY(scan::metadata(local));
  if (meta.size != bytes_read) return std::optional<std::int64_t>();
  auto digest = VQ_TRY(hash::hash_file(local));
  if (digest.sha256 != committed.as_str()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(scan::recordable_time(meta.mtime_unix, read_from));
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file's bytes, read through the Drive folder without following a link,
// so that nothing outside the folder is ever sent. None when the file was
// written to while it was read: those bytes mix two versions, and a revision
// of them would be one that never existed here.
DriveResult<std::optional<std::string>> read_for_upload(const DriveRoot& root, std::string_view path,
                                                        const std::filesystem::path& local) {
  auto file = VQ_TRY(beneath::open_regular(root, path, path));
  if (!file)
    return std::unexpected(
        DriveError::io(error::op::kReadForUpload, local, std::make_error_code(std::errc::no_such_file_or_directory)));
  std::string out;
  struct stat before {};
  if (::fstat(file->fd(), &before) != 0)
    return std::unexpected(DriveError::io(error::op::kReadForUpload, local, fsutil::IoError::from_errno(errno)));
  if (before.st_size > 0) out.reserve(static_cast<std::size_t>(before.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n < 0)
      return std::unexpected(DriveError::io(error::op::kReadForUpload, local, fsutil::IoError::from_errno(errno)));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  struct stat after {};
  if (::fstat(file->fd(), &after) != 0)
    return std::unexpected(DriveError::io(error::op::kReadForUpload, local, fsutil::IoError::from_errno(errno)));
  if (!same_file_state(before, after) || out.size() != static_cast<std::uint64_t>(after.st_size))
    return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

}  // namespace

runtime::Task<DriveResult<>> upload_one(const DriveContext& ctx, DriveState& state, scan::LocalChange change,
                                        UploadTally& tally) {
  const std::string& path = change.file.relative;
  const auto& local = change.file.path;
  auto read = read_for_upload(ctx.root, path, local);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The bytes go only when two reads agree, the scan's and this one, and the
  // file did not change during this one: a write under way when the read
  // began (its time is set before its bytes) can pass the second test alone.
  std::optional<ContentHash> digest;
  if (*read) digest = *ContentHash::try_new(hash::hash_bytes(**read));
  if (!digest || digest->as_str() != change.sha256) {
    // Still a local change: a later cycle sends it once the writes have stopped.
    obs::info(kTarget, "drive file is still being written; a later cycle commits it", {{"path", path}});
    co_return DriveResult<>{};
  }
  std::string bytes = std::move(**read);
  const std::uint64_t size = bytes.size();

  wire::DriveCommitMeta meta{
      change.known ? change.known->document_id : std::nullopt,
      path,
      change.known ? std::optional<DocumentRevisionId>(change.known->revision_id) : std::nullopt,
      *digest,
      size,
      ctx.device_id,
      std::nullopt,
  };
  const auto document_id = meta.document_id;
  auto answer = co_await ctx.client.commit_file(ctx.bearer, std::move(meta), std::move(bytes));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  if (const auto* conflict = std::get_if<wire::Conflict>(&*answer)) {
    auto notice = co_await conflict::resolve(ctx, state, path, *conflict);
    if (!notice) co_return std::unexpected(std::move(notice.error()));
    tally.conflicts.push_back(std::move(*notice));
    co_return DriveResult<>{};
  }

  const bool merged = std::holds_alternative<wire::Merged>(*answer);
  const auto& revision =
      merged ? std::get<wire::Merged>(*answer).revision_id : std::get<wire::Committed>(*answer).revision_id;
  auto unchanged = unchanged_since_read(local, size, *digest);
  if (!unchanged) co_return std::unexpected(std::move(unchanged.error()));
  if (!*unchanged && !merged) {
    ++tally.deferred;
    obs::info(kTarget, "drive file changed during upload; next cycle commits it", {{"path", path}});
  }
  // The committed digest is recorded (also for a merge), so an edit made during
  // the upload differs from the record, and a later pull of the merged revision
  // finds the file unedited.
  state.entries.insert_or_assign(path, DriveEntryState{document_id, revision, *digest, unchanged->value_or(0), size});
  if (auto saved = state.save(ctx.root.state_path()); !saved) co_return std::unexpected(std::move(saved.error()));
  ++(merged ? tally.merged : tally.committed);
  co_return DriveResult<>{};
}

runtime::Task<DriveResult<UploadTally>> upload_changes(const DriveContext& ctx, DriveState& state,
                                                       std::vector<scan::LocalChange> changes) {
  UploadTally tally;
  for (auto& change : changes) {
    std::string path = change.file.relative;
    auto done = co_await upload_one(ctx, state, std::move(change), tally);
    if (done) continue;
    // A path the drive cannot write here (the head of a conflict, or its
    // conflict copy) stays a pending local file; failing the cycle on it would
    // hold up every file after it, at every cycle.
    if (!done.error().refuses_document()) co_return std::unexpected(std::move(done.error()));
    obs::warn(kTarget, "drive left a local file unsent; the others go on",
              {{"path", std::move(path)}, {"error", done.error().message()}});
  }
  co_return tally;
}

}  // namespace veltranquist_bridge::drive::upload
