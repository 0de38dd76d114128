/*
 * Runs background coroutines under one owner and dedicated threads under another, so that both can
 * be ended in an orderly way. A spawned task is registered with an abort handle, and its
 * completion handler reports a failure, removes the entry and wakes the owner's destructor, which
 * closes the register, aborts what is left and waits a limited time. An owned thread is stopped by
 * setting its flag, waking it and joining it. In both cases the running work shares ownership of
 * the state it reports into, so that state outlives an owner that gave up waiting.
 */
#include <veltranquist_bridge/tasks.hpp>

#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/abortable.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltranquist_bridge::tasks {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::tasks";

}  // namespace

std::string format_location(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column());
}

// Held by shared_ptr, because completion handlers keep a copy and may run after the owner is gone.
// The runtime is held weakly, so an owner does not keep it alive. The mutex guards closed, next_id
// and running.
struct TaskOwner::Impl {
  std::weak_ptr<runtime::Runtime> rt;
  ActivitySink activity;
  FailureReporter on_failure;

  std::mutex mu;
  std::condition_variable ended;  // a task finished
  bool closed = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<runtime::AbortHandle>> running;

  void append_error(std::string line) const {
    if (activity) activity(ActivityLevel::Error, std::move(line));
  }

  // The completion handler of every task.
  void finished(std::uint64_t id, const std::source_location& loc, bool aborted, const std::exception_ptr& e) {
    // An aborted task ends with the cancellation's exception; that is no failure.
    if (e && !aborted) {
      // Reporting comes before the entry is erased, so a destructor that sees running empty knows
      // the reports are done. It also runs without the mutex, so a callback may call back into the
      // owner.
      const std::string where = format_location(loc);
      if (on_failure) on_failure(where, runtime::exception_text(e));
      append_error("background task at " + where + " panicked; operation did not complete");
    }
    {
      std::lock_guard lock(mu);
      running.erase(id);
    }
    ended.notify_all();
  }
};

TaskOwner::TaskOwner(const std::shared_ptr<runtime::Runtime>& rt, ActivitySink activity, FailureReporter on_failure)
    : impl_(std::make_shared<Impl>()) {
  impl_->rt = rt;
  impl_->activity = std::move(activity);
  impl_->on_failure = std::move(on_failure);
}

TaskOwner::~TaskOwner() {
  if (!impl_) return;
  auto rt = impl_->rt.lock();
  if (!rt) {
    // The runtime went first and its tasks with it; their strands belong to
    // the destroyed I/O context and must not be touched, so the record of
    // them goes with the process.
    (void)new std::shared_ptr<Impl>(std::move(impl_));
    return;
  }
  std::vector<std::shared_ptr<runtime::AbortHandle>> aborting;
  {
    std::lock_guard lock(impl_->mu);
    // start() checks closed and registers under this same mutex, so no task can slip in after the
    // handles are copied.
    impl_->closed = true;
    for (auto& [id, handle] : impl_->running) aborting.push_back(handle);
  }
  // Aborting happens outside the lock: a completion handler that ran during abort() would
  // otherwise wait for the mutex held here.
  for (auto& handle : aborting) handle->abort();
  // Let the tasks end before the caller goes on to release the runtime.
  // Bounded: a task stuck in blocking work that cannot be cancelled must not
  // hang the shutdown. Never on a worker, which may be the one a task needs.
  if (!rt->is_shut_down() && !runtime::Runtime::on_worker_thread()) {
    std::unique_lock lock(impl_->mu);
    impl_->ended.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->running.empty(); });
  }
}

void TaskOwner::spawn(runtime::Task<> task, std::source_location loc) { start(std::move(task), loc, false); }

void TaskOwner::spawn_serving(runtime::Task<> task, std::source_location loc) { start(std::move(task), loc, true); }

void TaskOwner::start(runtime::Task<> task, std::source_location loc, bool serving) {
  auto rt = impl_->rt.lock();
  std::shared_ptr<runtime::AbortHandle> handle;
  std::uint64_t id = 0;
  // A runtime that is gone or shut down, or a closed owner, leaves handle null. The task is then
  // dropped with an error line instead of being started.
  if (rt && !rt->is_shut_down()) {
    std::lock_guard lock(impl_->mu);
    if (!impl_->closed) {
      handle = std::make_shared<runtime::AbortHandle>(
          serving ? boost::asio::any_io_executor(rt->serving_context().get_executor()) : runtime::executor(*rt));
      id = ++impl_->next_id;
      // Registered before it starts, so that even a task that ends at once finds its entry to
      // erase; the other order could leave a dead entry that the destructor waits for.
      impl_->running.emplace(id, handle);
    }
  }
  if (!handle) {
    impl_->append_error("background task at " + format_location(loc) + " was not started: task supervisor stopped");
    return;
  }
  handle->start(std::move(task), [impl = impl_, id, loc, handle](std::exception_ptr e, auto) {
    impl->finished(id, loc, handle->aborted(), e);
  });
}

// A snapshot: the owner may close right after this returns, so start() makes its own check.
bool TaskOwner::stopped() const {
  auto rt = impl_->rt.lock();
  if (!rt || rt->is_shut_down()) return true;
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

std::string TaskOwner::debug() const {
  return std::string("TaskOwner { stopped: ") + (stopped() ? "true" : "false") + ", .. }";
}

// ---------------------------------------------------------------------------

std::string OwnedThreadError::message() const {
  if (kind == Kind::WakeFailed) {
    return "thread " + thread + " could not be woken to stop; it was left running: " + error.message();
  }
  return "thread " + thread + " panicked before it stopped";
}

// Shared by the thread and its owner, since a thread detached after a failed wake still writes
// here.
struct OwnedThread::State {
  std::atomic<bool> finished{false};
  std::atomic<bool> panicked{false};
};

std::expected<OwnedThread, std::error_code> OwnedThread::spawn(const char* name, StopFlag stop, Wake wake, Body body) {
  OwnedThread t;
  t.name_ = name;
  t.stop_ = std::move(stop);
  t.wake_ = std::move(wake);
  t.state_ = std::make_shared<State>();
  try {
    // The thread gets its own copies of the flag and state, so the OwnedThread can be moved while
    // it runs. The name is kept as a bare pointer and must outlive the thread, as a string literal
    // does.
    t.handle_.emplace([name, stop = t.stop_, state = t.state_, body = std::move(body)] {
      // Linux allows 15 characters and a NUL and refuses longer names, so "bridge-listener-main"
      // is shown as "bridge-listener".
      char short_name[16] = {};
      std::strncpy(short_name, name, sizeof short_name - 1);
      pthread_setname_np(pthread_self(), short_name);
      try {
        body(stop);
      } catch (...) {
        // An exception leaving a thread function would end the whole process, so it is caught,
        // logged and left for stop() to report.
        state->panicked = true;
        obs::error(kTarget, "owned thread ended with an exception",
                   {{"thread", name}, {"error", runtime::exception_text(std::current_exception())}});
      }
      state->finished = true;
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return t;
}

OwnedThread::OwnedThread(OwnedThread&& o) noexcept
    : name_(o.name_),
      stop_(std::move(o.stop_)),
      wake_(std::move(o.wake_)),
      state_(std::move(o.state_)),
      handle_(std::move(o.handle_)) {
  // Moving from an optional leaves it holding an empty thread; without the reset, stop() on the
  // moved-from object would go on to use its null flag.
  o.handle_.reset();
}

OwnedThread& OwnedThread::operator=(OwnedThread&& o) noexcept {
  // The current thread is stopped first, because its flag and wake function are about to be
  // replaced. This blocks until that thread ends, and its result is dropped.
  if (this != &o) {
    (void)stop();
    name_ = o.name_;
    stop_ = std::move(o.stop_);
    wake_ = std::move(o.wake_);
    state_ = std::move(o.state_);
    handle_ = std::move(o.handle_);
    o.handle_.reset();
  }
  return *this;
}

OwnedThread::~OwnedThread() {
  auto stopped = stop();
  if (!stopped) obs::error(kTarget, "owned thread did not stop cleanly", {{"error", stopped.error().message()}});
}

std::expected<void, OwnedThreadError> OwnedThread::stop() {
  if (!handle_) return {};
  // Taking the handle out first makes a second call, such as the destructor's after an explicit
  // stop, return success at once, even if the first call failed.
  std::thread handle = std::move(*handle_);
  handle_.reset();
  // The flag is set before the wake, so a body that wakes up finds it already set.
  stop_->store(true);
  if (!state_->finished.load() && wake_) {
    auto woken = wake_();
    if (!woken) {
      // Joining a thread that was not woken could block forever, and destroying a joinable
      // std::thread ends the process, so it is let go.
      handle.detach();
      return std::unexpected(OwnedThreadError{OwnedThreadError::Kind::WakeFailed, name_, woken.error()});
    }
  }
  handle.join();
  if (state_->panicked.load()) return std::unexpected(OwnedThreadError{OwnedThreadError::Kind::Panicked, name_, {}});
  return {};
}

const char* OwnedThread::name() const { return name_; }

bool OwnedThread::finished() const { return state_ && state_->finished.load(); }

}  // namespace veltranquist_bridge::tasks
