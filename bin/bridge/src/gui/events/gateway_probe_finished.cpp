// Built apart from the other events: only this constructor needs the probe outcome's type.
#include <veltranquist_bridge/gui/events.hpp>

#include <veltranquist_bridge/gui/state/types.hpp>

namespace veltranquist_bridge::gui::events {

UiEvent::GatewayProbeFinished::GatewayProbeFinished(std::optional<state::types::GatewayProbeOutcome> outcome,
                                                    Reply reply_to)
    : reply_to(std::move(reply_to)) {
  if (outcome) this->outcome.emplace(std::move(*outcome));
}

}  // namespace veltranquist_bridge::gui::events
