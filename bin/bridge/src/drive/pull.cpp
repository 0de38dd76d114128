// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/drive/pull.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <veltranquist_bridge/drive/beneath.hpp>
#include <veltranquist_bridge/drive/conflict.hpp>
#include <veltranquist_bridge/drive/hash.hpp>
#include <veltranquist_bridge/drive/scan.hpp>
#include <veltranquist_bridge/drive/write.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::drive::pull {

namespace fs = std::filesystem;
namespace wire = veltranquist_models::documents::drive;

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::drive::pull";

// How a file looked when it was read: any write or replacement since moves
// one of these.
struct Fingerprint {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Fingerprint&) const = default;
};

struct LocalContent {
  std::string sha256;
  Fingerprint seen;
};

// Compared for equality only: wraps (rather than overflowing) for times past 2262.
std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
                                   static_cast<std::uint64_t>(t.tv_nsec));
}

// What the document's local file holds; none when nothing is there. A file
// whose fingerprint still matches `earlier` is not read again.
DriveResult<std::optional<LocalContent>> read_local(const DriveRoot& root, std::string_view gateway_path,
                                                    const std::optional<LocalContent>& earlier = std::nullopt) {
  const auto shown = root.dir / fs::path(std::string(gateway_path));
  auto file = VQ_TRY(beneath::open_regular(root, gateway_path, gateway_path));
  if (!file) return std::optional<LocalContent>();
  // Taken before the bytes are read, so that a write during the read shows later.
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0)
    return std::unexpected(DriveError::io(error::op::kStat, shown, fsutil::IoError::from_errno(errno)));
  const Fingerprint seen{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  if (earlier && earlier->seen == seen) return earlier;
  auto digest = VQ_TRY(hash::hash_open(*file, shown));
  return std::optional<LocalContent>(LocalContent{std::move(digest.sha256), seen});
}

// A document whose path the drive refuses is recorded with its head and left
// out, so that one bad path never holds up the documents after it; later
// pulls try the head again. One record a path and a document.
bool set_aside(DriveState& state, const DriveError& error, std::string_view path,
               const std::optional<DocumentId>& document_id, const std::optional<Head>& head) {
  if (!error.refuses_document()) return false;
  RefusedDocument record{std::string(path),
                         document_id,
                         error.message(),
                         state::utc(std::chrono::system_clock::now()),
                         head ? std::optional(head->revision_id) : std::nullopt,
                         head ? std::optional(head->sha256) : std::nullopt};
  const auto same = std::find_if(state.refused.begin(), state.refused.end(), [&](const RefusedDocument& r) {
    return r.path == path && r.document_id == record.document_id && r.reason == record.reason &&
           r.revision_id == record.revision_id && r.content_sha256 == record.content_sha256;
  });
  // Refused again as before, as each retry of it is: nothing new to tell or save.
  if (same != state.refused.end()) return true;
  obs::warn(kTarget, "drive refused a document; the pull goes on without it",
            {{"path", record.path}, {"error", record.reason}});
  std::erase_if(state.refused, [&](const RefusedDocument& r) {
    return r.path == path || (document_id && r.document_id == document_id);
  });
  state.refused.push_back(std::move(record));
  return true;
}

// The head to keep with a refused change: a deletion has none, and a rename
// without a revision keeps the head of the document's earlier refusal.
std::optional<Head> refused_head(const DriveState& state, const wire::DriveChange& change) {
  if (std::holds_alternative<wire::Deleted>(change.kind)) return std::nullopt;
  if (auto head = head_of(change)) return std::move(*head);
  for (const auto& r : state.refused) {
    if (r.document_id == change.document_id && r.revision_id && r.content_sha256)
      return Head{change.document_id, *r.revision_id, *r.content_sha256};
  }
  return std::nullopt;
}

void clear_refusal(DriveState& state, std::string_view path) {
  std::erase_if(state.refused, [&](const RefusedDocument& r) { return r.path == path; });
}

// The file already holds the head: recorded without writing it.
DriveResult<> adopt_pulled(DriveState& state, PullTally& tally, const fs::path& local, std::string_view gateway_path,
                           const Head& head) {
  VQ_TRY(adopt(state, local, gateway_path, head));
  clear_refusal(state, gateway_path);
  ++tally.pulled;
  return {};
}

// The document's file goes to the trash; its entry and any refusal of it go in any case.
DriveResult<> apply_deleted(const DriveContext& ctx, DriveState& state, PullTally& tally,
                            const wire::DriveChange& change) {
  const std::string path = state.path_of(change.document_id).value_or(change.path);
  auto trashed = write::move_to_trash(ctx.root, path);
  // A path the drive refuses leads to nothing of the document's to trash. A
  // file this user may not move is the document's, and keeps its entry: it
  // is set aside, not sent again as a new document.
  const auto* io = trashed ? nullptr : trashed.error().as<DriveError::Io>();
  if (!trashed && (!trashed.error().refuses_document() || (io && DriveError::denied(*io))))
    return std::unexpected(std::move(trashed.error()));
  if (trashed && *trashed)
    obs::info(kTarget, "drive moved a deleted document to the trash",
              {{"path", path}, {"trashed", (*trashed)->string()}});
  state.entries.erase(path);
  std::erase_if(state.refused,
                [&](const RefusedDocument& r) { return r.document_id == change.document_id || r.path == path; });
  ++tally.pulled;
  return {};
}

// A refused document that is renamed is tried at its new path from then on.
void move_refusal(DriveState& state, const DocumentId& document_id, const std::string& to) {
  auto it = std::find_if(state.refused.begin(), state.refused.end(),
                         [&](const RefusedDocument& r) { return r.document_id == document_id; });
  if (it == state.refused.end() || it->path == to) return;
  auto moved = std::move(*it);
  state.refused.erase(it);
  clear_refusal(state, to);
  moved.path = to;
  state.refused.push_back(std::move(moved));
}

runtime::Task<DriveResult<>> apply_change(const DriveContext& ctx, DriveState& state, PullTally& tally,
                                          const wire::DriveChange& change) {
  if (std::holds_alternative<wire::Deleted>(change.kind)) co_return apply_deleted(ctx, state, tally, change);
  if (const auto* renamed = std::get_if<wire::Renamed>(&change.kind)) {
    auto pending = rename(ctx, state, tally, renamed->from, change.path, change.document_id);
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    move_refusal(state, change.document_id, change.path);
    // With a revision, the apply below brings it (and keeps what is at the destination beside it).
    if (!change.revision_id) {
      if (*pending) co_return co_await apply(ctx, state, tally, change.path, std::move(**pending));
      co_return DriveResult<>{};
    }
  }
  auto head = head_of(change);
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return co_await apply(ctx, state, tally, change.path, std::move(*head));
}

runtime::Task<DriveResult<>> pull_manifest(const DriveContext& ctx, DriveState& state, PullTally& tally) {
  auto manifest = co_await ctx.client.fetch_manifest(ctx.bearer);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  for (auto& entry : manifest->entries) {
    // A named value, not a braced temporary: g++ 12 destroys those twice inside co_await.
    Head head{entry.document_id, entry.head_revision_id, entry.content_sha256};
    auto applied = co_await apply(ctx, state, tally, entry.path, head);
    if (!applied && !set_aside(state, applied.error(), entry.path, entry.document_id, head))
      co_return std::unexpected(std::move(applied.error()));
  }
  // A refusal at a path the manifest no longer lists has nothing left to bring in.
  std::erase_if(state.refused, [&](const RefusedDocument& r) {
    return std::none_of(manifest->entries.begin(), manifest->entries.end(),
                        [&](const auto& entry) { return entry.path == r.path; });
  });
  state.cursor = manifest->cursor;
  if (auto saved = state.save(ctx.root.state_path()); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return DriveResult<>{};
}

// Each refused document is tried again once the feed is through, since what
// was in its way may be gone by now. Saves the state when that changed it.
runtime::Task<DriveResult<>> retry_refused(const DriveContext& ctx, DriveState& state, PullTally& tally) {
  if (state.refused.empty()) co_return DriveResult<>{};
  // Whatever a retry changes, a document that lands or moves clears its
  // refusal and a new reason replaces it, so the list alone tells a change.
  const std::vector<RefusedDocument> before = state.refused;
  for (const auto& r : before) {
    if (!r.document_id || !r.revision_id || !r.content_sha256) continue;
    if (const auto at = state.path_of(*r.document_id); at && *at != r.path) {
      // It has come in at another path since.
      clear_refusal(state, r.path);
      continue;
    }
    const std::optional<Head> head = Head{*r.document_id, *r.revision_id, *r.content_sha256};
    auto applied = co_await apply(ctx, state, tally, r.path, *head);
    if (!applied && !set_aside(state, applied.error(), r.path, r.document_id, head))
      co_return std::unexpected(std::move(applied.error()));
  }
  if (state.refused != before) {
    if (auto saved = state.save(ctx.root.state_path()); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  co_return DriveResult<>{};
}

}  // namespace

DriveResult<Head> head_of(const wire::DriveChange& change) {
  if (!change.revision_id || !change.content_sha256)
    return std::unexpected(DriveError(error::DriveError::ChangeIncomplete{change.document_id, change.path}));
  return Head{change.document_id, *change.revision_id, *change.content_sha256};
}

DriveResult<> adopt(DriveState& state, const fs::path& local, std::string_view gateway_path, const Head& head) {
  auto entry = VQ_TRY(write::synced_entry(local, head.document_id, head.revision_id, head.sha256));
  state.entries.insert_or_assign(std::string(gateway_path), std::move(entry));
  return {};
}

DriveResult<std::optional<Head>> rename(const DriveContext& ctx, DriveState& state, PullTally& tally,
                                        std::string_view from, std::string_view to, const DocumentId& document_id) {
  auto to_local = VQ_TRY(ctx.root.file(to));
  // A source the drive refuses (as it refused the document there) holds nothing of the document's to move.
  auto from_here = write::file_exists(ctx.root, from);
  if (!from_here && !from_here.error().refuses_document()) return std::unexpected(std::move(from_here.error()));
  const bool from_present = from_here.value_or(false);
  auto to_present = VQ_TRY(write::file_exists(ctx.root, to));

  const auto known = state.entries.find(std::string(from));
  std::optional<std::string> to_digest;
  if (to_present && known != state.entries.end()) {
    auto content = VQ_TRY(read_local(ctx.root, to));
    if (content) to_digest = std::move(content->sha256);
  }
  // Bytes at the destination that are not the document's were never uploaded from there.
  const bool foreign = to_digest && *to_digest != known->second.sha256.as_str();

  if (from_present && (!to_present || foreign)) {
    if (foreign) {
      auto sibling = VQ_TRY(write::free_conflict_sibling(ctx.root, to, ctx.device_label));
      VQ_TRY(write::move_file(ctx.root, to, sibling));
      ConflictNotice notice{std::string(to), sibling, known->second.revision_id,
                            state::utc(std::chrono::system_clock::now())};
      obs::warn(kTarget, "drive kept a local file beside a document renamed onto it",
                {{"path", notice.path}, {"sibling", notice.sibling}});
      state.conflicts.push_back(notice);
      tally.conflicts.push_back(std::move(notice));
    }
    VQ_TRY(write::move_file(ctx.root, from, to));
    write::remove_emptied_folders(ctx.root, from);
  } else if (foreign) {
    // The document's bytes are not here to move: the head is fetched to the
    // destination, and the bytes found there go beside it.
    Head head{document_id, known->second.revision_id, known->second.sha256};
    state.entries.erase(known);
    return std::optional<Head>(std::move(head));
  }
  // A taken destination that already holds the document's bytes is left as it is.

  auto node = state.entries.extract(std::string(from));
  if (node.empty()) return std::optional<Head>();
  auto entry = std::move(node.mapped());
  entry.document_id = document_id;
  auto there = VQ_TRY(write::file_exists(ctx.root, to));
  if (there) {
    const auto read_from = scan::clock_second();
    auto meta = VQ_TRY(scan::metadata(to_local));
    if (meta.mtime_unix != entry.mtime_unix || meta.size != entry.size) {
      // Time and size are taken over only for the synced bytes: an edit not
      // yet uploaded keeps the old ones, so the next scan reads and commits it.
      auto content = VQ_TRY(read_local(ctx.root, to));
      if (content && content->sha256 == entry.sha256.as_str()) {
        entry.mtime_unix = scan::recordable_time(meta.mtime_unix, read_from);
        entry.size = meta.size;
      }
    }
  }
  state.entries.insert_or_assign(std::string(to), std::move(entry));
  return std::optional<Head>();
}

runtime::Task<DriveResult<>> apply(const DriveContext& ctx, DriveState& state, PullTally& tally,
                                   std::string gateway_path, Head head) {
  auto local = ctx.root.file(gateway_path);
  if (!local) co_return std::unexpected(std::move(local.error()));
  std::optional<DriveEntryState> known;
  if (auto it = state.entries.find(gateway_path); it != state.entries.end()) known = it->second;
  auto present = write::file_exists(ctx.root, gateway_path);
  if (!present) co_return std::unexpected(std::move(present.error()));
  if (known && known->revision_id == head.revision_id && known->sha256 == head.sha256 && *present) {
    // A file first committed from here learns its document when the feed names it.
    if (!known->document_id) state.entries.at(gateway_path).document_id = head.document_id;
    clear_refusal(state, gateway_path);
    co_return DriveResult<>{};
  }

  std::optional<LocalContent> before;
  if (*present) {
    auto found = read_local(ctx.root, gateway_path);
    if (!found) co_return std::unexpected(std::move(found.error()));
    before = std::move(*found);
    if (before && before->sha256 == head.sha256.as_str())
      co_return adopt_pulled(state, tally, *local, gateway_path, head);
  }

  auto content = write::StagedBlob::create(ctx.root);
  if (!content) co_return std::unexpected(std::move(content.error()));
  if (auto got = co_await ctx.client.download_blob(ctx.bearer, head.sha256, *content); !got)
    co_return std::unexpected(std::move(got.error()));

  // The download may have taken long enough for an edit to be saved: the
  // decision goes by what is there now. A save between here and the rename
  // below can still be lost; that window is short.
  auto now = read_local(ctx.root, gateway_path, before);
  if (!now) co_return std::unexpected(std::move(now.error()));
  if (*now && (*now)->sha256 == head.sha256.as_str()) co_return adopt_pulled(state, tally, *local, gateway_path, head);
  // The file holds no local edit when it is missing or is exactly what was last synced.
  const bool overwrite = !*now || (known && known->sha256.as_str() == (*now)->sha256);
  if (overwrite) {
    if (auto written = write::install(ctx.root, *content, gateway_path); !written)
      co_return std::unexpected(std::move(written.error()));
    if (auto adopted = adopt(state, *local, gateway_path, head); !adopted)
      co_return std::unexpected(std::move(adopted.error()));
  } else {
    const conflict::Head incoming{*content, head.document_id, head.revision_id, head.sha256};
    auto notice = conflict::keep_local_beside(ctx.root, ctx.device_label, state, gateway_path, incoming);
    if (!notice) co_return std::unexpected(std::move(notice.error()));
    tally.conflicts.push_back(std::move(*notice));
  }
  clear_refusal(state, gateway_path);
  ++tally.pulled;
  co_return DriveResult<>{};
}

runtime::Task<DriveResult<PullTally>> pull_changes(const DriveContext& ctx, DriveState& state) {
  PullTally tally;
  const auto cursor = state.cursor;
  const auto state_path = ctx.root.state_path();
  if (!cursor) {
    if (auto pulled = co_await pull_manifest(ctx, state, tally); !pulled)
      co_return std::unexpected(std::move(pulled.error()));
    co_return tally;
  }

  auto feed = co_await ctx.client.fetch_changes(ctx.bearer, *cursor);
  if (!feed) {
    // The gateway no longer serves changes after this cursor: the whole manifest
    // brings the folder up to date instead, every cycle failing on it would not.
    const auto* status = feed.error().as<DriveError::Status>();
    if (!status || status->status != 410) co_return std::unexpected(std::move(feed.error()));
    obs::info(kTarget, "drive change cursor is gone; pulling the whole manifest", {});
    state.cursor.reset();
    if (auto pulled = co_await pull_manifest(ctx, state, tally); !pulled)
      co_return std::unexpected(std::move(pulled.error()));
    co_return tally;
  }
  for (const auto& change : feed->changes) {
    auto handled = co_await apply_change(ctx, state, tally, change);
    if (!handled && !set_aside(state, handled.error(), change.path, change.document_id, refused_head(state, change)))
      co_return std::unexpected(std::move(handled.error()));
    // The next cycle starts again after the last change that completed.
    state.cursor = change.cursor;
    if (auto saved = state.save(state_path); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  state.cursor = feed->next_cursor;
  if (auto saved = state.save(state_path); !saved) co_return std::unexpected(std::move(saved.error()));
  if (auto retried = co_await retry_refused(ctx, state, tally); !retried)
    co_return std::unexpected(std::move(retried.error()));
  co_return tally;
}

}  // namespace veltranquist_bridge::drive::pull
