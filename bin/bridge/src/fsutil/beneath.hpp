#pragma once
// Files below a folder that others can change (a Cowork session, the Drive
// folder): every path is resolved from the folder's descriptor one component
// at a time without following a link, so a link planted anywhere below the
// folder makes the operation fail instead of reaching outside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::fsutil::beneath {

using Path = std::filesystem::path;

class Root {
 public:
  // Opens the folder `dir` itself; the way to it is the caller's choice and
  // may pass through links.
  [[nodiscard]] static IoResult<Root> open(const Path& dir);

  const Path& path() const { return path_; }
  int fd() const { return dir_.fd(); }

  // Every `rel` below is relative and has no ".." component (refused with
  // EXDEV); "" names the root. A link on the way fails with ELOOP.

  // The folder at `rel`.
  [[nodiscard]] IoResult<File> open_dir(const Path& rel) const;
  // The folder at `rel` as a root of its own, for a walk that goes one folder at a time.
  [[nodiscard]] IoResult<Root> subfolder(const Path& rel) const;
  // The folder at `rel`, creating it and its missing parents with `mode`.
  [[nodiscard]] IoResult<File> create_dirs(const Path& rel, mode_t mode) const;
  // ::openat of the last component with `flags` (O_NOFOLLOW and O_CLOEXEC added).
  [[nodiscard]] IoResult<File> open_file(const Path& rel, int flags, mode_t mode = 0) const;
  // The file's bytes; none when it (or a folder on the way) does not exist.
  [[nodiscard]] IoResult<std::optional<std::string>> read_optional(const Path& rel) const;
  // What stands at `rel`, not following a link there; none when nothing does.
  [[nodiscard]] IoResult<std::optional<struct ::stat>> status(const Path& rel) const;
  // The entry names of the folder at `rel` ("." and ".." left out); none when it does not exist.
  [[nodiscard]] IoResult<std::optional<std::vector<std::string>>> list(const Path& rel) const;
  // Replaces the file at `rel` with exactly `bytes` and `mode`, or leaves it as
  // it was: a temporary beside it, flushed, renamed over it, folder flushed.
  // Missing parent folders are created (0700 for a 0600 file, else 0755).
  [[nodiscard]] IoResult<> atomic_write(const Path& rel, std::string_view bytes, mode_t mode) const;
  // Deletes the file at `rel` (a link there is deleted, never followed);
  // false when nothing was there.
  [[nodiscard]] IoResult<bool> remove(const Path& rel) const;
  // fsutil::remove_stale_temps for the file at `rel`.
  std::vector<std::string> remove_stale_temps(const Path& rel) const;

 private:
  Root(File dir, Path path) : dir_(std::move(dir)), path_(std::move(path)) {}
  [[nodiscard]] IoResult<File> walk(const Path& rel, std::optional<mode_t> create) const;
  // The folder holding `rel`'s last component, and that component.
  [[nodiscard]] IoResult<std::pair<File, std::string>> parent_of(const Path& rel, std::optional<mode_t> create) const;

  File dir_;
  Path path_;
};

}  // namespace veltranquist_bridge::fsutil::beneath
