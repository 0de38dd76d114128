#pragma once
// The static brand record of a build: names, file names, environment prefix,
// default gateway, labels, identifiers, artwork and texts. Read-only after start-up.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge {

struct Brand {
  std::string_view app_name;
  std::string_view slug;
  std::string_view version;
  std::string_view vendor;
  std::string_view short_name;
  std::string_view config_file_name;
  std::string_view pat_file_name;
  std::string_view data_dir_name;
  std::string_view workspace_dir_name;
  std::string_view oauth_keychain_service;
  std::string_view env_prefix;
  std::string_view default_gateway_url;
  std::string_view device_link_path;
  std::string_view display_name;
  std::string_view window_title;
  std::string_view menu_title;
  std::string_view sign_in_label;
  std::string_view sign_in_hint;
  std::string_view docs_url;
  std::string_view contact_email;
  std::string_view pitch_head;
  std::string_view pitch_body;
  std::string_view sync_job_label;
  std::string_view sync_job_name;
  std::string_view sync_app_name;
  std::string_view gui_bundle_id;
  std::string_view gui_app_name;
  std::string_view bundle_id;
  std::string_view icon_svg;
  std::string_view logo_svg;
  std::span<const std::uint8_t> app_icon_png;
  std::span<const std::uint8_t> status_icon_png;
  std::span<const std::uint8_t> favicon_ico;
  std::string_view css_override;
  std::optional<std::string_view> demo_notice;
  bool force_dark = false;

  // "{env_prefix}_{suffix}", e.g. env("PAT") is "QUENVAR_BRIDGE_PAT" in the Quenvar build.
  std::string env(std::string_view suffix) const;
};

namespace brand {

// The built-in default brand (Veltranquist).
const Brand& default_brand();

// Stores the build's brand once; later calls change nothing. Returns whether this
// call stored it.
bool set_brand(const Brand& b);

// The stored brand, or the default brand when none was stored.
const Brand& get();

// The version of the bridge library itself.
inline constexpr std::string_view kLibraryVersion = "0.74.0";

// True when both texts are semantic versions with equal major and minor numbers.
bool same_minor(std::string_view a, std::string_view b);

// Logs when the brand's version is not the library's own.
void warn_if_version_drifts();
void warn_if_version_drifts(std::string_view brand_version, std::string_view library_version);

}  // namespace brand

// ---- link-time registrations ----
//
// Registration objects are static objects of the per-brand entry or of the
// program library; each adds itself to its registry when constructed, before
// main runs. Registries are read only after start-up.

template <class T>
class Registry {
 public:
  // In registration order.
  static const std::vector<const T*>& items() { return storage(); }
  // The record registered last first: the collection order of the host registries.
  static std::vector<const T*> newest_first() { return {storage().rbegin(), storage().rend()}; }
  static void add(const T* item) { storage().push_back(item); }

 private:
  static std::vector<const T*>& storage() {
    static std::vector<const T*> v;
    return v;
  }
};

template <class T>
struct Registered {
  explicit Registered(const T& item) { Registry<T>::add(&item); }
};

// Gateway path of the identity ("whoami") endpoint.
struct IdentitySourceRegistration {
  std::string_view path;
};

// A host kind that this build hides from the host-application registry.
struct HostAppSuppression {
  veltranquist_models::HostKind host;
};

// The identity path of the most recently linked registration, else "/v1/bridge/whoami".
std::string_view identity_source_path();

}  // namespace veltranquist_bridge
