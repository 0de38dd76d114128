#pragma once
// The desktop error's case for a bridge profile that could not be fetched.
#include <veltranquist_bridge/auth/profile_error.hpp>
#include <veltranquist_bridge/gui/error.hpp>

namespace veltranquist_bridge::gui::error {

struct GuiError::ProfileFetch {
  auth::profile::ProfileFetchError error;
};

}  // namespace veltranquist_bridge::gui::error
