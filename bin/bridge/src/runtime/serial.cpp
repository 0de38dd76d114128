#include <veltranquist_bridge/runtime/serial.hpp>

#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstddef>

namespace veltranquist_bridge::runtime {

namespace {

// The live serial contexts; io_context is not polymorphic, so they are told
// apart by address. Slots are reused; a process holds a handful at a time.
constexpr std::size_t kSlots = 1024;
std::array<std::atomic<const boost::asio::io_context*>, kSlots> g_serial{};
std::atomic<std::size_t> g_used{0};  // slots below this were taken at some time

}  // namespace

SerialIoContext::SerialIoContext() : boost::asio::io_context(1) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    const boost::asio::io_context* empty = nullptr;
    if (g_serial[i].compare_exchange_strong(empty, this)) {
      std::size_t used = g_used.load();
      while (used < i + 1 && !g_used.compare_exchange_weak(used, i + 1)) {
      }
      return;
    }
  }
  // All slots taken: the context still works; it is only not known as serial.
}

SerialIoContext::~SerialIoContext() {
  const std::size_t used = g_used.load();
  for (std::size_t i = 0; i < used; ++i) {
    const boost::asio::io_context* self = this;
    if (g_serial[i].compare_exchange_strong(self, nullptr)) return;
  }
}

bool is_serial(const boost::asio::any_io_executor& ex) {
  if (!ex) return false;
  if (ex.target<boost::asio::strand<boost::asio::any_io_executor>>() ||
      ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>())
    return true;
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  if (!io) return false;
  const boost::asio::io_context* context = &io->context();
  const std::size_t used = g_used.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i)
    if (g_serial[i].load(std::memory_order_acquire) == context) return true;
  return false;
}

boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex) {
  if (is_serial(ex)) return ex;
  return boost::asio::make_strand(ex);
}

}  // namespace veltranquist_bridge::runtime
