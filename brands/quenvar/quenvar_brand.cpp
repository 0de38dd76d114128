/*
 * Defines one brand's names, addresses, icons and styling as a single constant, and registers what
 * the brand adds to the bridge. The constant is handed out through brand(). The additions are
 * namespace-scope objects whose construction performs the registration, so no function here has to
 * be called for them. Within this source they are initialised from top to bottom, which is why
 * each value stands before the object that registers it.
 */
#include "quenvar_brand.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <veltranquist_bridge/gui/server_marketplace/source.hpp>

// Declared outside the namespace because the symbols are global, and extern because a const object
// would otherwise have internal linkage. The array bound is unknown here, so sizeof cannot be used
// and each image needs its separate size.
extern const unsigned char quenvar_app_icon_png[];
extern const std::size_t quenvar_app_icon_png_size;
extern const unsigned char quenvar_status_icon_png[];
extern const std::size_t quenvar_status_icon_png_size;
extern const unsigned char quenvar_favicon_ico[];
extern const std::size_t quenvar_favicon_ico_size;

namespace quenvar {

namespace vb = veltranquist_bridge;

namespace {

// The views point at string literals, which live as long as the program, so they cannot dangle.
constexpr std::string_view kIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><rect width="32" height="32" rx="7" fill="#0f172a"/><circle cx="15" cy="15" r="7" fill="none" stroke="#f59e0b" stroke-width="3"/><path d="M19 19l5 5" stroke="#f59e0b" stroke-width="3" stroke-linecap="round"/></svg>)";
constexpr std::string_view kLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 140 32"><text x="0" y="23" font-family="sans-serif" font-size="20" font-weight="700" fill="#f59e0b">Quenvar</text></svg>)";
constexpr std::string_view kCss = R"(:root { --accent: #f59e0b; --accent-strong: #d97706; --surface: #0f172a; })";

// Designated initialisers must follow the order in which Brand declares its fields; moving a line
// out of that order does not compile.
const vb::Brand kQuenvar{
    .app_name = "Quenvar Bridge",
    .slug = "quenvar-bridge",
    .version = "0.74.0",
    .vendor = "Quenvar Digital",
    .short_name = "quenvar",
    .config_file_name = "quenvar-bridge.toml",
    .pat_file_name = "quenvar-bridge.pat",
    .data_dir_name = "quenvar-bridge",
    .workspace_dir_name = "Quenvar",
    .oauth_keychain_service = "quenvar-bridge.oauth-client",
    .env_prefix = "QUENVAR_BRIDGE",
    .default_gateway_url = "https://gateway.quenvar.digital",
    .device_link_path = "/bridge-auth/device-link",
    .display_name = "Quenvar Bridge",
    .window_title = "Quenvar Bridge",
    .menu_title = "Quenvar Bridge",
    .sign_in_label = "Sign in",
    .sign_in_hint =
        "Opens your browser — sign in with Quenvar SSO. This device is linked automatically once you approve.",
    .docs_url = "https://docs.quenvar.digital/bridge",
    .contact_email = "support@quenvar.digital",
    .pitch_head = "Govern every coding agent on this machine from one place.",
    .pitch_body = "One gateway for every agent, with every tool call audited.",
    .sync_job_label = "com.quenvardigital.bridge-sync",
    .sync_job_name = "quenvar-bridge-sync",
    .sync_app_name = "QuenvarBridgeSync",
    .gui_bundle_id = "com.quenvardigital.bridge-gui",
    .gui_app_name = "QuenvarBridgeGui",
    .bundle_id = "com.quenvardigital.bridge",
    .icon_svg = kIcon,
    .logo_svg = kLogo,
    .app_icon_png = {quenvar_app_icon_png, quenvar_app_icon_png_size},
    .status_icon_png = {quenvar_status_icon_png, quenvar_status_icon_png_size},
    .favicon_ico = {quenvar_favicon_ico, quenvar_favicon_ico_size},
    .css_override = kCss,
    .demo_notice = std::nullopt,
    .force_dark = true,
};

const vb::IdentitySourceRegistration kIdentity{"/api/public/bridge/whoami"};
// Never read afterwards: the object exists for the effect of its construction, so it must not be
// removed as unused.
const vb::Registered<vb::IdentitySourceRegistration> kIdentityReg{kIdentity};

namespace market = vb::gui::server_marketplace;

// The brand's starter artifact, listed beside the organisation's.
class WelcomeSource final : public market::source::MarketplaceSource {
 public:
  market::source::ListingSection kind() const override { return market::source::ListingSection::Artifacts; }
  // Ignores the context and builds a fresh item on each call, so the listing is the same for every
  // caller.
  std::vector<market::MarketplaceItem> items(const market::source::SourceContext&) const override {
    // The display name is built from the vendor field, so it follows a change there. The
    // std::string conversion lets the suffix be appended whether vendor is a view or a string.
    auto item = market::MarketplaceItem::builder("quenvar-welcome", "")
                    .name(std::string(kQuenvar.vendor) + " — Welcome")
                    .build();
    item.summary = "Branded starter artifact contributed by the Quenvar bridge.";
    return {std::move(item)};
  }
};
// Has static storage because the registration below keeps its address, not a copy.
const WelcomeSource kWelcome;
const market::source::MarketplaceSourceRegistration kMarketplace{&kWelcome, 10};
const vb::Registered<market::source::MarketplaceSourceRegistration> kMarketplaceReg{kMarketplace};

const vb::HostAppSuppression kSuppressCodexCli{veltranquist_models::HostKind::CodexCli};
const vb::Registered<vb::HostAppSuppression> kSuppressReg{kSuppressCodexCli};

}  // namespace

// Returns a reference to the one constant above; callers do not own it.
const vb::Brand& brand() { return kQuenvar; }

}  // namespace quenvar
