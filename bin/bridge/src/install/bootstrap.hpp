#pragma once
// The install record "version.json" in the metadata folder: which binary the
// agents were wired to, at which version, when and for which gateway.
#include <filesystem>
#include <optional>
#include <string>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::install::bootstrap {

struct InstallRecord {
  std::string binary;
  std::string binary_version;
  std::string installed_at;
  std::optional<std::string> gateway_url;
};
VQ_JSON_RECORD(InstallRecord, req("binary", &InstallRecord::binary),
               req("binary_version", &InstallRecord::binary_version),
               req("installed_at", &InstallRecord::installed_at), opt("gateway_url", &InstallRecord::gateway_url))

// None when there is no record; a record that does not parse is an error of
// kind invalid data, "parse {path}: {error}", and is left as it is.
[[nodiscard]] fsutil::IoResult<std::optional<InstallRecord>> read_install_record();
[[nodiscard]] fsutil::IoResult<std::optional<InstallRecord>> read_install_record_at(const std::filesystem::path& path);

}  // namespace veltranquist_bridge::install::bootstrap
