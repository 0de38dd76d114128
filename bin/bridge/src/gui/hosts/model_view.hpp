#pragma once
// Which models one agent's row shows, from the snapshot's catalogue and the
// per-host model filters.
#include <veltranquist_bridge/gateway/model_view.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>

namespace veltranquist_bridge::integration::host_app {
class HostApp;
}
namespace veltranquist_bridge::integration {
using host_app::HostApp;
}

namespace veltranquist_bridge::gui::hosts {

struct ModelView {
  gateway::model_view::HostClients clients;
  gateway::model_view::HostModelView view;
  bool models_checked = false;  // the catalogue holds at least one group
};
ModelView model_view_for_host(const gui::state::AppStateSnapshot& snapshot, const integration::HostApp& app);

}  // namespace veltranquist_bridge::gui::hosts
