// Stand-in until agent request resolution is built; that work replaces this file.
#include <veltranquist_bridge/gui/hosts/resolve.hpp>

#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/integration/registry.hpp>

namespace veltranquist_bridge::gui::hosts::resolve {

// Looks the host up in the registry alone. A null return means the request has already been
// answered with a not-found error, so callers must not reply again.
const integration::HostApp* resolve_agent_host(app::GuiApp& app, veltranquist_models::HostKind host, std::string_view,
                                               const std::optional<wire::ipc::ReplyTarget>& reply_to) {
  const auto* found = integration::registry::find_host_by_id(host);
  if (found == nullptr) {
    // `reply_to` is optional and is passed on as it is, so requests without a reply target take
    // this same path.
    emit::send_result(app, reply_to,
                      std::unexpected(wire::ipc::BridgeError(wire::ipc::ErrorScope::Host, wire::ipc::ErrorCode::NotFound,
                                                             "no host application for this agent")));
  }
  return found;
}

}  // namespace veltranquist_bridge::gui::hosts::resolve
