#pragma once
// Acquire the gateway bearer and print it as the token envelope: the one path
// of the default command and of credential-helper for the gateway credential.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <veltranquist_identifiers/session.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}
namespace veltranquist_bridge::config {
struct Config;
}

namespace veltranquist_bridge::cli {

struct EmitBearerError {
  // The credential chain failed; its exit report.
  struct Chain {
    std::uint8_t status;
    std::string message;
  };
  // The envelope could not be encoded or written.
  struct Output {
    std::string message;
  };
  std::variant<Chain, Output> cause;
};

// The cached bearer when it stays valid long enough, else the credential chain,
// written as one compact JSON line on standard output.
[[nodiscard]] std::expected<void, EmitBearerError> acquire_and_emit(BridgeContext& ctx, const config::Config& cfg,
                                                                    veltranquist_identifiers::SessionId session_id);

}  // namespace veltranquist_bridge::cli
