/*
 * Puts the desktop error's cases into words and tells a cancellation from a failure. The message
 * is the full line, in most cases led by the area that failed, while the source message is the
 * inner text alone. Both visit the cause through held_cases, which reads boxed and in-place cases
 * alike, and reading the boxed ones is what needs the case headers included here.
 */
#include <veltranquist_bridge/gui/error.hpp>

#include <veltranquist_bridge/gui/error/auth.hpp>
#include <veltranquist_bridge/gui/error/config.hpp>
#include <veltranquist_bridge/gui/error/config_read.hpp>
#include <veltranquist_bridge/gui/error/gateway.hpp>
#include <veltranquist_bridge/gui/error/host_app.hpp>
#include <veltranquist_bridge/gui/error/profile_fetch.hpp>
#include <veltranquist_bridge/gui/error/profile_inputs.hpp>
#include <veltranquist_bridge/gui/error/sync.hpp>
#include <veltranquist_bridge/gui/error/trust.hpp>
#include <veltranquist_bridge/gui/error/update.hpp>
#include <veltranquist_bridge/install/error.hpp>

namespace veltranquist_bridge::gui::error {

std::string WindowError::message() const {
  // One lambda serves both causes because each has a text member; a new cause without one would
  // not compile.
  return std::visit([](const auto& c) { return c.text; }, cause_);
}

std::optional<std::string> GuiError::source_message() const {
  // The return type is spelled out because the branches yield different types, and the visit needs
  // one type for all cases.
  return held_cases::visit(
      [](const auto& c) -> std::optional<std::string> {
        using T = std::decay_t<decltype(c)>;
        // Install has its own branch because its error is a pointer: it would fail the requires
        // test and fall through to c.text, which it lacks. That last branch serves the cases that
        // hold plain text, such as Icon and Context.
        if constexpr (std::is_same_v<T, NotAuthenticated> || std::is_same_v<T, Cancelled>)
          return std::nullopt;
        else if constexpr (std::is_same_v<T, Install>)
          return c.error->message();
        else if constexpr (requires { c.error.message(); })
          return c.error.message();
        else
          return c.text;
      },
      cause_);
}

// A Window labelled "settings" whose error reads "no display" gives "window: settings: no
// display"; its source message is just "no display".
std::string GuiError::message() const {
  return held_cases::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        // These three go out without a prefix, so their message equals their source message. The
        // closing else stands for Window by elimination, so a new case needs its own branch before
        // it.
        if constexpr (std::is_same_v<T, ConfigRead> || std::is_same_v<T, Trust> || std::is_same_v<T, ProfileFetch>)
          return c.error.message();
        else if constexpr (std::is_same_v<T, Io>)
          return "io: " + c.error.message();
        else if constexpr (std::is_same_v<T, NotAuthenticated>)
          return "not authenticated";
        else if constexpr (std::is_same_v<T, Cancelled>)
          return "cancelled";
        else if constexpr (std::is_same_v<T, Auth>)
          return "auth: " + c.error.message();
        else if constexpr (std::is_same_v<T, Sync>)
          return "sync: " + c.error.message();
        else if constexpr (std::is_same_v<T, Gateway>)
          return "gateway: " + c.error.message();
        else if constexpr (std::is_same_v<T, Update>)
          return "update: " + c.error.message();
        else if constexpr (std::is_same_v<T, Config>)
          return "config: " + c.error.message();
        else if constexpr (std::is_same_v<T, Install>)
          return "install: " + c.error->message();
        else if constexpr (std::is_same_v<T, Profile>)
          return "profile: " + c.context + ": " + c.error.message();
        else if constexpr (std::is_same_v<T, HostApp>)
          return std::string(c.context) + ": " + c.error.message();
        else if constexpr (std::is_same_v<T, ProfileInputs>)
          return "profile inputs: " + c.error.message();
        else if constexpr (std::is_same_v<T, TrayMenu>)
          return "tray menu: " + c.text;
        else if constexpr (std::is_same_v<T, TrayBuild>)
          return "tray build: " + c.text;
        else if constexpr (std::is_same_v<T, IconImage>)
          return "icon decode: " + c.text;
        else if constexpr (std::is_same_v<T, Icon>)
          return "icon: " + c.text;
        else if constexpr (std::is_same_v<T, Context>)
          return std::string(c.context) + ": " + c.text;
        else
          return "window: " + c.label + ": " + c.error.message();
      },
      cause_);
}

bool GuiError::is_cancelled() const {
  if (is<Cancelled>()) return true;
  // A cancelled set-up arrives wrapped in Auth, so its message still starts with "auth: " although
  // it counts as cancelled here. Other wrapped errors count as failures.
  if (const auto* a = as<Auth>()) return a->error.is<auth::setup::SetupError::Cancelled>();
  return false;
}

}  // namespace veltranquist_bridge::gui::error
