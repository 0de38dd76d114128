/*
 * Finds the local edits of the Drive folder. walk() collects the regular files recursively and
 * sorts them; local_changes() compares each with its entry in the state, by time and size first
 * and by hash only when those differ or there is no entry. Files that turn out unedited can be
 * handed back to the caller, who passes them to settle() and saves the state, so that later scans
 * skip the hashing. A subfolder or file that may not be read is skipped with a warning instead of
 * ending the scan.
 */
#include <veltranquist_bridge/drive/scan.hpp>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <veltranquist_bridge/drive/hash.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::drive::scan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::drive::scan";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_denied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

DriveResult<> list(const DriveRoot& root, const fs::path& dir, std::vector<LocalFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A denied top folder is still an error: skipping it would make the whole drive look empty.
  if (ec && dir != root.dir && is_denied(ec)) {
    // Its files cannot be sent anyway; ending the walk would hold back every other file.
    obs::warn(kTarget, "drive skips a folder it may not read", {{"path", dir.string()}});
    return {};
  }
  if (ec) return std::unexpected(DriveError::io(error::op::kList, dir, ec));
  // A failed increment leaves the end iterator with ec set, so the check after the loop reports
  // it; without that check a listing cut short would pass as complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    const std::string name = entry.path().filename().native();
    if (!sysproc::is_valid_utf8(name)) {
      obs::warn(kTarget, "drive skips a file whose name is not UTF-8", {{"dir", dir.string()}});
      continue;
    }
    // Tested before the type, so an ignored folder such as .trash is never entered.
    if (is_ignored(name)) continue;
    // The entry's own type, not its target's: following a link to a parent folder would send the
    // recursion round in circles.
    const auto type = entry.symlink_status(ec);
    if (ec) return std::unexpected(DriveError::io(error::op::kStat, entry.path(), ec));
    if (fs::is_directory(type)) {
      if (auto sub = list(root, entry.path(), out); !sub) return sub;
      continue;
    }
    if (!fs::is_regular_file(type)) {
      // Pipes, sockets and devices are never opened: reading one could block the drive for good.
      if (!fs::is_symlink(type))
        obs::warn(kTarget, "drive skips a file that is not a regular file", {{"path", entry.path().string()}});
      continue;
    }
    auto relative = root.relative(entry.path());
    if (!relative) continue;
    auto meta = VQ_TRY(metadata(entry.path()));
    out.push_back(LocalFile{std::move(*relative), entry.path(), meta.mtime_unix, meta.size});
  }
  if (ec) return std::unexpected(DriveError::io(error::op::kList, dir, ec));
  return {};
}

}  // namespace

bool is_ignored(std::string_view name) {
  const auto lowered = ascii_lower(name);
  if (lowered.starts_with('.') || lowered.starts_with("~$") || lowered.ends_with('~')) return true;
  const auto dot = lowered.rfind('.');
  if (dot == std::string::npos) return false;
  // Only the last extension counts: "a.tmp" is ignored and "a.tmp.md" is synced.
  const std::string_view ext = std::string_view(lowered).substr(dot + 1);
  return ext == "tmp" || ext == "crdownload";
}

DriveResult<std::vector<LocalFile>> walk(const DriveRoot& root) {
  std::vector<LocalFile> out;
  std::error_code ec;
  if (!fs::is_directory(root.dir, ec)) return out;
  VQ_TRY(list(root, root.dir, out));
  // std::string compares as unsigned bytes, so "a.md" sorts before "a/b.md".
  std::sort(out.begin(), out.end(), [](const LocalFile& a, const LocalFile& b) { return a.relative < b.relative; });
  return out;
}

DriveResult<std::vector<LocalChange>> local_changes(const DriveRoot& root, const DriveState& state,
                                                    std::vector<SettledFile>* settled) {
  auto files = VQ_TRY(walk(root));
  std::vector<LocalChange> out;
  for (auto& file : files) {
    std::optional<DriveEntryState> known;
    if (auto it = state.entries.find(file.relative); it != state.entries.end()) known = it->second;
    // An entry recorded with time 0 does not match a file with a later time, so that file is read
    // again until a real time is recorded.
    if (known && known->mtime_unix == file.mtime_unix && known->size == file.size) continue;
    // Taken before hashing: a write after this moment is stamped with this second or a later one,
    // so it cannot hide behind an earlier recorded time.
    const auto read_from = clock_second();
    auto digest = hash::hash_file(file.path);
    if (!digest) {
      const auto* io = digest.error().as<DriveError::Io>();
      if (!io || !DriveError::denied(*io)) return std::unexpected(std::move(digest.error()));
      // Not a change that can be sent; ending the scan would hold back every other file.
      obs::warn(kTarget, "drive skips a file it may not read", {{"path", file.path.string()}});
      continue;
    }
    if (known && known->sha256.as_str() == digest->sha256) {
      if (settled && recordable_time(file.mtime_unix, read_from) != 0)
        settled->push_back(SettledFile{file.relative, file.mtime_unix, file.size});
      continue;
    }
    out.push_back(LocalChange{std::move(file), std::move(digest->sha256), std::move(known)});
  }
  return out;
}

bool settle(DriveState& state, const std::vector<SettledFile>& settled) {
  bool changed = false;
  for (const auto& file : settled) {
    auto it = state.entries.find(file.relative);
    if (it == state.entries.end()) continue;
    // Compared before the assignments below overwrite the old values.
    changed = changed || it->second.mtime_unix != file.mtime_unix || it->second.size != file.size;
    it->second.mtime_unix = file.mtime_unix;
    it->second.size = file.size;
  }
  return changed;
}

// The precise clock can run ahead of the coarse one: if it gave second 101 while writes were still
// stamped 100, recordable_time would accept 100 too early.
std::int64_t clock_second() {
  // File times come from the coarse clock: no write after this moment is
  // stamped with an earlier second.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

// With read_from at 100, a time of 99 is kept and a time of 100 becomes 0, because second 100 may
// still see another write.
std::int64_t recordable_time(std::int64_t mtime_unix, std::int64_t read_from) {
  return mtime_unix < read_from ? mtime_unix : 0;
}

DriveResult<FileMetadata> metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(DriveError::io(error::op::kStat, path, fsutil::IoError::from_errno(errno)));
  const std::int64_t secs = st.st_mtim.tv_sec;
  return FileMetadata{secs < 0 ? 0 : secs, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace veltranquist_bridge::drive::scan
