#pragma once
// The desktop error's case for a configuration that could not be written.
#include <veltranquist_bridge/config/write.hpp>
#include <veltranquist_bridge/gui/error.hpp>

namespace veltranquist_bridge::gui::error {

struct GuiError::Config {
  config::write::ConfigWriteError error;
};

}  // namespace veltranquist_bridge::gui::error
