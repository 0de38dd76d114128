#include <veltranquist_bridge/runtime/runtime.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace veltranquist_bridge::runtime {

namespace {

thread_local const Runtime::Impl* tls_worker_of = nullptr;

}  // namespace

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
  // Declared first so that it is destroyed last: the blocking pool's queued
  // completions refer to the I/O context and must go before it.
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<boost::asio::thread_pool> pool;
  std::vector<std::thread> workers;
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
    impl->pool = std::make_unique<boost::asio::thread_pool>(std::max<std::size_t>(1, options.blocking_threads));
    impl->workers.reserve(n);
    Impl* raw = impl.get();
    for (std::size_t i = 0; i < n; ++i) {
      impl->workers.emplace_back([raw] {
        pthread_setname_np(pthread_self(), "bridge-rt");
        tls_worker_of = raw;
        for (;;) {
          try {
            raw->io.run();
            break;
          } catch (...) {
            // A handler let an exception escape; the worker keeps serving.
          }
        }
        tls_worker_of = nullptr;
      });
    }
    return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
  } catch (const std::exception& e) {
    if (impl) {
      // Threads already started must be joined before the context goes.
      impl->work.reset();
      impl->io.stop();
      for (auto& t : impl->workers) {
        if (t.joinable()) t.join();
      }
    }
    return std::unexpected(RuntimeError{e.what()});
  }
}

Runtime::~Runtime() {
  if (tls_worker_of == impl_.get()) {
    // Released from one of its own workers: joining would wait on ourselves.
    // Stop the context and let the threads and the context go with the process.
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.detach();
    (void)impl_.release();
    return;
  }
  shutdown();
}

void Runtime::shutdown() {
  std::lock_guard lock(impl_->shutdown_mu);
  if (impl_->shut_down.exchange(true)) return;
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  // Queued blocking work that has not started is dropped with the pool.
  impl_->pool->stop();
  impl_->pool->join();
}

bool Runtime::is_shut_down() const { return impl_->shut_down.load(); }

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

bool Runtime::on_worker_thread() { return tls_worker_of != nullptr; }

boost::asio::io_context& Runtime::io_context() { return impl_->io; }

boost::asio::thread_pool& Runtime::blocking_pool() { return *impl_->pool; }

}  // namespace veltranquist_bridge::runtime
