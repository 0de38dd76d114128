#include <veltranquist_bridge/runtime/runtime.hpp>

#include <veltranquist_bridge/obs/log.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace veltranquist_bridge::runtime {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::runtime";

thread_local const Runtime::Impl* tls_worker_of = nullptr;

// Runs the context until it stops. A handler that lets an exception escape is
// a program fault: it is logged, and the thread goes on serving.
void serve(boost::asio::io_context& io, const char* thread) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      obs::error(kTarget, "a handler let an exception escape; the thread goes on serving",
                 {{"thread", thread}, {"error", exception_text(std::current_exception())}});
    }
  }
}

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

void stop_and_join(boost::asio::io_context& io, WorkGuard& work, std::vector<std::thread>& threads) {
  work.reset();
  io.stop();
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

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "<non-string panic payload>";
  }
}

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
  boost::asio::io_context blocking;
  WorkGuard blocking_work{blocking.get_executor()};
  std::vector<std::thread> workers;
  std::vector<std::thread> blocking_threads;
  std::atomic<bool> shut_down{false};
  std::mutex shutdown_mu;

  explicit Impl(std::size_t worker_count) : io(static_cast<int>(worker_count)) {}
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<Runtime>, RuntimeError> Runtime::build(RuntimeOptions options) {
  const std::size_t n = options.workers ? options.workers : worker_count_for(available_parallelism());
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(n);
    Impl* raw = impl.get();
    const std::size_t blocking = std::max<std::size_t>(1, options.blocking_threads);
    impl->blocking_threads.reserve(blocking);
    for (std::size_t i = 0; i < blocking; ++i) {
      impl->blocking_threads.emplace_back([raw] {
        pthread_setname_np(pthread_self(), "bridge-blocking");
        serve(raw->blocking, "bridge-blocking");
      });
    }
    impl->workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      impl->workers.emplace_back([raw] {
        pthread_setname_np(pthread_self(), "bridge-rt");
        tls_worker_of = raw;
        serve(raw->io, "bridge-rt");
        tls_worker_of = nullptr;
      });
    }
    return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
  } catch (const std::exception& e) {
    if (impl) {
      // Threads already started must be joined before the contexts go.
      stop_and_join(impl->io, impl->work, impl->workers);
      stop_and_join(impl->blocking, impl->blocking_work, impl->blocking_threads);
    }
    return std::unexpected(RuntimeError{e.what()});
  }
}

Runtime::~Runtime() {
  if (tls_worker_of == impl_.get()) {
    // Released from one of its own workers: joining would wait on ourselves.
    // Stop the contexts and let the threads and the contexts go with the process.
    impl_->work.reset();
    impl_->io.stop();
    impl_->blocking_work.reset();
    impl_->blocking.stop();
    for (auto& t : impl_->workers) t.detach();
    for (auto& t : impl_->blocking_threads) t.detach();
    (void)impl_.release();
    return;
  }
  shutdown();
}

void Runtime::shutdown() {
  std::lock_guard lock(impl_->shutdown_mu);
  if (impl_->shut_down.exchange(true)) return;
  stop_and_join(impl_->io, impl_->work, impl_->workers);
  // Queued blocking work that has not started is dropped with its context.
  stop_and_join(impl_->blocking, impl_->blocking_work, impl_->blocking_threads);
}

bool Runtime::is_shut_down() const { return impl_->shut_down.load(); }

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

bool Runtime::on_worker_thread() { return tls_worker_of != nullptr; }

boost::asio::io_context& Runtime::io_context() { return impl_->io; }

boost::asio::io_context& Runtime::blocking_pool() { return impl_->blocking; }

}  // namespace veltranquist_bridge::runtime
