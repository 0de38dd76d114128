// Stand-in until the per-agent handling is built; that work replaces this file.
#include <veltranquist_bridge/gui/hosts/handlers.hpp>

namespace veltranquist_bridge::gui::hosts::handlers {

void handle_host_event(app::GuiApp&, HostUiEvent) {}

}  // namespace veltranquist_bridge::gui::hosts::handlers
