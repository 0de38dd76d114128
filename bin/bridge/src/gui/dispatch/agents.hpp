#pragma once
// The page's per-agent actions and the start of first use, apart from the
// router: only these need the integrations' enrolment, probe and registry.
#include <optional>

#include <veltranquist_bridge/wire/ipc.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::dispatch {

void agent_uninstall(app::GuiApp& app, veltranquist_models::HostKind kind,
                     const std::optional<wire::ipc::ReplyTarget>& reply_to);
void agent_open_config(app::GuiApp& app, veltranquist_models::HostKind kind,
                       const std::optional<wire::ipc::ReplyTarget>& reply_to);
void agent_open(app::GuiApp& app, veltranquist_models::HostKind kind,
                const std::optional<wire::ipc::ReplyTarget>& reply_to);
void agent_enrol(app::GuiApp& app, veltranquist_models::HostKind kind,
                 const std::optional<wire::ipc::ReplyTarget>& reply_to);
// Every installed agent listed in the first-use steps, then the first sync.
void first_run_start(app::GuiApp& app);

}  // namespace veltranquist_bridge::gui::dispatch
