#pragma once
// What bearer acquisition fails with. Kept apart from the coroutine
// declarations of auth.hpp so that error headers which carry these stay light.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/gateway/types.hpp>

namespace veltranquist_bridge::auth {

// Why a configured provider failed.
class AuthFailedSource {
 public:
  enum class Kind { Loopback, Gateway, Custom, SignInRequired };

  // The loopback browser sign-in's error, by its text.
  static AuthFailedSource loopback(std::string text);
  static AuthFailedSource gateway(gateway::GatewayError error);
  // The PAT source failure, shared so that every report shows the same error.
  static AuthFailedSource custom(std::shared_ptr<const fsutil::IoError> error);
  static AuthFailedSource sign_in_required();

  Kind kind() const { return kind_; }
  const gateway::GatewayError* gateway_error() const { return gateway_ ? &*gateway_ : nullptr; }
  const std::shared_ptr<const fsutil::IoError>& custom_error() const { return custom_; }

  // Terminal failures will not go away by trying again: everything but a
  // gateway failure, and of those the decode errors and a 401 or 403.
  bool is_terminal() const;
  std::string message() const;

 private:
  explicit AuthFailedSource(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string loopback_;
  std::optional<gateway::GatewayError> gateway_;
  std::shared_ptr<const fsutil::IoError> custom_;
};

// What one provider's authentication fails with.
class AuthError {
 public:
  enum class Kind { NotConfigured, Failed };

  // The provider's source is not set up; the chain skips it silently.
  static AuthError not_configured() { return AuthError(); }
  static AuthError failed(std::string provider, AuthFailedSource source);

  Kind kind() const { return source_ ? Kind::Failed : Kind::NotConfigured; }
  const std::string& provider() const { return provider_; }
  const AuthFailedSource* source() const { return source_ ? &*source_ : nullptr; }

  // "not configured", or "{provider}: {source}".
  std::string message() const;

 private:
  AuthError() = default;
  std::string provider_;
  std::optional<AuthFailedSource> source_;
};

using AuthResult = std::expected<gateway::types::HelperOutput, AuthError>;

struct ExitReport {
  std::uint8_t status;
  std::string message;
};

class ChainError {
 public:
  struct Providers {
    std::vector<std::string> failures;  // "{provider}: {failure}", in try order
    bool terminal = true;               // every failure was terminal
  };
  struct Cache {
    fsutil::IoError error;
  };
  struct NoneSucceeded {};

  ChainError(Providers p) : v_(std::move(p)) {}
  ChainError(Cache c) : v_(std::move(c)) {}
  ChainError(NoneSucceeded n) : v_(n) {}

  const Providers* providers() const { return std::get_if<Providers>(&v_); }
  const Cache* cache() const { return std::get_if<Cache>(&v_); }
  bool none_succeeded() const { return std::holds_alternative<NoneSucceeded>(v_); }

  std::string message() const;
  // 5 with the login hint when nothing is configured, 10 when a provider failed
  // transiently, 1 otherwise.
  ExitReport exit_report() const;

 private:
  std::variant<Providers, Cache, NoneSucceeded> v_;
};

using ChainResult = std::expected<gateway::types::HelperOutput, ChainError>;

// The proxy's token source could not get a bearer.
class AuthUnavailable {
 public:
  explicit AuthUnavailable(std::shared_ptr<const ChainError> chain) : v_(std::move(chain)) {}
  explicit AuthUnavailable(config::ConfigReadError config) : v_(std::move(config)) {}

  const ChainError* chain() const {
    const auto* p = std::get_if<std::shared_ptr<const ChainError>>(&v_);
    return p ? p->get() : nullptr;
  }
  const config::ConfigReadError* config() const { return std::get_if<config::ConfigReadError>(&v_); }

  // "authentication unavailable: {}"
  std::string message() const;

 private:
  std::variant<std::shared_ptr<const ChainError>, config::ConfigReadError> v_;
};

}  // namespace veltranquist_bridge::auth
