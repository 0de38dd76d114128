#pragma once
// The desktop error's case for a gateway call that failed.
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/gui/error.hpp>

namespace veltranquist_bridge::gui::error {

struct GuiError::Gateway {
  gateway::GatewayError error;
};

}  // namespace veltranquist_bridge::gui::error
