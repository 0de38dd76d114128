#pragma once
// The two removals themselves, apart from the desktop's handling of them: only
// these calls need the installer's and the integrations' removal types.
#include <expected>
#include <string>
#include <vector>

#include <veltranquist_bridge/gui/error.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::gui::handlers::purge {

// Integrations and the schedule removed, the sign-in kept; the warnings are what is left.
std::expected<std::vector<std::string>, GuiError> disconnect_device(BridgeContext& context);
// Everything removed; the leftovers are what could not be.
std::expected<std::vector<std::string>, GuiError> purge_device(BridgeContext& context);

}  // namespace veltranquist_bridge::gui::handlers::purge
