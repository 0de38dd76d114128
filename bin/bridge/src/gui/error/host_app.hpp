#pragma once
// The desktop error's case for an agent's profile that could not be made or installed.
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>

namespace veltranquist_bridge::gui::error {

struct GuiError::HostApp {
  std::string_view context;  // static text
  integration::host_app::HostAppError error;
};

}  // namespace veltranquist_bridge::gui::error
