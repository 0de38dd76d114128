/*
 * Answers page requests that concern the desktop, the settings window or the local installation,
 * each within the same call and without posting an event. A handler with arguments reads them
 * first, then checks what it depends on, acts, and wraps a JSON value or a BridgeError in the
 * outcome. A missing desktop service is reported as an error, while a missing settings window is
 * passed over.
 */
#include <veltranquist_bridge/gui/command/handlers.hpp>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/command/args.hpp>
#include <veltranquist_bridge/gui/command/removal.hpp>
#include <veltranquist_bridge/gui/platform/desktop.hpp>
#include <veltranquist_bridge/gui/window/native.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/choose.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/update.hpp>
#include <veltranquist_bridge/wire/external_url.hpp>

namespace veltranquist_bridge::gui::command {

namespace {

constexpr std::string_view kDeviceManagementUrl = "x-apple.systempreferences:com.apple.Profiles-Settings.extension";

}  // namespace

CommandOutcome open_external_url(const Request& r) {
  auto read = args::read<args::OpenExternalUrlArgs>(r.args);
  if (!read) return fail(std::move(read.error()));
  // The parsed form, not the page's raw string, is what gets logged and opened below, so text that
  // ExternalUrl refuses does not reach the desktop.
  auto url = wire::external_url::ExternalUrl::parse(read->url);
  if (!url) return fail(BridgeError::from_error(ErrorScope::Internal, ErrorCode::InvalidArgs, url.error()));
  if (!r.app.desktop()) return fail(BridgeError::internal("open url failed: no desktop services"));
  obs::info(kTarget, "opening external url", {{"url", url->as_str()}});
  if (auto opened = r.app.desktop()->open_url(url->as_str()); !opened) {
    return fail(BridgeError::internal("open url failed: " + opened.error()));
  }
  return ok(empty_object());
}

CommandOutcome removal_guidance(const Request&) {
  auto path = update::installed_path();
  if (!path) return fail(BridgeError::from_error(ErrorScope::Internal, ErrorCode::Internal, path.error()));
  boost::json::object o;
  o["method"] = removal::method(*path, "linux");
  o["path"] = path->string();
  return ok(std::move(o));
}

// Having no usable session is still a success, with "sessions" as an empty array; only a failed
// lookup is an error.
CommandOutcome cowork_sessions(const Request&) {
  auto sessions = integration::cowork_plugins::choose::usable_sessions();
  if (!sessions) return fail(BridgeError::from_error(ErrorScope::Internal, ErrorCode::Internal, sessions.error()));
  boost::json::array list;
  for (const auto& s : *sessions) {
    boost::json::object o;
    o["path"] = s.path;
    o["org"] = s.org;
    o["modified_unix"] = s.modified_unix;
    list.push_back(std::move(o));
  }
  boost::json::object o;
  o["sessions"] = std::move(list);
  return ok(std::move(o));
}

// The address is a constant of the program, so it skips the ExternalUrl parse that
// open_external_url needs for the page's text.
CommandOutcome open_device_management(const Request& r) {
  if (!r.app.desktop())
    return fail(BridgeError(ErrorScope::Host, ErrorCode::Internal, "open Device Management: no desktop services"));
  if (auto opened = r.app.desktop()->open_url(std::string(kDeviceManagementUrl)); !opened) {
    return fail(BridgeError(ErrorScope::Host, ErrorCode::Internal, "open Device Management: " + opened.error()));
  }
  return ok(empty_object());
}

CommandOutcome diagnostics_info_cmd(const Request&) { return ok(diagnostics_info()); }

CommandOutcome window_drag(const Request& r) {
  // With no settings window there is nothing to move, and the page still gets the empty object.
  if (r.app.settings_window()) r.app.settings_window()->drag();
  return ok(empty_object());
}

CommandOutcome window_toggle_maximize(const Request& r) {
  if (r.app.settings_window()) r.app.settings_window()->toggle_maximize();
  return ok(empty_object());
}

}  // namespace veltranquist_bridge::gui::command
