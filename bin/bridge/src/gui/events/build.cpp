// Every case's move into the event, compiled here once (see case_table.hpp).
#include <veltranquist_bridge/gui/case_table.hpp>
#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::events {

UiEvent::UiEvent(ErasedCase c) : value(*new Value(build_case<Value>(c))) {}

}  // namespace veltranquist_bridge::gui::events
