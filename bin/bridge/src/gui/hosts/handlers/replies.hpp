#pragma once
// What the host events' handlers share: an agent's tag in the activity log,
// the answers they build and the spawning of their jobs.
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/wire/ipc/bridge_error.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::hosts::handlers {

using Result = std::expected<boost::json::value, wire::ipc::BridgeError>;

std::string id_of(veltranquist_models::HostKind host);
// "[{id}] {text}"
std::string tagged(veltranquist_models::HostKind host, std::string_view text);
// The host-scoped internal error with `text`.
Result host_failure(std::string text);
boost::json::value object_of(std::initializer_list<std::pair<std::string_view, boost::json::value>> members);
// On the context's task pool.
void spawn(app::GuiApp& app, runtime::Task<> task);

}  // namespace veltranquist_bridge::gui::hosts::handlers
