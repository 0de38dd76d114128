#pragma once
// The desktop application's one error: building its menus and window fails
// with it, and every background job ends with it shared, so that one failure
// is logged, shown and answered to the page without copying.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/auth/profile_error.hpp>
#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/config/write.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/gui/error_fwd.hpp>
#include <veltranquist_bridge/install/error.hpp>
#include <veltranquist_bridge/integration/enrol/failure.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_bridge/sync/error.hpp>
#include <veltranquist_bridge/update/error.hpp>

namespace veltranquist_bridge::gui::error {

// The window or its web view could not be made; the text is the platform's.
class WindowError : public NamedCases<WindowError> {
 public:
  struct Os {
    std::string text;
  };
  struct WebView {
    std::string text;
  };
  using Cause = std::variant<Os, WebView>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> WindowError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;

 private:
  friend class NamedCases<WindowError>;
  Cause cause_;
};

class GuiError : public NamedCases<GuiError> {
 public:
  struct ConfigRead {
    config::ConfigReadError error;
  };
  struct Trust {
    config::trust::TrustError error;
  };
  struct Io {
    fsutil::IoError error;
  };
  struct NotAuthenticated {};
  struct Cancelled {};
  struct Auth {
    auth::setup::SetupError error;
  };
  struct Sync {
    sync::SyncError error;
  };
  struct Gateway {
    gateway::GatewayError error;
  };
  struct ProfileFetch {
    auth::profile::ProfileFetchError error;
  };
  struct Update {
    update::UpdateError error;
  };
  struct Config {
    config::write::ConfigWriteError error;
  };
  struct Install {
    std::shared_ptr<const install::InstallError> error;
  };
  struct Profile {
    std::string context;
    fsutil::IoError error;
  };
  struct HostApp {
    std::string_view context;  // static text
    integration::host_app::HostAppError error;
  };
  struct ProfileInputs {
    integration::enrol::ProfileInputsError error;
  };
  // The platform layer's menu, status item and image texts.
  struct TrayMenu {
    std::string text;
  };
  struct TrayBuild {
    std::string text;
  };
  struct IconImage {
    std::string text;
  };
  struct Icon {
    std::string text;
  };
  struct Window {
    std::string label;
    WindowError error;
  };
  // A failure already in words, under the work it stopped ("{context}: {text}").
  struct Context {
    std::string_view context;  // static text
    std::string text;
  };
  using Cause = std::variant<ConfigRead, Trust, Io, NotAuthenticated, Cancelled, Auth, Sync, Gateway, ProfileFetch,
                             Update, Config, Install, Profile, HostApp, ProfileInputs, TrayMenu, TrayBuild, IconImage,
                             Icon, Window, Context>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> GuiError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)
  GuiError(install::InstallError error)   // NOLINT(google-explicit-constructor)
      : cause_(Install{std::make_shared<const install::InstallError>(std::move(error))}) {}

  std::string message() const;
  // The wrapped error's own text (for a window error, the window error's);
  // none for NotAuthenticated and Cancelled.
  std::optional<std::string> source_message() const;
  // Cancelled, or a sign-in set-up that was cancelled.
  bool is_cancelled() const;

 private:
  friend class NamedCases<GuiError>;
  Cause cause_;
};

inline SharedGuiError share(GuiError error) { return std::make_shared<const GuiError>(std::move(error)); }

}  // namespace veltranquist_bridge::gui::error

namespace veltranquist_bridge::gui {
using error::GuiError;
using error::SharedGuiError;
using error::WindowError;
}  // namespace veltranquist_bridge::gui
