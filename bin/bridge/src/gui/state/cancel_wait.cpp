#include <veltranquist_bridge/gui/state/cancel_wait.hpp>

#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::gui::state::cancel {

runtime::Task<> until_cancelled(CancelToken token, std::chrono::milliseconds poll) {
  while (!token.is_cancelled()) co_await runtime::sleep_for(poll);
}

}  // namespace veltranquist_bridge::gui::state::cancel
