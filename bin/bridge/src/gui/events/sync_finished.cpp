// Built apart from the other events: only this constructor needs the sync summary's type.
// g++ 12 takes the moved job error for uninitialized once the boxing is inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <veltranquist_bridge/gui/events.hpp>

#include <veltranquist_bridge/sync/summary.hpp>

namespace veltranquist_bridge::gui::events {

UiEvent::SyncFinished::SyncFinished(JobResult<sync::summary::SyncSummary> result, Reply reply_to)
    : result(boxed(std::move(result))), reply_to(std::move(reply_to)) {}

}  // namespace veltranquist_bridge::gui::events
