#pragma once
// Replies to page requests and pushes on named channels, all delivered as
// scripts evaluated in the settings web view (main thread only).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/wire/ipc.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::emit {

using wire::ipc::BridgeError;
using wire::ipc::IpcReplyPayload;
using wire::ipc::ReplyTarget;

// False when no settings web view exists or it refused the script (the
// refusal is written to the activity log).
bool deliver_script(app::GuiApp& app, std::string_view script);

// Dropped (with a debug event) when the page has since been reloaded.
void send_reply(app::GuiApp& app, std::uint64_t mount, std::uint64_t id, const IpcReplyPayload& payload);

bool emit_value(app::GuiApp& app, std::string_view channel, const boost::json::value& payload);

// Any payload the record layer writes (rows, statuses, lists of them).
template <class T>
bool emit(app::GuiApp& app, std::string_view channel, const T& payload) {
  return deliver_script(app, wire::ipc::emit_script(channel, payload));
}

// Pushes the error on "error".
void emit_error(app::GuiApp& app, const BridgeError& error);

// With a target: the reply, a failure pushed on "error" first. Without one: a
// success is dropped and a failure only pushed.
void send_result(app::GuiApp& app, const std::optional<ReplyTarget>& reply_to,
                 std::expected<boost::json::value, BridgeError> result);
void send_unit_result(app::GuiApp& app, const std::optional<ReplyTarget>& reply_to,
                      std::expected<void, BridgeError> result);

// `send_result` of any value the record layer writes; one that cannot be
// encoded is answered as the error "reply encode failed: {}".
template <class T>
void send_json_result(app::GuiApp& app, const std::optional<ReplyTarget>& reply_to,
                      std::expected<T, BridgeError> result) {
  if (!result) return send_result(app, reply_to, std::unexpected(std::move(result.error())));
  send_result(app, reply_to, wire::ipc::reply_value(*result));
}

// The MCP authentication results of a fresh snapshot on "mcp.changed".
void emit_mcp_auth(app::GuiApp& app);
// The host's row (null without one) on "host.changed", then the state push.
void emit_host_changed(app::GuiApp& app, veltranquist_models::HostKind host);

// The full state on "state.changed" when what it shows has changed since the
// last accepted push.
void emit_state_if_changed(app::GuiApp& app);
// The gateway's status and identity on "gateway.changed".
void emit_gateway_changed(app::GuiApp& app);
// The final "sync.progress" push of a sync run.
void emit_sync_progress(app::GuiApp& app, std::string_view phase, std::optional<std::string> summary);

}  // namespace veltranquist_bridge::gui::emit
