#include <veltranquist_bridge/proxy/identity.hpp>

#include <openssl/rand.h>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::proxy::identity {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::proxy::identity";

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<std::filesystem::path> bridge_config_dir() {
  auto dir = basedirs::config_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(brand::get().short_name);
}

std::optional<std::filesystem::path> install_id_path() {
  auto dir = bridge_config_dir();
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
    return std::unexpected(fsutil::IoError(std::make_error_code(std::errc::no_such_file_or_directory), "no config dir"));
  return establish_at(*path);
}

fsutil::IoResult<InstallId> InstallId::establish_at(const std::filesystem::path& path) {
  auto text = fsutil::read_optional(path);
  if (!text) {
    if (!text.error().is(std::errc::permission_denied)) return std::unexpected(text.error());
    obs::warn(kTarget, "private file was unreadable and could not be repaired; removed so it is minted afresh",
              {{"path", path.string()}});
    if (auto r = fsutil::remove::remove_verified(path); !r) return std::unexpected(r.error());
  } else if (*text) {
    InstallId id{std::string(trim(**text))};
    if (id.is_known()) return id;
    obs::warn(kTarget, "install identity file holds a placeholder; re-minting", {{"path", path.string()}});
  }
  if (auto r = fsutil::create_dir_all_mode_0700(path.parent_path()); !r) return std::unexpected(r.error());
  InstallId minted{random_install_id()};
  if (auto r = fsutil::atomic_write_0600(path, minted.as_str()); !r) return std::unexpected(r.error());
  obs::info(kTarget, "minted install id", {{"path", path.string()}, {"install_id", minted.as_str()}});
  return minted;
}

}  // namespace veltranquist_bridge::proxy::identity
