#include <veltranquist_bridge/install/bootstrap.hpp>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::install::bootstrap {

fsutil::IoResult<std::optional<InstallRecord>> read_install_record() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::unexpected(fsutil::IoError::other("install record path unresolvable"));
  return read_install_record_at(*dir / "version.json");
}

fsutil::IoResult<std::optional<InstallRecord>> read_install_record_at(const std::filesystem::path& path) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  auto record = veltranquist_json::from_str<InstallRecord>(**text);
  if (!record) {
    return std::unexpected(fsutil::IoError(std::make_error_code(std::errc::invalid_argument),
                                           "parse " + path.string() + ": " + record.error().message()));
  }
  return std::move(*record);
}

}  // namespace veltranquist_bridge::install::bootstrap
