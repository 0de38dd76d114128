#pragma once
// Finding local edits: the names the drive never syncs, the walk of the Drive
// folder, and the test that compares each file with what the state file says
// was last synced. Synchronous file-system work on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/drive/error.hpp>
#include <veltranquist_bridge/drive/root.hpp>
#include <veltranquist_bridge/drive/state.hpp>

namespace veltranquist_bridge::drive::scan {

// One regular file of the folder.
struct LocalFile {
  std::string relative;  // its gateway path
  std::filesystem::path path;
  std::int64_t mtime_unix = 0;
  std::uint64_t size = 0;
  bool operator==(const LocalFile&) const = default;
};

// A file whose content differs from what was last synced.
struct LocalChange {
  LocalFile file;
  std::string sha256;
  std::optional<DriveEntryState> known;  // none for a file the drive never synced
  bool operator==(const LocalChange&) const = default;
};

struct FileMetadata {
  std::int64_t mtime_unix = 0;  // whole seconds; 0 before 1970
  std::uint64_t size = 0;
  bool operator==(const FileMetadata&) const = default;
};

// One name (not a path): hidden names, "~$" lock files, "~" backups and the
// "tmp" and "crdownload" extensions, in any ASCII case.
bool is_ignored(std::string_view name);

// Every syncable regular file, sorted by gateway path in byte order; a folder
// that does not exist gives none. Symbolic links are never followed.
[[nodiscard]] DriveResult<std::vector<LocalFile>> walk(const DriveRoot& root);

// A file whose bytes are still those of its entry while its time or size are
// not (an entry recorded with time 0, or a file touched without an edit).
struct SettledFile {
  std::string relative;
  std::int64_t mtime_unix = 0;
  std::uint64_t size = 0;
  bool operator==(const SettledFile&) const = default;
};

// The files that differ from their state entry, in the walk's order. A file
// whose size and whole-second time match its entry is not read. When
// `settled` is given, the unedited files whose time can be recorded now are
// added to it, so that the next scans need not read them again.
[[nodiscard]] DriveResult<std::vector<LocalChange>> local_changes(const DriveRoot& root, const DriveState& state,
                                                                  std::vector<SettledFile>* settled = nullptr);

// Takes the settled files' times and sizes into their entries; whether any changed.
bool settle(DriveState& state, const std::vector<SettledFile>& settled);

// The current second of the clock that file times are stamped from. Taken
// before a file's time and bytes are read, it bounds the times of the writes
// those reads may have missed.
std::int64_t clock_second();

// The time to record for a file's bytes: its own, or 0 when its second had
// not ended at `read_from` (a clock_second() taken before the time and the
// bytes were read). A same-size edit later in that second would leave time
// and size as recorded, and no scan would read it.
std::int64_t recordable_time(std::int64_t mtime_unix, std::int64_t read_from);

// Follows symbolic links.
[[nodiscard]] DriveResult<FileMetadata> metadata(const std::filesystem::path& path);

}  // namespace veltranquist_bridge::drive::scan
