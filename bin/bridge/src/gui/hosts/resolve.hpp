#pragma once
// One place that turns a requested host kind into its registered host
// application for the requests that act on one agent.
#include <optional>
#include <string_view>

#include <veltranquist_bridge/wire/ipc/reply_target.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}
namespace veltranquist_bridge::integration::host_app {
class HostApp;
}
namespace veltranquist_bridge::integration {
using host_app::HostApp;
}

namespace veltranquist_bridge::gui::hosts::resolve {

// Null when the kind names no host application; the request has then been
// answered and the activity line written, so the caller just stops.
const integration::HostApp* resolve_agent_host(app::GuiApp& app, veltranquist_models::HostKind host,
                                               std::string_view action,
                                               const std::optional<wire::ipc::ReplyTarget>& reply_to);

}  // namespace veltranquist_bridge::gui::hosts::resolve
