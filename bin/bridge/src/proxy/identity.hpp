#pragma once
// The install identity: a stable 11-character text per install, kept in the
// bridge's configuration folder, that tells this install's processes apart
// from another account's.
#include <filesystem>
#include <optional>
#include <string>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::proxy::identity {

// The bridge's configuration folder: config_dir / short_name.
std::optional<std::filesystem::path> bridge_config_dir();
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
  static fsutil::IoResult<InstallId> establish();
  static fsutil::IoResult<InstallId> establish_at(const std::filesystem::path& path);

  bool is_known() const { return !text_.empty() && text_ != "unknown"; }
  bool same_install(const InstallId& other) const { return is_known() && other.is_known() && text_ == other.text_; }

 private:
  std::string text_;
};

}  // namespace veltranquist_bridge::proxy::identity
