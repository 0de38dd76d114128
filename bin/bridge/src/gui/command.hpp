#pragma once
// The command table of the page bus: each request's command either answers
// at once from what the application holds, or posts an event carrying the
// request's reply target, whose handler answers later.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/gui/state/cancel.hpp>
#include <veltranquist_bridge/wire/ipc.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::command {

using wire::ipc::BridgeError;

struct CommandOutcome {
  // An event carrying the reply target was posted; nothing is sent now.
  struct Deferred {};
  std::variant<Deferred, boost::json::value, BridgeError> value;
};

// The first name equal byte for byte decides; any other name is internal/not_found.
CommandOutcome dispatch_command(app::GuiApp& app, std::uint64_t mount, std::uint64_t id, std::string_view cmd,
                                const boost::json::value& args);

// The command names in the order they are compared.
std::vector<std::string_view> command_names();

// The scope of a "cancel" request: none for everything.
std::expected<std::optional<state::CancelScope>, BridgeError> cancel_scope_of(const std::optional<std::string>& scope);

// The build record of "diagnostics.info".
boost::json::value diagnostics_info();

// Creates and reveals the log folder; {"path": folder}.
std::expected<boost::json::value, BridgeError> open_log_folder(app::GuiApp& app,
                                                               const std::optional<std::filesystem::path>& folder);

}  // namespace veltranquist_bridge::gui::command
