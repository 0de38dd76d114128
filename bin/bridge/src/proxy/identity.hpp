#pragma once
// The install identity: a stable 11-character text per install, kept in the
// bridge's configuration folder, that tells this install's processes apart
// from another account's.
#include <filesystem>
#include <optional>
#include <string>

#include <cstdint>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/proxy/private_file.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::proxy::identity {

std::optional<std::filesystem::path> install_id_path();

// 8 random bytes in the URL-safe Base64 alphabet without padding.
std::string random_install_id();

class InstallId {
 public:
  InstallId() = default;
  explicit InstallId(std::string text) : text_(std::move(text)) {}
  const std::string& as_str() const { return text_; }

  // Reads the identity file, minting and storing a new identity when it is
  // missing, unreadable or a placeholder.
  [[nodiscard]] static fsutil::IoResult<InstallId> establish();
  [[nodiscard]] static fsutil::IoResult<InstallId> establish_at(
      const std::filesystem::path& path, const private_file::Ops& ops = private_file::real_ops());

  bool is_known() const { return !text_.empty() && text_ != "unknown"; }
  bool same_install(const InstallId& other) const { return is_known() && other.is_known() && text_ == other.text_; }

 private:
  std::string text_;
};

// The bridge's configuration folder as text, invalid UTF-8 replaced;
// "<no config dir>" when it cannot be determined.
std::string config_dir_display();

// The same in every brand: what tells a bridge apart from any other listener.
inline constexpr std::string_view kProduct = "veltranquist-bridge";

// Who serves a proxy port: answered on "/__bridge/whoami".
struct WhoAmI {
  std::uint32_t schema = 1;
  std::string product;
  std::string install_id;
  std::string config_dir;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string version;
  std::uint64_t started_at_unix = 0;

  static WhoAmI current(std::uint16_t port, std::uint64_t started_at_unix, const InstallId& install_id);
  // This product, and the same (known) install.
  bool is_ours(const InstallId& ours) const;
  bool operator==(const WhoAmI&) const = default;
};
VQ_JSON_RECORD(WhoAmI, req("schema", &WhoAmI::schema), req("product", &WhoAmI::product),
               req("install_id", &WhoAmI::install_id), req("config_dir", &WhoAmI::config_dir),
               req("port", &WhoAmI::port), req("pid", &WhoAmI::pid), req("version", &WhoAmI::version),
               req("started_at_unix", &WhoAmI::started_at_unix))

}  // namespace veltranquist_bridge::proxy::identity
