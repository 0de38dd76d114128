#pragma once
// Ownership of background work: asynchronous tasks go to the context's
// TaskOwner, which reports their failures to the activity log and aborts them
// all when it goes; long-lived threads are wrapped in OwnedThread, which stops
// and joins its thread when dropped.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
}

namespace veltranquist_bridge::tasks {

// The slice of the activity log the task owner writes to: one entry with a
// level and a line. The shared context adapts its activity log to this.
enum class ActivityLevel { Info, Warn, Error };
using ActivitySink = std::function<void(ActivityLevel, std::string line)>;

// Optional stand-in for a crash report of a failed task: the spawn site
// ("file:line:column") and the exception's text.
using FailureReporter = std::function<void(std::string_view location, std::string_view payload)>;

// "file:line:column".
std::string format_location(const std::source_location& loc);

// Each task is started with co_spawn; its completion handler reports a task
// that failed, naming the place that spawned it.
class TaskOwner {
 public:
  // The owner must be dropped before the runtime is released; once the
  // runtime has shut down, nothing more starts.
  TaskOwner(const std::shared_ptr<runtime::Runtime>& rt, ActivitySink activity, FailureReporter on_failure = {});
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;
  // Aborts every task; off the runtime's workers this waits (up to 5 s) until
  // they have ended.
  ~TaskOwner();

  // Starts the task, recording the caller's location. Never blocks; callable
  // from any thread.
  void spawn(runtime::Task<> task, std::source_location loc = std::source_location::current());
  // The same, on the runtime's serving context.
  void spawn_serving(runtime::Task<> task, std::source_location loc = std::source_location::current());

  // True once the owner takes no more tasks (it is going, or the runtime shut down).
  bool stopped() const;

  // "TaskOwner { stopped: false, .. }"
  std::string debug() const;

 private:
  void start(runtime::Task<> task, std::source_location loc, bool serving);

  struct Impl;
  // Shared with the completion handlers of the running tasks.
  std::shared_ptr<Impl> impl_;
};

struct OwnedThreadError {
  enum class Kind { WakeFailed, Panicked };
  Kind kind;
  std::string thread;
  std::error_code error;  // WakeFailed only

  std::string message() const;
};

class OwnedThread {
 public:
  using StopFlag = std::shared_ptr<std::atomic<bool>>;
  // Unblocks a thread that waits so that it sees the stop flag.
  using Wake = std::function<std::expected<void, std::error_code>()>;
  using Body = std::function<void(StopFlag)>;

  // `name` is static text and also the system thread name (cut to 15 bytes).
  [[nodiscard]] static std::expected<OwnedThread, std::error_code> spawn(const char* name, StopFlag stop, Wake wake,
                                                                         Body body);

  OwnedThread(OwnedThread&&) noexcept;
  OwnedThread& operator=(OwnedThread&&) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  // Stops; a failure is logged as "owned thread did not stop cleanly".
  ~OwnedThread();

  // Sets the stop flag, wakes the thread unless it already finished, and joins
  // it. A second call after success does nothing.
  [[nodiscard]] std::expected<void, OwnedThreadError> stop();

  const char* name() const;
  bool finished() const;

 private:
  struct State;
  OwnedThread() = default;
  const char* name_ = "";
  StopFlag stop_;
  Wake wake_;
  std::shared_ptr<State> state_;
  std::optional<std::thread> handle_;
};

}  // namespace veltranquist_bridge::tasks
