#pragma once
// Waiting on a job's cancellation token, which is a flag rather than an event:
// a job races its work against this wait.
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/gui/state/cancel.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge::gui::state::cancel {

// Ends once the token is cancelled, looking at it every `poll`.
runtime::Task<> until_cancelled(CancelToken token, std::chrono::milliseconds poll);

// Runs `work` against the token: true when the work ended first; when the token
// is cancelled first, the work is cancelled where it stands and false comes
// back. The race itself (Asio's awaitable operators, costly to compile) is
// compiled once, in cancel_wait.cpp.
runtime::Task<bool> ends_before_cancel(runtime::Task<> work, CancelToken token, std::chrono::milliseconds poll);

// The same for work with a value: the value, or none when the token won.
template <class T>
runtime::Task<std::optional<T>> unless_cancelled(runtime::Task<T> work, CancelToken token,
                                                 std::chrono::milliseconds poll) {
  std::optional<T> value;
  auto keep = [](runtime::Task<T> w, std::optional<T>& out) -> runtime::Task<> { out.emplace(co_await std::move(w)); };
  auto kept = keep(std::move(work), value);
  if (!co_await ends_before_cancel(std::move(kept), std::move(token), poll)) co_return std::nullopt;
  co_return value;
}

}  // namespace veltranquist_bridge::gui::state::cancel
