// The variant's move assignment is its costliest member to compile (any of the
// 56 cases may replace any other); apart, no file compiles it with the move
// constructor.
#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::events {

UiEvent& UiEvent::operator=(UiEvent&&) noexcept = default;

}  // namespace veltranquist_bridge::gui::events
