#include <veltranquist_bridge/tasks.hpp>

#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/channel.hpp>
#include <veltranquist_bridge/runtime/join_set.hpp>
#include <veltranquist_bridge/runtime/notify.hpp>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <exception>
#include <unordered_map>
#include <utility>

namespace veltranquist_bridge::tasks {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::tasks";

struct Submission {
  std::source_location loc;
  TaskOwner::Task task;
};

struct Shared {
  ActivitySink activity;
  FailureReporter on_failure;
  std::atomic<bool> stopped{false};
  std::mutex stop_mu;
  std::condition_variable stop_cv;

  void mark_stopped() {
    {
      std::lock_guard lock(stop_mu);
      stopped = true;
    }
    stop_cv.notify_all();
  }

  void append_error(std::string line) const {
    if (activity) activity(ActivityLevel::Error, std::move(line));
  }
};

std::string payload_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "<non-string panic payload>";
  }
}

asio::awaitable<void> supervise(std::shared_ptr<Shared> shared, runtime::Receiver<Submission> rx,
                                std::shared_ptr<runtime::Notify> notify) {
  // Marks the supervisor finished however the frame goes, also when the
  // runtime destroys it.
  struct StoppedMark {
    std::shared_ptr<Shared> shared;
    ~StoppedMark() { shared->mark_stopped(); }
  } mark{shared};

  const auto ex = co_await asio::this_coro::executor;
  runtime::JoinSet<void> set(ex, notify);
  std::unordered_map<std::uint64_t, std::source_location> sites;
  for (;;) {
    const auto seen = notify->epoch();
    auto submission = rx.try_recv();
    const bool closed = !submission && submission.error() == runtime::TryRecvError::Disconnected;
    if (closed) break;
    if (submission) {
      const auto id = set.spawn(std::move(submission->task));
      sites.emplace(id, submission->loc);
    }
    auto finished = set.try_join_next();
    if (finished) {
      const auto site = sites.extract(finished->id);
      const std::string where = site.empty() ? std::string("<unknown>") : format_location(site.mapped());
      if (finished->failed()) {
        if (shared->on_failure) shared->on_failure(where, payload_text(finished->error));
        shared->append_error("background task at " + where + " panicked; operation did not complete");
      } else if (finished->cancelled()) {
        shared->append_error("background task failed: task " + std::to_string(finished->id) + " was cancelled");
      }
    }
    if (!submission && !finished) co_await notify->async_wait(seen, asio::use_awaitable);
  }
  // The owner is gone: abort everything and wait for it, reporting nothing.
  co_await set.shutdown();
}

}  // namespace

std::string format_location(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column());
}

struct TaskOwner::Impl {
  std::weak_ptr<runtime::Runtime> rt;
  std::shared_ptr<Shared> shared;
  std::unique_ptr<runtime::Sender<Submission>> tx;
};

TaskOwner::TaskOwner(const std::shared_ptr<runtime::Runtime>& rt, ActivitySink activity, FailureReporter on_failure)
    : impl_(std::make_unique<Impl>()) {
  impl_->rt = rt;
  impl_->shared = std::make_shared<Shared>();
  impl_->shared->activity = std::move(activity);
  impl_->shared->on_failure = std::move(on_failure);
  auto notify = std::make_shared<runtime::Notify>();
  auto [tx, rx] = runtime::unbounded_channel<Submission>(notify);
  impl_->tx = std::make_unique<runtime::Sender<Submission>>(std::move(tx));
  asio::co_spawn(asio::make_strand(rt->io_context()), supervise(impl_->shared, std::move(rx), notify), asio::detached);
}

TaskOwner::~TaskOwner() {
  if (!impl_) return;
  auto rt = impl_->rt.lock();
  if (!rt) {
    // The runtime is gone: waking the supervisor would post to a destroyed
    // executor. Its frame goes with the process.
    (void)impl_->tx.release();
    return;
  }
  impl_->tx.reset();
  // Let the supervisor abort and collect its tasks before the caller goes on
  // to release the runtime. Bounded: a task stuck in blocking work that cannot
  // be cancelled must not hang the shutdown. Never from a worker, which may be
  // the one the supervisor needs.
  if (!rt->is_shut_down() && !runtime::Runtime::on_worker_thread()) {
    std::unique_lock lock(impl_->shared->stop_mu);
    impl_->shared->stop_cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->shared->stopped.load(); });
  }
}

void TaskOwner::spawn(Task task, std::source_location loc) {
  auto rt = impl_->rt.lock();
  if (rt && !rt->is_shut_down() && !impl_->shared->stopped.load()) {
    auto sent = impl_->tx->try_send(Submission{loc, std::move(task)});
    if (sent) return;
  }
  impl_->shared->append_error(
      "background task at " + format_location(loc) + " was not started: task supervisor stopped");
}

bool TaskOwner::stopped() const { return impl_->shared->stopped.load(); }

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
    t.handle_.emplace([name, stop = t.stop_, state = t.state_, body = std::move(body)] {
      char short_name[16] = {};
      std::strncpy(short_name, name, sizeof short_name - 1);
      pthread_setname_np(pthread_self(), short_name);
      try {
        body(stop);
      } catch (...) {
        state->panicked = true;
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
  o.handle_.reset();
}

OwnedThread& OwnedThread::operator=(OwnedThread&& o) noexcept {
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
  std::thread handle = std::move(*handle_);
  handle_.reset();
  stop_->store(true);
  if (!state_->finished.load() && wake_) {
    auto woken = wake_();
    if (!woken) {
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
