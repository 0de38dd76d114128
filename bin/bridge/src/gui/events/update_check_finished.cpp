// Built apart from the other events: only this constructor needs the update state's type.
#include <veltranquist_bridge/gui/events.hpp>

#include <veltranquist_bridge/update.hpp>

namespace veltranquist_bridge::gui::events {

UiEvent::UpdateCheckFinished::UpdateCheckFinished(JobResult<update::UpdateUiState> result, Reply reply_to,
                                                  bool automatic)
    : result(boxed(std::move(result))), reply_to(std::move(reply_to)), automatic(automatic) {}

}  // namespace veltranquist_bridge::gui::events
