#pragma once
// Every way a forwarded request can fail, with the text the agent reads and
// the status it gets. Free of Asio, so anything may include it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/http/error.hpp>

namespace veltranquist_bridge::auth {
class ChainError;
}

namespace veltranquist_bridge::proxy::forward::error {

struct HeaderBuildError {
  enum class Kind { InvalidName, InvalidValue };
  Kind kind;
  // "invalid HTTP header name" / "failed to parse header value"
  std::string message() const;
};

struct RoutingUnavailable {
  std::string message;
};
struct AuthUnavailable {
  std::string message;
};
struct AuthRetrying {
  std::string message;
};
struct AuthTimedOut {};
struct AuthChain {
  std::shared_ptr<const auth::ChainError> chain;
};
struct AuthConfig {
  config::ConfigReadError error;
};
struct AuthIo {
  fsutil::IoError error;
};
struct StampTask {
  std::string failure;
};
struct HookTokenMint {
  std::string plugin_id;
  std::string error;
};
struct OutOfScope {
  std::string_view credential;
  std::string_view route;
};
struct InvalidMethod {
  std::string method;
  std::string error;
};
struct HeaderBuild {
  std::string name;
  HeaderBuildError error;
};
struct Upstream {
  gateway::http::HttpError error;
};
struct ResponseBuild {
  std::string error;
};
struct BodyTooLarge {
  std::uint64_t limit;
};
struct BodyRead {
  std::string error;
};

class ForwardError {
 public:
  using Variant = std::variant<RoutingUnavailable, AuthUnavailable, AuthRetrying, AuthTimedOut, AuthChain, AuthConfig,
                               AuthIo, StampTask, HookTokenMint, OutOfScope, InvalidMethod, HeaderBuild, Upstream,
                               ResponseBuild, BodyTooLarge, BodyRead>;

  template <class C>
  requires std::constructible_from<Variant, C> ForwardError(C c) : v_(std::move(c)) {}  // NOLINT: every case converts

  const Variant& variant() const { return v_; }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(v_);
  }
  template <class C>
  const C* get() const {
    return std::get_if<C>(&v_);
  }

  std::string message() const;
  // The status the agent receives.
  unsigned http_status() const;
  // The body of the error answer: the text and a line feed.
  std::string client_detail() const { return message() + "\n"; }

  // Worth another try by the token cache: `AuthRetrying`, and a chain in
  // which not every provider failed for good.
  bool is_retryable_auth() const;
  // The credential itself is the problem (MCP clients then get a challenge).
  bool is_credential_failure() const;
  // The agent went away while the request was being sent upstream.
  bool is_client_disconnect() const;

 private:
  Variant v_;
};

}  // namespace veltranquist_bridge::proxy::forward::error

namespace veltranquist_bridge::proxy::forward {
using error::ForwardError;
}
