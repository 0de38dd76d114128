#pragma once
// The port record "bridge-proxy.json": which port the serving process of this
// install listens on, so other processes of the install can attach.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/proxy/identity.hpp>
#include <veltranquist_json/error.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::proxy::portfile {

inline constexpr std::string_view kFileName = "bridge-proxy.json";
inline constexpr std::uint16_t kFirstPort = 48217;
inline constexpr std::uint16_t kLastPort = 48226;
inline constexpr bool in_range(std::uint16_t port) { return port >= kFirstPort && port <= kLastPort; }

struct PortRecord {
  std::uint32_t schema = 1;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string install_id;
  std::string config_dir;
  std::uint64_t bound_at_unix = 0;
  std::string version;
  bool operator==(const PortRecord&) const = default;
};
VQ_JSON_RECORD(PortRecord, req("schema", &PortRecord::schema), req("port", &PortRecord::port),
               req("pid", &PortRecord::pid), req("install_id", &PortRecord::install_id),
               req("config_dir", &PortRecord::config_dir), req("bound_at_unix", &PortRecord::bound_at_unix),
               req("version", &PortRecord::version))

// "parse {path}: {source}", carried as an I/O error of kind invalid data.
struct PortRecordParseError {
  std::filesystem::path path;
  veltranquist_json::Error source;
  std::string message() const;
};

std::optional<std::filesystem::path> portfile_path();

// This install's record, none (absent, or another install's), or the error.
[[nodiscard]] fsutil::IoResult<std::optional<PortRecord>> read(const identity::InstallId& ours);
[[nodiscard]] fsutil::IoResult<std::optional<PortRecord>> read_at(const std::filesystem::path& path,
                                                                  const identity::InstallId& ours);

[[nodiscard]] fsutil::IoResult<std::optional<std::uint16_t>> preferred_port(const identity::InstallId& ours);

// Records this process as serving `port` (pretty JSON, mode 0600).
[[nodiscard]] fsutil::IoResult<> write(std::uint16_t port, const identity::InstallId& ours);
[[nodiscard]] fsutil::IoResult<> write_at(const std::filesystem::path& path, std::uint16_t port,
                                          const identity::InstallId& ours);

// Removes the record only when it names this process; another serving
// process's record is left alone.
[[nodiscard]] fsutil::IoResult<> clear(const identity::InstallId& ours);
[[nodiscard]] fsutil::IoResult<> clear_at(const std::filesystem::path& path, const identity::InstallId& ours);

}  // namespace veltranquist_bridge::proxy::portfile
