#pragma once
// Waiting on a job's cancellation token, which is a flag rather than an event:
// a job races its work against this wait.
#include <chrono>

#include <veltranquist_bridge/gui/state/cancel.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge::gui::state::cancel {

// Ends once the token is cancelled, looking at it every `poll`.
runtime::Task<> until_cancelled(CancelToken token, std::chrono::milliseconds poll);

}  // namespace veltranquist_bridge::gui::state::cancel
