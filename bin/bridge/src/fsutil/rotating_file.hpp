#pragma once
// An append-only file of lines that moves on to a fresh file by a rotation
// rule: the log's one file per day, the activity log's size limit. The rules
// they share live here: files are opened for appending (created with 0666
// before the umask); one lock serialises appends and rotation; an append
// writes the whole line, and one that fails (a full disk) takes back the part
// of it that landed, so the next line is not glued to half of it; a rotation
// that fails leaves the file in use in place, so no line is lost, and is tried
// again on the next line.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::fsutil {

// Where lines go and when a file is done.
class Rotation {
 public:
  virtual ~Rotation() = default;
  // The file the next line belongs in; the writer moves to it when it changes.
  virtual std::filesystem::path current() = 0;
  // Whether a file grown to `size` bytes is full after a line; a full file is
  // retired and `current()` opened afresh.
  virtual bool full(std::uint64_t /*size*/) const { return false; }
  // Moves a full file out of the way.
  [[nodiscard]] virtual IoResult<> retire(const std::filesystem::path& /*full*/) { return {}; }
  // After a file was opened, for housekeeping (deleting old generations).
  virtual void opened(const std::filesystem::path& /*path*/) {}
};

// A size limit: a file grown past `max_bytes` replaces the one previous
// generation at `rolled`, and writing goes on in a new file at `path`.
class SizeRotation final : public Rotation {
 public:
  SizeRotation(std::filesystem::path path, std::filesystem::path rolled, std::uint64_t max_bytes)
      : path_(std::move(path)), rolled_(std::move(rolled)), max_bytes_(max_bytes) {}
  std::filesystem::path current() override { return path_; }
  bool full(std::uint64_t size) const override { return size > max_bytes_; }
  [[nodiscard]] IoResult<> retire(const std::filesystem::path& full) override;

 private:
  std::filesystem::path path_;
  std::filesystem::path rolled_;
  std::uint64_t max_bytes_;
};

// Moving on to another file failed; the line went to the file in use.
struct RotationFailure {
  std::filesystem::path path;  // the file that could not be opened or moved
  IoError error;
};

// What became of one append: the line itself, and a rotation that failed on the way.
struct Appended {
  IoResult<> write;
  std::optional<RotationFailure> rotation;
};

class RotatingFile {
 public:
  // Opens the rotation's current file.
  [[nodiscard]] static IoResult<std::unique_ptr<RotatingFile>> open(std::unique_ptr<Rotation> rotation);

  // Appends `bytes` (one or more whole lines) to the file in use.
  [[nodiscard]] Appended append(std::string_view bytes);
  std::filesystem::path path() const;

 private:
  explicit RotatingFile(std::unique_ptr<Rotation> rotation) : rotation_(std::move(rotation)) {}
  [[nodiscard]] IoResult<> switch_to(const std::filesystem::path& path);

  std::unique_ptr<Rotation> rotation_;
  mutable std::mutex mutex_;
  std::filesystem::path path_;
  File file_;
  std::uint64_t size_ = 0;
};

}  // namespace veltranquist_bridge::fsutil
