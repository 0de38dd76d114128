/*
 * Holds the built-in brand record and hands out the one brand the program runs under. A build may
 * store its own record through set_brand at start-up; get then returns that one, and the default
 * otherwise. A brand stored late would leave earlier readers of get with default names and texts.
 * The remaining functions compare the brand's version with the library's for the log and take the
 * gateway's identity path from the link-time registry.
 */
#include <veltranquist_bridge/brand.hpp>

#include <cstddef>

#include <atomic>

#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_models/semver.hpp>

// Only declared here; kDefault keeps spans over these arrays, so the image bytes are not copied.
extern const unsigned char vq_default_app_icon_png[];
extern const std::size_t vq_default_app_icon_png_size;
extern const unsigned char vq_default_status_icon_png[];
extern const std::size_t vq_default_status_icon_png_size;
extern const unsigned char vq_default_favicon_ico[];
extern const std::size_t vq_default_favicon_ico_size;

namespace veltranquist_bridge {

// With the default prefix, env("PAT") gives "QJ_BRIDGE_PAT"; the underscore is added here, so
// neither part should carry it.
std::string Brand::env(std::string_view suffix) const {
  std::string out(env_prefix);
  out += '_';
  out += suffix;
  return out;
}

namespace brand {

namespace {

constexpr std::string_view kDefaultIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><rect width="32" height="32" rx="7" fill="#1f3a5f"/><path d="M9 10l7 12 7-12" fill="none" stroke="#fff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kDefaultLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 160 32"><text x="0" y="23" font-family="sans-serif" font-size="20" font-weight="600">veltranquist</text></svg>)";

const Brand kDefault{
    .app_name = "Veltranquist Bridge",
    .slug = "veltranquist-bridge",
    .version = "0.74.0",
    .vendor = "Veltranquist",
    .short_name = "veltranquist",
    .config_file_name = "veltranquist-bridge.toml",
    .pat_file_name = "veltranquist-bridge.pat",
    .data_dir_name = "veltranquist-bridge",
    .workspace_dir_name = "Veltranquist",
    .oauth_keychain_service = "veltranquist-bridge.oauth-client",
    .env_prefix = "QJ_BRIDGE",
    .default_gateway_url = "http://127.0.0.1:8080",
    .device_link_path = "/bridge/device-link",
    .display_name = "veltranquist-bridge",
    .window_title = "veltranquist bridge",
    .menu_title = "veltranquist-bridge",
    .sign_in_label = "Sign in to your gateway",
    .sign_in_hint = "Opens your browser to sign in on the gateway; this device is linked automatically.",
    .docs_url = "https://docs.veltranquist.io/bridge",
    .contact_email = "support@veltranquist.io",
    .pitch_head = "Govern every coding agent on this machine from one place.",
    .pitch_body = "One gateway for every agent, with every tool call audited.",
    .sync_job_label = "io.veltranquist.bridge-sync",
    .sync_job_name = "veltranquist-bridge-sync",
    .sync_app_name = "VeltranquistBridgeSync",
    .gui_bundle_id = "io.veltranquist.bridge-gui",
    .gui_app_name = "VeltranquistBridgeGui",
    .bundle_id = "io.veltranquist.bridge",
    .icon_svg = kDefaultIcon,
    .logo_svg = kDefaultLogo,
    .app_icon_png = {vq_default_app_icon_png, vq_default_app_icon_png_size},
    .status_icon_png = {vq_default_status_icon_png, vq_default_status_icon_png_size},
    .favicon_ico = {vq_default_favicon_ico, vq_default_favicon_ico_size},
    .css_override = "",
    .demo_notice = "This is demonstration software and is not meant for production use.",
    .force_dark = false,
};

// Null means that no brand was stored, which get answers with kDefault.
std::atomic<const Brand*> g_brand{nullptr};

}  // namespace

const Brand& default_brand() { return kDefault; }

// Only the address is kept, so b must outlive every later get. The exchange succeeds only while
// the pointer is still null: of two competing calls one wins, and the other returns false and
// changes nothing.
bool set_brand(const Brand& b) {
  const Brand* expected = nullptr;
  return g_brand.compare_exchange_strong(expected, &b);
}

const Brand& get() {
  // The acquire load pairs with the exchange in set_brand, so a thread that sees the pointer also
  // sees the record behind it.
  const Brand* b = g_brand.load(std::memory_order_acquire);
  return b ? *b : kDefault;
}

bool same_minor(std::string_view a, std::string_view b) { return veltranquist_models::semver::same_minor(a, b); }

// Equal texts log nothing. Against a wire version of "0.74.0", a displayed "0.74.3" gives a debug
// record and "0.75.0" a warning; differing text that is not a semantic version also gets the
// warning, because same_minor is then false.
void warn_if_version_drifts(std::string_view displayed, std::string_view wire) {
  constexpr std::string_view target = "veltranquist_bridge::brand";
  if (displayed == wire) return;
  std::initializer_list<obs::Field> fields{{"displayed", std::string(displayed)}, {"wire", std::string(wire)}};
  if (same_minor(displayed, wire)) {
    obs::debug(target, "brand version differs from the bridge library version within the same minor", fields);
  } else {
    obs::warn(target,
              "brand version differs from the bridge library version; pin the brand build package to the core "
              "release so the footer, heartbeat and release notes agree",
              fields);
  }
}

void warn_if_version_drifts() { warn_if_version_drifts(get().version, kLibraryVersion); }

}  // namespace brand

// Items stand in registration order, so back() lets a later registration replace an earlier one.
std::string_view identity_source_path() {
  const auto& items = Registry<IdentitySourceRegistration>::items();
  return items.empty() ? std::string_view("/v1/bridge/whoami") : items.back()->path;
}

}  // namespace veltranquist_bridge
