#pragma once
// The desktop error's case for an update that could not be checked or installed.
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/update/error.hpp>

namespace veltranquist_bridge::gui::error {

struct GuiError::Update {
  update::UpdateError error;
};

}  // namespace veltranquist_bridge::gui::error
