/*
 * Keeps the install's port record on disk: writes it, reads it back with checks, and removes it.
 * read, write and clear find the path in the bridge's config directory and pass it to their _at
 * forms, which do the work on a given path. An absent file and another install's record both count
 * as no record, while a malformed one is an error. Clearing goes through the same checks as
 * reading before it compares process ids.
 */
#include <veltranquist_bridge/proxy/portfile.hpp>

#include <chrono>

#include <unistd.h>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/proxy/proxy_context.hpp>

namespace veltranquist_bridge::proxy::portfile {

namespace {

fsutil::IoError unresolvable() {
  return fsutil::IoError(std::make_error_code(std::errc::no_such_file_or_directory), "proxy port path unresolvable");
}

// std::errc has no value for invalid data, so invalid_argument stands in and the text tells the
// cases apart.
fsutil::IoError invalid_data(std::string text) {
  return fsutil::IoError(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

}  // namespace

std::string PortRecordParseError::message() const { return "parse " + path.string() + ": " + source.message(); }

std::optional<std::filesystem::path> portfile_path() {
  auto dir = basedirs::bridge_config_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(kFileName);
}

fsutil::IoResult<std::optional<PortRecord>> read(const identity::InstallId& ours) {
  auto path = portfile_path();
  if (!path) return std::unexpected(unresolvable());
  return read_at(*path, ours);
}

fsutil::IoResult<std::optional<PortRecord>> read_at(const std::filesystem::path& path,
                                                    const identity::InstallId& ours) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(fsutil::io_context("read " + path.string(), text.error()));
  // An absent file is a success holding no record, which callers must keep apart from the error
  // case.
  if (!*text) return std::optional<PortRecord>();
  auto record = veltranquist_json::from_str<PortRecord>(**text);
  if (!record) return std::unexpected(invalid_data(PortRecordParseError{path, std::move(record.error())}.message()));
  // The schema is checked before the owner, so an unsupported one is an error even in another
  // install's record.
  if (record->schema != 1)
    return std::unexpected(
        invalid_data(path.string() + ": unsupported port record schema " + std::to_string(record->schema)));
  // Ownership is settled before the port range: another install's record with port 50000 is simply
  // none, while the same port in our own record is an error. Ports 48217 to 48226 pass.
  if (!identity::InstallId(record->install_id).same_install(ours)) return std::optional<PortRecord>();
  if (!in_range(record->port)) return std::unexpected(invalid_data(path.string() + ": port outside supported range"));
  return std::optional<PortRecord>(std::move(*record));
}

fsutil::IoResult<std::optional<std::uint16_t>> preferred_port(const identity::InstallId& ours) {
  auto record = read(ours);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>((*record)->port);
}

fsutil::IoResult<> write(std::uint16_t port, const identity::InstallId& ours) {
  auto path = portfile_path();
  if (!path)
    return std::unexpected(
        fsutil::IoError(std::make_error_code(std::errc::no_such_file_or_directory), "no config dir"));
  return write_at(*path, port, ours);
}

// The port is stored as given, so callers must pass one within the supported range; read_at
// refuses the record otherwise.
fsutil::IoResult<> write_at(const std::filesystem::path& path, std::uint16_t port, const identity::InstallId& ours) {
  // The file's (or folder's) path with the cause: "Is a directory" alone does not say where.
  if (auto made = fsutil::create_dir_all_mode_0700(path.parent_path()); !made)
    return std::unexpected(fsutil::io_context("create " + path.parent_path().string(), made.error()));
  // The schema keeps its default of 1, the one value read_at accepts. Raising it means changing
  // both places.
  PortRecord r;
  r.port = port;
  r.pid = static_cast<std::uint32_t>(::getpid());
  r.install_id = ours.as_str();
  r.config_dir = identity::config_dir_display();
  r.bound_at_unix = now_unix();
  r.version = std::string(brand::get().version);
  if (auto written = fsutil::atomic_write_0600(path, veltranquist_json::to_string_pretty(r)); !written)
    return std::unexpected(fsutil::io_context("write " + path.string(), written.error()));
  return {};
}

fsutil::IoResult<> clear(const identity::InstallId& ours) {
  auto path = portfile_path();
  if (!path) return std::unexpected(unresolvable());
  return clear_at(*path, ours);
}

// Success means there was nothing of ours to remove or that the removal succeeded. A record that
// cannot be read or decoded stays in place and its error is returned.
fsutil::IoResult<> clear_at(const std::filesystem::path& path, const identity::InstallId& ours) {
  auto record = read_at(path, ours);
  if (!record) return std::unexpected(record.error());
  if (!*record) return {};
  // Another process of the same install may have written its own record since; removing that one
  // would hide its port from processes that want to attach.
  if ((*record)->pid != static_cast<std::uint32_t>(::getpid())) return {};
  return fsutil::remove::remove_verified(path);
}

}  // namespace veltranquist_bridge::proxy::portfile
