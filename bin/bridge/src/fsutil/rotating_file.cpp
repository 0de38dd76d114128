#include <veltranquist_bridge/fd_write.hpp>
#include <veltranquist_bridge/fsutil/rotating_file.hpp>
#include <veltranquist_bridge/try.hpp>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltranquist_bridge::fsutil {

namespace fs = std::filesystem;

namespace {

// Takes the `landed` bytes of a failed append off the end again, so that a
// full disk leaves no half line for the next line to be glued to. Only while
// the file still ends with them: another process's line after them stays.
void cut_torn_tail(int fd, std::size_t landed) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end < 0 || ::fstat(fd, &st) != 0 || st.st_size != end) return;
  (void)::ftruncate(fd, end - static_cast<off_t>(landed));
}

}  // namespace

IoResult<> SizeRotation::retire(const fs::path& full) {
  if (::unlink(rolled_.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  if (::rename(full.c_str(), rolled_.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<std::unique_ptr<RotatingFile>> RotatingFile::open(std::unique_ptr<Rotation> rotation) {
  std::unique_ptr<RotatingFile> file(new RotatingFile(std::move(rotation)));
  std::lock_guard lock(file->mutex_);
  VQ_TRY(file->switch_to(file->rotation_->current()));
  return file;
}

// On failure the file in use stays as it was.
IoResult<> RotatingFile::switch_to(const fs::path& path) {
  auto file = VQ_TRY(File::open(path, O_WRONLY | O_APPEND | O_CREAT, 0666));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  file_ = std::move(file);
  path_ = path;
  size_ = static_cast<std::uint64_t>(st.st_size);
  rotation_->opened(path_);
  return {};
}

Appended RotatingFile::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  Appended out;
  if (auto wanted = rotation_->current(); wanted != path_) {
    if (auto moved = switch_to(wanted); !moved) out.rotation = RotationFailure{wanted, moved.error()};
  }
  std::size_t landed = 0;
  if (const int err = fd_write::write_all(file_.fd(), bytes, landed); err != 0) {
    if (landed > 0) cut_torn_tail(file_.fd(), landed);
    out.write = std::unexpected(IoError::from_errno(err));
    return out;
  }
  size_ += bytes.size();
  if (rotation_->full(size_)) {
    if (auto retired = rotation_->retire(path_); !retired) {
      out.rotation = RotationFailure{path_, retired.error()};
    } else {
      const auto next = rotation_->current();
      if (auto moved = switch_to(next); !moved) out.rotation = RotationFailure{next, moved.error()};
    }
  }
  return out;
}

fs::path RotatingFile::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

}  // namespace veltranquist_bridge::fsutil
