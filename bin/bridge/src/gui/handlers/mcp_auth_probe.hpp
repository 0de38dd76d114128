#pragma once
// The desktop's MCP authentication panel: a background probe of the managed
// MCP servers through this process's proxy, whose outcome goes back to the
// event loop, and the rules by which new results fold into the stored ones
// (an inconclusive result never hides an earlier conclusive one).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/mcp_auth_probe/fold.hpp>
#include <veltranquist_bridge/mcp_registry/slot.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>
#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_bridge/wire/ipc.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::tasks {
class TaskOwner;
}

namespace veltranquist_bridge::gui::handlers::mcp_auth_probe {

using proxy::mcp_probe::McpServerAuth;

using events::UiEvent;
using wire::ipc::ReplyTarget;

// Where the finished event (`UiEvent::McpAuthProbeFinished`) goes: the event
// loop's proxy in the desktop.
using EventSink = std::function<void(UiEvent)>;

struct ProbeRequest {
  std::optional<ReplyTarget> reply;
  std::optional<std::string> server_id;  // none: every server
  proxy::LoopbackEndpoint endpoint;
  mcp_registry::Snapshot registry;
  EventSink events;
};

// Starts the probe on the owner and returns at once; its only effect is the event.
void spawn_probe(tasks::TaskOwner& owner, ProbeRequest request);

// Stores the probed tool names for Claude Desktop's tool policy; when that
// fails, removes the stale catalogue and says in the activity log what follows.
void record_tool_catalog(app::GuiApp& app, const std::vector<McpServerAuth>& results);

// The desktop's request and result routines of the probe.
void on_mcp_auth_probe_requested(app::GuiApp& app, UiEvent::McpAuthProbeRequested event);
void on_mcp_auth_probe_finished(app::GuiApp& app, UiEvent::McpAuthProbeFinished event);

}  // namespace veltranquist_bridge::gui::handlers::mcp_auth_probe
