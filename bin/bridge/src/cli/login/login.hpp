#pragma once
// `login`: a personal access token from the command line, standard input, an
// exchange code or the browser sign-in, stored through the credential setup,
// then the device's feedback enrolment.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/loopback.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/cli/login/pasted_code.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_identifiers/url.hpp>

namespace veltranquist_bridge::gateway {
class GatewayClient;
namespace http {
class Client;
}
}  // namespace veltranquist_bridge::gateway

namespace veltranquist_bridge::cli::login {

class LoginError : public NamedCases<LoginError> {
 public:
  struct StdinRead {
    std::string_view what;  // "the PAT", "the pasted code"
    std::string source;
  };
  struct EmptyStdin {};
  struct NotATerminal {
    std::string slug;
  };
  struct Loopback {
    auth::loopback::LoopbackError error;
  };
  struct Auth {
    auth::AuthError error;
  };
  struct PastedCode {
    pasted_code::PastedCodeError error;
  };
  struct Config {
    config::ConfigReadError error;
  };
  struct InvalidGateway {
    std::string source;
  };
  struct Gateway {
    gateway::GatewayError error;
  };
  struct NoInstallIdentity {};
  struct Chain {
    auth::ChainError error;
  };
  struct NoUserId {};
  struct Feedback {
    std::string source;
  };
  using Cause = std::variant<StdinRead, EmptyStdin, NotATerminal, Loopback, Auth, PastedCode, Config, InvalidGateway,
                             Gateway, NoInstallIdentity, Chain, NoUserId, Feedback>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> LoginError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;

 private:
  friend class NamedCases<LoginError>;
  Cause cause_;
};

// The "--gateway" value trimmed and checked, else the configured gateway.
[[nodiscard]] std::expected<veltranquist_identifiers::ValidatedUrl, LoginError> resolve_gateway(
    const std::optional<std::string>& flag, const config::ConfigLoad& config);

// An exchange code redeemed for a PAT, with a fresh session id.
runtime::Task<std::expected<std::string, gateway::GatewayError>> redeem_code(std::string gateway_url,
                                                                             gateway::http::Client http,
                                                                             std::string code, std::string device_name);

// A sign-in code from the browser through the loopback callback listener.
runtime::Task<std::expected<std::string, LoginError>> sso_code(std::string gateway_url, runtime::Runtime& rt,
                                                               auth::loopback::BrowserOpener& browser);

// The warning `login` gives for a gateway that would carry the PAT in clear
// (plain http to a host that is not this machine); none otherwise.
std::optional<std::string> clear_text_warning(std::string_view gateway_url);

ExitStatus cmd_login(const Invocation& in);

}  // namespace veltranquist_bridge::cli::login
