#pragma once
// The keys under which a native notification is shown only once until its
// condition clears.
#include <cstdint>

namespace veltranquist_bridge::gui::notify {

enum class Signal : std::uint8_t { GatewayUnreachable, McpAuth, SessionExpiring, DriveConflict, DriveEditors };

}  // namespace veltranquist_bridge::gui::notify
