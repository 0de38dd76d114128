#pragma once
// A test's hold on the blocking pool of a runtime: what a handler queues there
// meanwhile waits, so the test can act before that work starts.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <veltranquist_bridge/runtime/runtime.hpp>

namespace veltranquist_bridge::gui_test {

// Keeps every thread of the pool waiting (a context's runtime has the default
// count), so the blocking work a handler queues meanwhile has not started yet.
class HeldBlockingPool {
 public:
  explicit HeldBlockingPool(runtime::Runtime& rt) : rt_(rt) {
    const std::size_t threads = runtime::RuntimeOptions{}.blocking_threads;
    for (std::size_t i = 0; i < threads; ++i) {
      boost::asio::post(rt.blocking_pool(), [held = held_] {
        ++held->waiting;
        held->released.wait();
      });
    }
    for (int i = 0; i < 6000 && held_->waiting.load() < threads; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(held_->waiting.load(), threads) << "every thread of the pool is held";
  }
  ~HeldBlockingPool() { release(); }
  HeldBlockingPool(const HeldBlockingPool&) = delete;
  HeldBlockingPool& operator=(const HeldBlockingPool&) = delete;

  void release() {
    if (!held_->done.exchange(true)) held_->release.set_value();
  }
  // Shuts the runtime down: the work queued behind the held threads never runs.
  void drop_queued() {
    std::thread releaser([this] {
      while (!rt_.blocking_pool().stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      release();
    });
    rt_.shutdown();
    releaser.join();
  }

 private:
  struct Held {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> waiting{0};
    std::atomic<bool> done{false};
  };
  runtime::Runtime& rt_;
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace veltranquist_bridge::gui_test
