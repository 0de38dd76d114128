// Stand-ins until the state push is built; that work replaces this file.
#include <veltranquist_bridge/gui/emit.hpp>

namespace veltranquist_bridge::gui::emit {

void emit_state_if_changed(app::GuiApp&) {}
void emit_sync_progress(app::GuiApp&, std::string_view, std::optional<std::string>) {}

}  // namespace veltranquist_bridge::gui::emit
