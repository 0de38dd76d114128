/*
 * Sorts a requested host kind into four cases and returns a host application for just one of them.
 * A local host is returned without logging or replying. The other three write an activity line,
 * answer the request and return null: sync-only and suppressed agents get a successful answer with
 * `changed` false and a reason, an unknown kind gets an error. Callers therefore stop on null
 * without sending a second reply.
 */
#include <veltranquist_bridge/gui/hosts/resolve.hpp>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/integration/sync_only.hpp>

namespace veltranquist_bridge::gui::hosts::resolve {

namespace reg = integration::registry;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

const integration::HostApp* resolve_agent_host(app::GuiApp& app, veltranquist_models::HostKind host,
                                               std::string_view action,
                                               const std::optional<wire::ipc::ReplyTarget>& reply_to) {
  const std::string id(veltranquist_models::bridge::host::as_str(host));
  const std::string what(action);
  const auto resolved = reg::resolve_host(host);
  // The one path that leaves the request unanswered: the caller now owes the reply.
  if (const auto* local = std::get_if<reg::Local>(&resolved)) return local->app;

  // Agents without a host application get a "nothing to do" answer, not an
  // error, so the page can say why.
  if (const auto* sync_only = std::get_if<reg::SyncOnly>(&resolved)) {
    const auto& agent = *sync_only->agent;
    app.log_info("[" + id + "] " + what + ": nothing to do — " + std::string(agent.display_name) +
                 " is governed through the gateway and installs nothing on this computer");
    boost::json::object o;
    o["host_id"] = id;
    // `changed` and `reason` let the page tell this success from one that did work.
    o["changed"] = false;
    o["reason"] = "sync-only";
    o["detail"] = std::string(agent.description);
    emit::send_result(app, reply_to, boost::json::value(std::move(o)));
    return nullptr;
  }
  // Like the sync-only answer but without `detail`, as this case supplies no agent description
  // here.
  if (std::holds_alternative<reg::Suppressed>(resolved)) {
    app.log_info("[" + id + "] " + what + ": nothing to do — this agent is not offered on this installation");
    boost::json::object o;
    o["host_id"] = id;
    o["changed"] = false;
    o["reason"] = "not-offered";
    emit::send_result(app, reply_to, boost::json::value(std::move(o)));
    return nullptr;
  }
  // Reached when none of the cases above matched.
  app.log_error(what + ": unknown host '" + id + "'");
  emit::send_result(app, reply_to,
                    std::unexpected(BridgeError(ErrorScope::Host, ErrorCode::NotFound, "unknown host: " + id)));
  return nullptr;
}

}  // namespace veltranquist_bridge::gui::hosts::resolve
