/*
 * Reads, writes, lists and removes files below one folder that is held open as a descriptor. A
 * relative path is split into plain names, and each folder on the way is opened from the
 * descriptor of the one before it, so a link among them is refused instead of followed. Operations
 * on a file first reach its parent folder this way and then act on the last name relative to that
 * descriptor. The stored path serves for error texts and for naming subfolders, not for reaching
 * files.
 */
#include <veltranquist_bridge/fsutil/beneath.hpp>

#include <array>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <veltranquist_bridge/fsutil/temp_names.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::fsutil::beneath {

namespace {

IoError os_error(int err, const Path& at) { return io_context(at.string(), IoError::from_errno(err)); }

// The components of `rel`; "." parts dropped; an absolute path or ".." refused.
IoResult<std::vector<std::string>> components(const Path& rel) {
  // EXDEV stands for a path that would leave the root. "a/./b/" gives "a" and "b", while "a/../b"
  // is refused even though it would end up inside.
  if (rel.has_root_path()) return std::unexpected(os_error(EXDEV, rel));
  std::vector<std::string> out;
  for (const auto& part : rel) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::unexpected(os_error(EXDEV, rel));
    out.push_back(s);
  }
  return out;
}

IoResult<File> open_at(int dir_fd, const std::string& name, int flags, mode_t mode = 0) {
  // O_NOFOLLOW guards only the last component of a path, so the name passed here must be a single
  // component, as those from components() are.
  const int fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) return File(fd);
  // Saved at once, because the fstatat below may overwrite errno.
  int err = errno;
  // A link where a folder is wanted fails as "not a folder"; name it as the link it is.
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    err = ELOOP;
  }
  return std::unexpected(IoError::from_errno(err));
}

// Gives walk a descriptor of its own to close or hand out, while the root keeps its own open.
IoResult<File> dup_dir(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(IoError::from_errno(errno));
  return File(copy);
}

}  // namespace

// The root itself is opened without O_NOFOLLOW, so links leading to it are followed; the refusal
// starts below it.
IoResult<Root> Root::open(const Path& dir) {
  auto file = File::open(dir, O_RDONLY | O_DIRECTORY);
  if (!file) return std::unexpected(io_context(dir.string(), file.error()));
  return Root(std::move(*file), dir);
}

// Without `create` a missing folder is an error; with it, missing folders are made using that
// mode. An empty path returns a duplicate of the root's descriptor.
IoResult<File> Root::walk(const Path& rel, std::optional<mode_t> create) const {
  auto parts = VQ_TRY(components(rel));
  auto current = dup_dir(dir_.fd());
  if (!current) return current;
  Path walked = path_;
  for (const auto& part : parts) {
    walked /= part;
    auto next = open_at(current->fd(), part, O_RDONLY | O_DIRECTORY);
    if (!next && create && next.error().is_not_found()) {
      // EEXIST means someone else made the name after the open above failed; opening it again
      // decides whether it is a folder or, say, a link to refuse.
      if (::mkdirat(current->fd(), part.c_str(), *create) != 0 && errno != EEXIST) {
        return std::unexpected(os_error(errno, walked));
      }
      // The umask may have narrowed it; a folder that was already there keeps its mode.
      next = open_at(current->fd(), part, O_RDONLY | O_DIRECTORY);
      if (next) ::fchmod(next->fd(), *create);
    }
    if (!next) return std::unexpected(io_context(walked.string(), next.error()));
    // The move closes the folder just left, so a deep path does not pile up descriptors.
    current = std::move(next);
  }
  return current;
}

// For "a/b/c.txt" this opens "a/b" and returns it with "c.txt", which is neither opened nor
// checked. A path with no names left, such as ".", means the root itself and fails with EISDIR.
IoResult<std::pair<File, std::string>> Root::parent_of(const Path& rel, std::optional<mode_t> create) const {
  auto parts = VQ_TRY(components(rel));
  if (parts.empty()) return std::unexpected(os_error(EISDIR, path_));
  std::string last = std::move(parts.back());
  parts.pop_back();
  Path folder;
  for (const auto& p : parts) folder /= p;
  auto dir = VQ_TRY(walk(folder, create));
  return std::pair{std::move(dir), std::move(last)};
}

IoResult<File> Root::open_dir(const Path& rel) const { return walk(rel, std::nullopt); }

// The new root holds its own descriptor, so it does not depend on this one staying open.
IoResult<Root> Root::subfolder(const Path& rel) const {
  auto dir = VQ_TRY(open_dir(rel));
  return Root(std::move(dir), path_ / rel);
}

IoResult<File> Root::create_dirs(const Path& rel, mode_t mode) const { return walk(rel, mode); }

// Parent folders are not created here, even when `flags` has O_CREAT. The last name goes through
// open_at too, so a link there is refused.
IoResult<File> Root::open_file(const Path& rel, int flags, mode_t mode) const {
  auto parent = VQ_TRY(parent_of(rel, std::nullopt));
  auto file = open_at(parent.first.fd(), parent.second, flags, mode);
  if (!file) return std::unexpected(io_context((path_ / rel).string(), file.error()));
  return file;
}

// A missing folder on the way counts as a missing file and gives nullopt; a link is an error.
IoResult<std::optional<std::string>> Root::read_optional(const Path& rel) const {
  auto file = open_file(rel, O_RDONLY);
  if (!file) {
    if (file.error().is_not_found()) return std::optional<std::string>();
    return std::unexpected(file.error());
  }
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(io_context((path_ / rel).string(), bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

IoResult<std::optional<struct ::stat>> Root::status(const Path& rel) const {
  auto parts = VQ_TRY(components(rel));
  struct ::stat st {};
  // The root has no parent to look it up from, and parent_of would refuse the empty path, so its
  // own descriptor is asked.
  if (parts.empty()) {
    if (::fstat(dir_.fd(), &st) != 0) return std::unexpected(os_error(errno, path_));
    return std::optional<struct ::stat>(st);
  }
  auto parent = parent_of(rel, std::nullopt);
  if (!parent) {
    if (parent.error().is_not_found()) return std::optional<struct ::stat>();
    return std::unexpected(parent.error());
  }
  // A link as the last name is described as a link, not as what it points to.
  if (::fstatat(parent->first.fd(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct ::stat>();
    return std::unexpected(os_error(errno, path_ / rel));
  }
  return std::optional<struct ::stat>(st);
}

// Names come in directory order, unsorted. A missing folder gives nullopt, an empty one an empty
// list.
IoResult<std::optional<std::vector<std::string>>> Root::list(const Path& rel) const {
  auto folder = open_dir(rel);
  if (!folder) {
    if (folder.error().is_not_found()) return std::optional<std::vector<std::string>>();
    return std::unexpected(folder.error());
  }
  DIR* dir = ::fdopendir(folder->fd());
  // On failure the File still owns the descriptor and closes it; ownership passes to the stream
  // only on success.
  if (dir == nullptr) return std::unexpected(os_error(errno, path_ / rel));
  folder->release();  // the stream owns it now
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return std::optional<std::vector<std::string>>(std::move(names));
}

IoResult<> Root::atomic_write(const Path& rel, std::string_view bytes, mode_t mode) const {
  // Missing folders are made 0700 for a 0600 file and 0755 otherwise.
  auto parent = VQ_TRY(parent_of(rel, mode == kMode0600 ? kMode0700 : 0755));
  const auto& [dir, name] = parent;
  const Path shown = path_ / rel;
  std::string temp;
  File file;
  for (int attempt = 0;; ++attempt) {
    temp = temp_names::fresh_name(temp_names::stem_of(name));
    auto made = open_at(dir.fd(), temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (made) {
      file = std::move(*made);
      break;
    }
    // Only a name collision is retried, with a fresh name, and the 65th one in a row is returned
    // as an error.
    if (!made.error().is(std::errc::file_exists) || attempt >= 64)
      return std::unexpected(io_context(shown.string(), made.error()));
  }
  auto staged = [&]() -> IoResult<> {
    // Set explicitly, since the file was created with 0600 whatever `mode` asks for.
    if (::fchmod(file.fd(), mode) != 0) return std::unexpected(IoError::from_errno(errno));
    if (auto w = file.write_all(bytes); !w) return w;
    // Flushed before the rename, so after a crash the final name does not lead to half-written
    // data.
    if (auto s = file.sync_all(); !s) return s;
    return file.close();
  }();
  // Both names are in the same held folder, so the swap is atomic. A link already at the target
  // name is itself replaced, not followed.
  if (staged && ::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
    staged = std::unexpected(IoError::from_errno(errno));
  }
  if (!staged) {
    ::unlinkat(dir.fd(), temp.c_str(), 0);
    return std::unexpected(io_context(shown.string(), staged.error()));
  }
  // Makes the rename itself durable. An error here comes after the new file is already in place.
  if (::fsync(dir.fd()) != 0) return std::unexpected(os_error(errno, shown.parent_path()));
  return {};
}

// False means there was nothing to remove, including when a parent folder is missing. A link is
// removed itself, leaving its target alone.
IoResult<bool> Root::remove(const Path& rel) const {
  auto parent = parent_of(rel, std::nullopt);
  if (!parent) {
    if (parent.error().is_not_found()) return false;
    return std::unexpected(parent.error());
  }
  if (::unlinkat(parent->first.fd(), parent->second.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_error(errno, path_ / rel));
  }
  return true;
}

std::vector<std::string> Root::remove_stale_temps(const Path& rel) const {
  auto parent = parent_of(rel, std::nullopt);
  // Best effort: a parent that cannot be opened gives an empty list, not an error.
  if (!parent) return {};
  return temp_names::remove_stale_in(parent->first.fd(), parent->second);
}

}  // namespace veltranquist_bridge::fsutil::beneath
