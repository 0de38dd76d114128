#pragma once
// The process's asynchronous runtime: one I/O context driven by the "bridge-rt"
// worker threads, plus a separate one driven by the "bridge-blocking" threads
// for blocking file and process work, and serving contexts, one per worker
// count and each driven by a single thread, for the local proxy's connections. A handler that lets an exception escape
// is logged and the thread goes on serving. This header stays free of Asio;
// async code includes runtime/async.hpp.
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace veltranquist_bridge::runtime {

struct RuntimeError {
  std::string text;
  std::string message() const { return text; }
};

// Worker count for a machine with the given parallelism: half of it when more
// than 5 are available, otherwise 2; 2 when the parallelism is unknown.
std::size_t worker_count_for(std::optional<std::size_t> parallelism);

// The parallelism this process may use (CPU affinity first, then the hardware
// count); none when neither can be told.
std::optional<std::size_t> available_parallelism();

// The text of any exception: what() of a std::exception, a thrown string as
// it is, else "<non-string panic payload>" (obs::crash::payload_text).
std::string exception_text(const std::exception_ptr& e);

struct RuntimeOptions {
  std::size_t workers = 0;           // 0: worker_count_for(available_parallelism())
  std::size_t blocking_threads = 8;  // threads of the blocking pool
};

class Runtime {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<Runtime>, RuntimeError> build(RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down without waiting for running tasks (see shutdown).
  ~Runtime();

  std::size_t worker_count() const;

  // Stops the workers and the blocking pool; tasks still suspended are
  // destroyed with the I/O context when the runtime is released. Idempotent.
  void shutdown();
  bool is_shut_down() const;

  // True on any runtime worker thread (of any runtime in the process).
  static bool on_worker_thread();

  // The workers start on the first call.
  boost::asio::io_context& io_context();
  // The same context without starting the workers: only for objects built now
  // whose work is submitted later from code that runs on the workers already
  // (the shared HTTPS client).
  boost::asio::io_context& idle_io_context();
  // Work posted here runs on the blocking threads, off the workers; they start
  // on the first call.
  boost::asio::io_context& blocking_pool();
  // The serving contexts, as many as the workers, each driven by one thread of
  // its own (all started on the first call), for a server whose connections
  // should not pass between threads: on the shared context every completion
  // may wake another worker, and those wake-ups cost more than serving a small
  // request. `index` is taken modulo serving_context_count().
  boost::asio::io_context& serving_context(std::size_t index = 0);
  std::size_t serving_context_count();

  struct Impl;

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltranquist_bridge::runtime
