#pragma once
// The install record "version.json" in the metadata folder: which binary the
// agents were wired to, at which version, when and for which gateway.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
               req("binary_version", &InstallRecord::binary_version), req("installed_at", &InstallRecord::installed_at),
               opt("gateway_url", &InstallRecord::gateway_url))

// What `install` writes: the same keys, `gateway_url` always present (null
// when no gateway was given).
struct VersionSentinel {
  std::string binary;
  std::string binary_version;
  std::string installed_at;
  std::optional<std::string> gateway_url;
};
VQ_JSON_RECORD(VersionSentinel, req("binary", &VersionSentinel::binary),
               req("binary_version", &VersionSentinel::binary_version),
               req("installed_at", &VersionSentinel::installed_at),
               opt("gateway_url", &VersionSentinel::gateway_url).with_null())

// RFC 3339 in UTC with "Z" and as many fractional digits as are not zero
// (none, 3, 6 or 9).
std::string install_time(std::chrono::system_clock::time_point t);

// Writes "version.json" into `metadata_dir` (pretty, no trailing line feed,
// 0600); its path.
[[nodiscard]] fsutil::IoResult<std::filesystem::path> write_version_sentinel(const std::filesystem::path& metadata_dir,
                                                                             const VersionSentinel& sentinel);

// None when there is no record; a record that does not parse is an error of
// kind invalid data, "parse {path}: {error}", and is left as it is.
[[nodiscard]] fsutil::IoResult<std::optional<InstallRecord>> read_install_record();
[[nodiscard]] fsutil::IoResult<std::optional<InstallRecord>> read_install_record_at(const std::filesystem::path& path);

}  // namespace veltranquist_bridge::install::bootstrap
