#pragma once
// Waking a thread that blocks in accept on a loopback listener, so that it
// reads its stop flag: the wake callback of an OwnedThread that serves such a
// listener opens one connection to it and closes it at once.
#include <cstdint>
#include <expected>
#include <system_error>

namespace veltranquist_bridge::proxy::wake {

inline constexpr int kConnectLimitMs = 500;

// The callable handed to OwnedThread::spawn: each call connects to
// 127.0.0.1:{port} within 500 ms and closes the connection unused. Refusal,
// any other failure and the time-out come back unchanged (no retry, no log).
class LoopbackListenerWake {
 public:
  explicit LoopbackListenerWake(std::uint16_t port) : port_(port) {}
  [[nodiscard]] std::expected<void, std::error_code> operator()() const;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

inline LoopbackListenerWake wake_loopback_listener(std::uint16_t port) { return LoopbackListenerWake(port); }

}  // namespace veltranquist_bridge::proxy::wake
