#pragma once
// The desktop's error by name only: a job's result carries it shared, and
// passing that result along needs nothing of the error's cases
// (gui/error.hpp has them).
#include <memory>

namespace veltranquist_bridge::gui::error {
class GuiError;
// What a job's result carries: one error, shared.
using SharedGuiError = std::shared_ptr<const GuiError>;
}  // namespace veltranquist_bridge::gui::error

namespace veltranquist_bridge::gui {
using error::GuiError;
using error::SharedGuiError;
}  // namespace veltranquist_bridge::gui
