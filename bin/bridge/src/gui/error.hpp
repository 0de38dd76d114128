#pragma once
// The desktop application's one error: building its menus and window fails
// with it, and every background job ends with it shared, so that one failure
// is logged, shown and answered to the page without copying.
//
// A case that carries another subsystem's error is only declared here and
// held on the heap; its own header (gui/error/<case>.hpp) defines it, and only
// the code that builds or reads that case includes it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gui/error_fwd.hpp>
#include <veltranquist_bridge/gui/event_parts.hpp>
#include <veltranquist_bridge/held_cases.hpp>
#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::install {
class InstallError;
}  // namespace veltranquist_bridge::install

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

class GuiError {
 public:
  // Defined in gui/error/<case>.hpp.
  struct ConfigRead;
  struct Trust;
  struct Auth;
  struct Sync;
  struct Gateway;
  struct ProfileFetch;
  struct Update;
  struct Config;
  struct HostApp;
  struct ProfileInputs;

  struct Io {
    fsutil::IoError error;
  };
  struct NotAuthenticated {};
  struct Cancelled {};
  struct Install {
    std::shared_ptr<const install::InstallError> error;
  };
  struct Profile {
    std::string context;
    fsutil::IoError error;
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

  template <class Case>
  using Held = held_cases::Held<Case>;
  using Cause = std::variant<Held<ConfigRead>, Held<Trust>, Io, NotAuthenticated, Cancelled, Held<Auth>, Held<Sync>,
                             Held<Gateway>, Held<ProfileFetch>, Held<Update>, Held<Config>, Install, Profile,
                             Held<HostApp>, Held<ProfileInputs>, TrayMenu, TrayBuild, IconImage, Icon, Window, Context>;
  static_assert(std::variant_size_v<Cause> == 21);

  // A held case is built where it is made, with its header; only that case's
  // boxing is compiled there.
  template <held_cases::HeldIn<Cause> Case>
  GuiError(Case&& c)  // NOLINT(google-explicit-constructor)
      : GuiError(HeldTag{}, std::make_shared<const std::remove_cvref_t<Case>>(std::forward<Case>(c))) {}
  // The cases held in place, and the copies, moves and destruction, are
  // defined once in gui/error/lifetime.cpp: built inline, the 21-case
  // variant's storage and moves were compiled again in every file that makes
  // or passes an error.
  GuiError(Io c);                         // NOLINT(google-explicit-constructor)
  GuiError(NotAuthenticated c);           // NOLINT(google-explicit-constructor)
  GuiError(Cancelled c);                  // NOLINT(google-explicit-constructor)
  GuiError(Install c);                    // NOLINT(google-explicit-constructor)
  GuiError(Profile c);                    // NOLINT(google-explicit-constructor)
  GuiError(TrayMenu c);                   // NOLINT(google-explicit-constructor)
  GuiError(TrayBuild c);                  // NOLINT(google-explicit-constructor)
  GuiError(IconImage c);                  // NOLINT(google-explicit-constructor)
  GuiError(Icon c);                       // NOLINT(google-explicit-constructor)
  GuiError(Window c);                     // NOLINT(google-explicit-constructor)
  GuiError(Context c);                    // NOLINT(google-explicit-constructor)
  GuiError(install::InstallError error);  // NOLINT(google-explicit-constructor)
  GuiError(const GuiError&);
  GuiError(GuiError&&) noexcept;
  GuiError& operator=(const GuiError&);
  GuiError& operator=(GuiError&&) noexcept;
  ~GuiError();

  // Reading a held case needs its header.
  template <class T>
  const T* as() const {
    return held_cases::get_if<T>(cause_);
  }
  template <class T>
  bool is() const {
    return held_cases::holds<T>(cause_);
  }

  std::string message() const;
  // The wrapped error's own text (for a window error, the window error's);
  // none for NotAuthenticated and Cancelled.
  std::optional<std::string> source_message() const;
  // Cancelled, or a sign-in set-up that was cancelled.
  bool is_cancelled() const;

 private:
  // The boxed case goes into the variant through gui/error/lifetime.cpp's
  // one table of case builders (see case_table.hpp).
  struct HeldTag {};
  template <class Case>
  GuiError(HeldTag, Held<Case> held) : GuiError(erase_case<Cause>(held)) {}
  explicit GuiError(ErasedCase c);

  Cause cause_;
};

// The error boxed for a job's result; made here once rather than in every file that ends a job.
SharedGuiError share(GuiError error);

}  // namespace veltranquist_bridge::gui::error

namespace veltranquist_bridge::gui {
using error::GuiError;
using error::SharedGuiError;
using error::WindowError;
}  // namespace veltranquist_bridge::gui
