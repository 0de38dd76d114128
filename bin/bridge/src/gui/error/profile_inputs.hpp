#pragma once
// The desktop error's case for the facts of the agents' profiles that could not be gathered.
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/integration/enrol/failure.hpp>

namespace veltranquist_bridge::gui::error {

struct GuiError::ProfileInputs {
  integration::enrol::ProfileInputsError error;
};

}  // namespace veltranquist_bridge::gui::error
