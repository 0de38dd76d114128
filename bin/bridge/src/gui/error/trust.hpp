#pragma once
// The desktop error's case for a trust record that could not be read or written.
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/gui/error.hpp>

namespace veltranquist_bridge::gui::error {

struct GuiError::Trust {
  config::trust::TrustError error;
};

}  // namespace veltranquist_bridge::gui::error
