#pragma once
// The desktop error's case for a sign-in set-up step that failed.
#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/gui/error.hpp>

namespace veltranquist_bridge::gui::error {

struct GuiError::Auth {
  auth::setup::SetupError error;
};

}  // namespace veltranquist_bridge::gui::error
