// The variant's move assignment is its costliest member to compile (any of the
// 56 cases may replace any other); apart, no file compiles it with the move
// constructor.
#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::events {

// Each event keeps its own storage; only the case moves across.
UiEvent& UiEvent::operator=(UiEvent&& other) noexcept {
  if (this != &other) value = std::move(other.value);
  return *this;
}

}  // namespace veltranquist_bridge::gui::events
