// The desktop's side of the MCP authentication probe: starting it, storing
// its results, the tool catalogue Claude Desktop's policy needs, and the notice.
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/mcp_auth_probe.hpp>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/install/mdm/policy_mcp.hpp>
#include <veltranquist_bridge/install/mdm/tool_catalog.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/text_join.hpp>

namespace veltranquist_bridge::gui::handlers::mcp_auth_probe {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers::mcp_auth_probe";

namespace tool_catalog = install::mdm::tool_catalog;

// Reply for a request that arrives while a probe is already running: {"inFlight": true}. The
// request that started the probe is answered later by on_mcp_auth_probe_finished, with an empty
// object on success.
boost::json::value in_flight() {
  boost::json::object o;
  o["inFlight"] = true;
  return o;
}

// The servers Claude Desktop's policy leaves out until their tools are known.
void refresh_desktop_unlisted(app::GuiApp& app) {
  auto catalog = tool_catalog::read();
  if (!catalog) {
    // Without a readable catalogue the list cannot be worked out, so the stored one stays as it
    // was.
    obs::warn(kTarget, "mcp tool catalog unreadable; desktop-unlisted servers not refreshed",
              {obs::Field{"error", catalog.error().message()}});
    return;
  }
  // When the context holds no registry, an empty one takes its place, so the stored list is still
  // recomputed and not skipped.
  static const mcp_registry::McpRegistry kEmpty;
  const auto registry = app.context()->mcp_registry();
  app.state()->set_mcp_desktop_unlisted(
      install::mdm::policy_mcp::unlisted_servers(registry ? *registry : kEmpty, *catalog));
}

// Works from the stored results, so it must run after the new ones are applied. With no affected
// server the signal is cleared; otherwise the notice names them, for example "Affected servers: a,
// b" for two ids.
void update_notice(app::GuiApp& app) {
  const auto affected = cannot_authenticate(app.state()->snapshot().mcp_auth);
  if (affected.empty()) return app.clear_signal(notify::Signal::McpAuth);
  app.notify_once(notify::Signal::McpAuth, std::string(brand::get().display_name) + " cannot authenticate to MCP",
                  "Affected servers: " + text::join(affected, ", "));
}

}  // namespace

void record_tool_catalog(app::GuiApp& app, const std::vector<McpServerAuth>& results) {
  auto recorded = tool_catalog::record(results);
  if (recorded) return;
  obs::warn(kTarget, "mcp tool catalog not updated from probe", {obs::Field{"error", recorded.error().message()}});
  // A catalogue that could be cleared leaves only a warning; one that could be neither updated nor
  // cleared is an error whose text carries both causes. Neither is returned, so the caller goes on
  // to apply the results.
  if (auto removed = tool_catalog::invalidate(); !removed) {
    app.log_error("tool catalog not updated from the probe (" + recorded.error().message() +
                  ") and could not be cleared (" + removed.error().message() +
                  "); run sync before repairing Claude Desktop");
  } else {
    app.log_warn("tool catalog not updated from the probe (" + recorded.error().message() +
                 "); connectors with a wildcard tool policy are withheld from the desktop policy until the next "
                 "sync refreshes it");
  }
}

void on_mcp_auth_probe_requested(app::GuiApp& app, UiEvent::McpAuthProbeRequested event) {
  // The mark admits one probe at a time: a false return means one is running, and the request is
  // answered at once without a second spawn. It is set before the refreshes below so that they see
  // the probe as running.
  if (!app.state()->mark_mcp_auth_probing()) return emit::send_result(app, event.reply_to, in_flight());
  app.refresh_tray();
  emit::emit_mcp_auth(app);
  ProbeRequest request;
  request.reply = std::move(event.reply_to);
  if (event.server_id) request.server_id = event.server_id->as_str();
  request.endpoint = app.context()->proxy().loopback();
  request.registry = app.context()->mcp_registry();
  // The sink keeps its own copy of the event proxy and no reference to the app, because the probe
  // may call it after this handler has returned.
  request.events = [events = app.events()](UiEvent e) { events.send_event(std::move(e)); };
  spawn_probe(app.context()->tasks(), std::move(request));
}

void on_mcp_auth_probe_finished(app::GuiApp& app, UiEvent::McpAuthProbeFinished event) {
  using Finished = UiEvent::McpAuthProbeFinished;
  if (auto* all = std::get_if<Finished::All>(&event.results)) {
    // Recorded first, because the next line moves the results into the state.
    record_tool_catalog(app, all->results);
    app.state()->apply_mcp_auth(std::move(all->results));
  } else if (auto& one = std::get<Finished::One>(event.results).result) {
    record_tool_catalog(app, {*one});
    app.state()->apply_mcp_auth_one(std::move(*one));
  } else {
    // An empty One means the requested id matched no managed server. Nothing is applied, so the
    // probe has to be ended explicitly here, and the catalogue, the unlisted servers and the
    // notice stay untouched.
    app.state()->finish_mcp_auth_probe();
    app.refresh_tray();
    emit::emit_mcp_auth(app);
    return emit::send_result(app, event.reply_to,
                             std::unexpected(wire::ipc::BridgeError::not_found("no managed MCP server with that id")));
  }
  // These two depend on the steps above: the first reads the catalogue just recorded, the second
  // the results just stored.
  refresh_desktop_unlisted(app);
  update_notice(app);
  app.refresh_tray();
  emit::emit_mcp_auth(app);
  emit::emit_state_if_changed(app);
  emit::send_result(app, event.reply_to, boost::json::value(boost::json::object()));
}

}  // namespace veltranquist_bridge::gui::handlers::mcp_auth_probe
