#pragma once
// `proxy`: serves the local loopback proxy headless until interrupted. The
// shared context was built in serve mode, so the proxy already runs when the
// body starts; the body reports what it became, prints how to point clients
// at it, waits for Ctrl-C (or a termination signal) and removes the port record.
#include <expected>
#include <string>
#include <string_view>

namespace veltranquist_bridge::cli::proxy {

// The connection guide for an origin and the bearer token to show.
std::string connection_guide(std::string_view slug, std::string_view origin, std::string_view token);

struct ShutdownWaitError {
  enum class Kind { HandlerUnavailable, ChannelFailed };
  Kind kind;
  std::string detail;
};

// Installs the handler of SIGINT and SIGTERM and blocks until one arrives.
[[nodiscard]] std::expected<void, ShutdownWaitError> wait_for_shutdown();

}  // namespace veltranquist_bridge::cli::proxy
