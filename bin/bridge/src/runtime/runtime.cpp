#include <veltranquist_bridge/runtime/runtime.hpp>

#include <veltranquist_bridge/obs/crash.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/poll_window.hpp>
#include <veltranquist_bridge/runtime/serial.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace veltranquist_bridge::runtime {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::runtime";

thread_local const Runtime::Impl* tls_worker_of = nullptr;

// Calls `run` until it returns. A handler that lets an exception escape is a
// program fault: it is logged, and the thread goes on serving.
template <class Run>
void serve_until_stopped(const char* thread, Run run) {
  for (;;) {
    try {
      run();
      return;
    } catch (...) {
      obs::error(kTarget, "a handler let an exception escape; the thread goes on serving",
                 {{"thread", thread}, {"error", exception_text(std::current_exception())}});
    }
  }
}

void serve(boost::asio::io_context& io, const char* thread) {
  serve_until_stopped(thread, [&io] { io.run(); });
}

using Clock = std::chrono::steady_clock;

// The serving threads that are awake (running handlers or polling), of all
// the runtime's. Only a thread that is alone awake polls: when several serve at
// once, each sleep is shared by the events that end it and the polls would only
// spend the CPU time the threads leave idle, while one thread serving one
// agent's requests is where waking from a halted CPU costs most of an answer's
// time.
class AwakeServing {
 public:
  bool alone() const { return awake_.load(std::memory_order_relaxed) <= 1; }

  // Moves the count by `delta` while it lives: +1 for a thread that serves,
  // -1 around its sleeps.
  class Count {
   public:
    Count(AwakeServing& a, int delta) : a_(a), delta_(delta) { a_.awake_.fetch_add(delta_, std::memory_order_relaxed); }
    ~Count() { a_.awake_.fetch_sub(delta_, std::memory_order_relaxed); }
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;

   private:
    AwakeServing& a_;
    const int delta_;
  };

 private:
  std::atomic<int> awake_{0};
};

// Polls the context from `start` until the window ends or another serving
// thread wakes, yielding between polls so that another thread that wants this
// CPU has it first; whether an event came and ran.
bool poll_until(boost::asio::io_context& io, const AwakeServing& awake, Clock::time_point start,
                PollWindow::Duration window) {
  while (awake.alone() && Clock::now() - start < window) {
    if (io.poll_one() > 0) return true;
    if (io.stopped()) return false;
    sched_yield();
  }
  return false;
}

// Runs a serving context until it stops: what is ready, then (for a thread
// alone awake) a poll for the next event for as long as the window says, then
// a sleep until it comes.
void serve_polling(boost::asio::io_context& io, AwakeServing& awake, const char* thread) {
  PollWindow window;
  const AwakeServing::Count serving(awake, 1);
  serve_until_stopped(thread, [&io, &awake, &window] {
    for (;;) {
      io.poll();
      if (io.stopped()) return;
      const auto start = Clock::now();
      if (poll_until(io, awake, start, window.current())) continue;
      std::size_t ran = 0;
      {
        const AwakeServing::Count sleeping(awake, -1);
        ran = io.run_one();
      }
      if (ran == 0) return;  // stopped
      window.slept(Clock::now() - start);
    }
  });
}

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

void stop(boost::asio::io_context& io, WorkGuard& work) {
  work.reset();
  io.stop();
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace

std::string exception_text(const std::exception_ptr& e) { return obs::crash::payload_text(e); }

std::size_t worker_count_for(std::optional<std::size_t> parallelism) {
  if (!parallelism) return 2;
  return *parallelism > 5 ? *parallelism / 2 : 2;
}

std::optional<std::size_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw > 0) return hw;
  return std::nullopt;
}

struct Runtime::Impl {
  // Declared first so that it is destroyed last: the blocking context's queued
  // completions refer to the I/O context and must go before it.
  boost::asio::io_context io;
  WorkGuard work{io.get_executor()};
  // One thread each: their handlers never need the scheduler's locks.
  struct Serving {
    SerialIoContext io;
    WorkGuard work{io.get_executor()};
  };
  std::vector<std::unique_ptr<Serving>> serving;
  AwakeServing awake_serving;
  boost::asio::io_context blocking;
  WorkGuard blocking_work{blocking.get_executor()};
  const std::size_t worker_count;
  const std::size_t blocking_count;
  // Each set of threads starts on the first use of its context, not when the
  // runtime is built: a one-shot command that never awaits anything pays for
  // no thread, and one that never blocks for no blocking thread.
  std::atomic<bool> workers_started{false};
  std::atomic<bool> blocking_started{false};
  std::atomic<bool> serving_started{false};
  std::mutex start_mu;  // starting threads, and the lists once shut down begins
  std::vector<std::thread> workers;
  std::vector<std::thread> blocking_threads;
  std::vector<std::thread> serving_threads;
  std::atomic<bool> shut_down{false};
  std::mutex shutdown_mu;

  Impl(std::size_t workers_n, std::size_t blocking_n)
      : io(static_cast<int>(workers_n)), worker_count(workers_n), blocking_count(blocking_n) {
    serving.reserve(workers_n);
    for (std::size_t i = 0; i < workers_n; ++i) serving.push_back(std::make_unique<Serving>());
  }

  // `body(i)` is the body of the i-th thread.
  template <class Body>
  void start(std::atomic<bool>& started, std::vector<std::thread>& threads, std::size_t count, Body body) {
    if (started.load(std::memory_order_acquire)) return;
    std::lock_guard lock(start_mu);
    if (started.load(std::memory_order_relaxed) || shut_down.load()) return;
    threads.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) threads.emplace_back(body(i));
    } catch (const std::system_error&) {
      // Fewer threads still serve; with none the caller learns it here.
      if (threads.empty()) throw;
      obs::warn(kTarget, "runtime started fewer threads than configured",
                {{"started", std::to_string(threads.size())}, {"configured", std::to_string(count)}});
    }
    started.store(true, std::memory_order_release);
  }

  // A worker of this runtime running `serve_context(thread name)`.
  template <class Serve>
  auto worker(Serve serve_context) {
    return [this, serve_context] {
      pthread_setname_np(pthread_self(), "bridge-rt");
      tls_worker_of = this;
      serve_context("bridge-rt");
      tls_worker_of = nullptr;
    };
  }

  void start_workers() {
    start(workers_started, workers, worker_count,
          [this](std::size_t) { return worker([this](const char* name) { serve(io, name); }); });
  }

  // Only the contexts that got their thread serve (see start).
  std::size_t start_serving() {
    start(serving_started, serving_threads, serving.size(), [this](std::size_t i) {
      return worker([this, i](const char* name) { serve_polling(serving[i]->io, awake_serving, name); });
    });
    return serving_threads.empty() ? serving.size() : serving_threads.size();
  }

  void start_blocking() {
    start(blocking_started, blocking_threads, blocking_count, [this](std::size_t) {
      return [this] {
        pthread_setname_np(pthread_self(), "bridge-blocking");
        serve(blocking, "bridge-blocking");
      };
    });
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<Runtime>, RuntimeError> Runtime::build(RuntimeOptions options) {
  const std::size_t n = options.workers ? options.workers : worker_count_for(available_parallelism());
  try {
    auto impl = std::make_unique<Impl>(n, std::max<std::size_t>(1, options.blocking_threads));
    return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
  } catch (const std::exception& e) {
    return std::unexpected(RuntimeError{e.what()});
  }
}

Runtime::~Runtime() {
  if (tls_worker_of == impl_.get()) {
    // Released from one of its own workers: joining would wait on ourselves.
    // Stop the contexts and let the threads and the contexts go with the process.
    std::lock_guard start(impl_->start_mu);
    impl_->shut_down.store(true);
    stop(impl_->io, impl_->work);
    for (auto& s : impl_->serving) stop(s->io, s->work);
    stop(impl_->blocking, impl_->blocking_work);
    for (auto& t : impl_->workers) t.detach();
    for (auto& t : impl_->serving_threads) t.detach();
    for (auto& t : impl_->blocking_threads) t.detach();
    (void)impl_.release();
    return;
  }
  shutdown();
}

void Runtime::shutdown() {
  std::lock_guard lock(impl_->shutdown_mu);
  {
    // No thread starts from now on, so the lists stay as they are.
    std::lock_guard start(impl_->start_mu);
    if (impl_->shut_down.exchange(true)) return;
  }
  stop(impl_->io, impl_->work);
  join_all(impl_->workers);
  for (auto& s : impl_->serving) stop(s->io, s->work);
  join_all(impl_->serving_threads);
  // Queued blocking work that has not started is dropped with its context.
  stop(impl_->blocking, impl_->blocking_work);
  join_all(impl_->blocking_threads);
}

bool Runtime::is_shut_down() const { return impl_->shut_down.load(); }

std::size_t Runtime::worker_count() const { return impl_->worker_count; }

bool Runtime::on_worker_thread() { return tls_worker_of != nullptr; }

boost::asio::io_context& Runtime::io_context() {
  impl_->start_workers();
  return impl_->io;
}

boost::asio::io_context& Runtime::idle_io_context() { return impl_->io; }

boost::asio::io_context& Runtime::serving_context(std::size_t index) {
  return impl_->serving[index % impl_->start_serving()]->io;
}

std::size_t Runtime::serving_context_count() { return impl_->start_serving(); }

boost::asio::io_context& Runtime::blocking_pool() {
  impl_->start_blocking();
  return impl_->blocking;
}

}  // namespace veltranquist_bridge::runtime
