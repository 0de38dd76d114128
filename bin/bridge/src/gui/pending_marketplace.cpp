// Stand-in until the marketplace listing is built; that work replaces this file.
#include <veltranquist_bridge/gui/command.hpp>

namespace veltranquist_bridge::gui::command {

std::expected<boost::json::value, std::string> marketplace_listing(app::GuiApp&) {
  return std::unexpected(std::string("marketplace listing not available in this build"));
}

}  // namespace veltranquist_bridge::gui::command
