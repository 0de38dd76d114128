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

// The files that differ from their state entry, in the walk's order. A file
// whose size and whole-second time match its entry is not read.
[[nodiscard]] DriveResult<std::vector<LocalChange>> local_changes(const DriveRoot& root, const DriveState& state);

// Follows symbolic links.
[[nodiscard]] DriveResult<FileMetadata> metadata(const std::filesystem::path& path);

}  // namespace veltranquist_bridge::drive::scan
