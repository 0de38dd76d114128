#pragma once
// The native receive path of the page bus: one posted text is read as a
// request, handed to the command table and answered.
#include <cstdint>
#include <string_view>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::ipc_runtime {

// Answers every request whose id can be read; an unreadable one is also
// written to the activity log.
void handle_inbound(app::GuiApp& app, std::string_view text);

// A new page load (a mount not seen last) forgets the last state delivered,
// so the next state push reaches the new page.
void note_page_mount(app::GuiApp& app, std::uint64_t mount);

}  // namespace veltranquist_bridge::gui::ipc_runtime
