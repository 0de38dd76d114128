#pragma once
// The desktop error's case for a configuration that could not be read.
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/gui/error.hpp>

namespace veltranquist_bridge::gui::error {

struct GuiError::ConfigRead {
  config::ConfigReadError error;
};

}  // namespace veltranquist_bridge::gui::error
