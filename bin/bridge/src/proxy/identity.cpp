/*
 * Keeps one identity per install on disk and describes the running process with it.
 * InstallId::establish finds the path and establish_at does the work: it reads the stored text,
 * clears a placeholder, and mints a new text only when no usable one is left. WhoAmI::current
 * copies that id into the record a bridge reports about itself, and is_ours checks such a record
 * against the caller's own id.
 */
#include <veltranquist_bridge/proxy/identity.hpp>

#include <openssl/rand.h>
#include <unistd.h>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::proxy::identity {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::proxy::identity";

}  // namespace

std::optional<std::filesystem::path> install_id_path() {
  auto dir = basedirs::bridge_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "bridge-install.id";
}

std::string random_install_id() {
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  return base64::encode_url_no_pad(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

fsutil::IoResult<InstallId> InstallId::establish() {
  auto path = install_id_path();
  if (!path)
    return std::unexpected(
        fsutil::IoError(std::make_error_code(std::errc::no_such_file_or_directory), "no config dir"));
  return establish_at(*path);
}

fsutil::IoResult<InstallId> InstallId::establish_at(const std::filesystem::path& path, const private_file::Ops& ops) {
  auto read = private_file::read_or_repair(path, ops, kTarget);
  if (!read) return std::unexpected(read.error());
  if (read->text) {
    InstallId id{std::move(*read->text)};
    if (id.is_known()) return id;
    // The file was readable but held an empty text or "unknown", which is_known rejects.
    obs::warn(kTarget, "install identity file holds a placeholder; re-minting", {{"path", path.string()}});
    // A placeholder is replaced, not kept: clear it so the exclusive create below can take the name.
    if (auto removed = ops.remove(path); !removed) return std::unexpected(removed.error());
  }
  auto minted = private_file::mint(path, random_install_id(), ops);
  if (!minted) return std::unexpected(minted.error());
  // When the file already existed at the create, for example because another process was faster,
  // created is false and the text is the stored one, so both processes end up with the same
  // identity.
  InstallId id{std::move(minted->text)};
  if (minted->created) {
    obs::info(kTarget, "minted install id", {{"path", path.string()}, {"install_id", id.as_str()}});
  } else if (!id.is_known()) {
    // A placeholder that turns up again after the removal ends in an error, not in another round
    // of removing and minting.
    return std::unexpected(fsutil::IoError::other(path.string() + ": install identity holds a placeholder"));
  }
  return id;
}

std::string config_dir_display() {
  auto dir = basedirs::bridge_config_dir();
  if (!dir) return "<no config dir>";
  return sysproc::utf8_lossy(dir->string());
}

WhoAmI WhoAmI::current(std::uint16_t port, std::uint64_t started_at_unix, const InstallId& install_id) {
  WhoAmI w;
  w.product = std::string(kProduct);
  w.install_id = install_id.as_str();
  w.config_dir = config_dir_display();
  w.port = port;
  w.pid = static_cast<std::uint32_t>(::getpid());
  w.version = std::string(brand::get().version);
  w.started_at_unix = started_at_unix;
  return w;
}

// Wrapping the received text in InstallId applies the placeholder rule: two sides that both say
// "unknown" do not match. Port, pid, version and schema play no part.
bool WhoAmI::is_ours(const InstallId& ours) const {
  return product == kProduct && InstallId(install_id).same_install(ours);
}

}  // namespace veltranquist_bridge::proxy::identity
