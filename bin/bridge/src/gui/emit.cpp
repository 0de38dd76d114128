/*
 * Carries results and events from the application to the page as scripts run in the settings web
 * view. Replies and channel pushes both end in deliver_script, which reports whether the page took
 * the script and remembers an outage between calls. Results pass through send_result, which pushes
 * a failure on the error channel before it answers the request, if there is one to answer.
 */
#include <veltranquist_bridge/gui/emit.hpp>

#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/hosts.hpp>
#include <veltranquist_bridge/gui/server_json.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/window/native.hpp>
#include <veltranquist_bridge/obs/log.hpp>

#include <utility>

namespace veltranquist_bridge::gui::emit {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::gui::emit";
}

bool deliver_script(app::GuiApp& app, std::string_view script) {
  if (!app.settings_window()) return false;
  if (auto evaluated = app.settings_window()->webview().evaluate_script(script); !evaluated) {
    // The line is itself pushed to the page, and fails as well: said once per
    // outage, it cannot feed itself.
    if (!std::exchange(app.delivery_failing(), true)) app.log_error("webview delivery failed: " + evaluated.error());
    return false;
  }
  // Rearms the log line: after one accepted script, the next outage is reported again.
  app.delivery_failing() = false;
  return true;
}

void send_reply(app::GuiApp& app, std::uint64_t mount, std::uint64_t id, const IpcReplyPayload& payload) {
  // A reply for mount 3 is dropped once the page is at mount 4. With no mount recorded the check
  // passes and delivery is tried.
  if (app.page_mount() && *app.page_mount() != mount) {
    obs::debug(kTarget, "reply dropped: webview mount replaced",
               {obs::Field::number("mount", mount), obs::Field::number("id", id)});
    return;
  }
  deliver_script(app, wire::ipc::reply_script(mount, id, payload));
}

bool emit_value(app::GuiApp& app, std::string_view channel, const boost::json::value& payload) {
  return emit(app, channel, payload);
}

void emit_error(app::GuiApp& app, const BridgeError& error) {
  boost::json::value value;
  // An error that cannot be encoded is still pushed, as null, rather than letting the exception
  // out to the caller.
  try {
    value = veltranquist_json::to_raw(error);
  } catch (const std::exception&) {
    value = nullptr;
  }
  emit_value(app, "error", value);
}

void send_result(app::GuiApp& app, const std::optional<ReplyTarget>& reply_to,
                 std::expected<boost::json::value, BridgeError> result) {
  // Has to come before the reply below, which moves the error out of the result.
  if (!result) emit_error(app, result.error());
  if (!reply_to) return;
  send_reply(
      app, reply_to->mount, reply_to->id,
      result ? IpcReplyPayload::success(std::move(*result)) : IpcReplyPayload::failure(std::move(result.error())));
}

void send_unit_result(app::GuiApp& app, const std::optional<ReplyTarget>& reply_to,
                      std::expected<void, BridgeError> result) {
  if (!result) return send_result(app, reply_to, std::unexpected(std::move(result.error())));
  // Success has no value of its own, so the page gets an empty object rather than null.
  send_result(app, reply_to, boost::json::value(boost::json::object()));
}

void emit_mcp_auth(app::GuiApp& app) {
  emit(app, "mcp.changed", server_json::mcp_auth_payload(app.state()->snapshot()));
}

void emit_host_changed(app::GuiApp& app, veltranquist_models::HostKind host) {
  const auto row = hosts::single_host_payload(app.state()->snapshot(), host);
  emit_value(app, "host.changed", row ? *row : boost::json::value(nullptr));
  // Runs whether or not the row was accepted, since the state push keeps its own record of what
  // was delivered.
  emit_state_if_changed(app);
}

}  // namespace veltranquist_bridge::gui::emit
