/*
 * Creates and removes folders for the host writers, turning std::error_code failures into
 * ApplyError, and splits dotted key paths.
 */
#include <veltranquist_bridge/integration/file_ops.hpp>

#include <system_error>

#include <veltranquist_bridge/fsutil/invalid_data.hpp>

namespace veltranquist_bridge::integration::file_ops {

using host_sync::error::io_error;

std::expected<void, ApplyError> create_dir(std::string_view action, const std::filesystem::path& dir) {
  std::error_code ec;
  // A folder that already exists leaves ec clear, so repeated calls succeed.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(action, dir, fsutil::IoError(ec, ec.message())));
  return {};
}

std::expected<void, ApplyError> remove_tree(std::string_view action, const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is removed
  // itself.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(io_error(action, path, fsutil::IoError(ec, ec.message())));
  return {};
}

fsutil::IoError invalid_data(std::string text) { return fsutil::invalid_data(std::move(text)); }

std::vector<std::string> split_dotted(std::string_view dotted) {
  std::vector<std::string> segments;
  while (true) {
    const auto dot = dotted.find('.');
    std::string_view seg = dotted.substr(0, dot);
    while (!seg.empty() && seg.front() == '"') seg.remove_prefix(1);
    while (!seg.empty() && seg.back() == '"') seg.remove_suffix(1);
    segments.emplace_back(seg);
    // Must come before the next line, where npos + 1 would wrap to 0 and the loop would never end.
    // Empty text gives one empty segment.
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return segments;
}

}  // namespace veltranquist_bridge::integration::file_ops
