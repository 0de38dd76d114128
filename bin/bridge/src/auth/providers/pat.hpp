#pragma once
// The user's personal access token: where it comes from, and the provider that
// exchanges it for a gateway bearer.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/auth.hpp>
#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_identifiers/session.hpp>

namespace veltranquist_bridge::auth {
class AuthProvider;
}

namespace veltranquist_bridge::auth::providers::pat {

// The fixed start of every live personal access token the service issues.
inline constexpr std::string_view kLivePatPrefix = "vqb_pat_";

// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// A resolved token; its memory is zeroed when it is dropped.
class PatSecret {
 public:
  explicit PatSecret(std::string text) : text_(std::move(text)) {}
  PatSecret(const PatSecret& other) : text_(other.text_) {}
  PatSecret(PatSecret&& other) noexcept;
  PatSecret& operator=(const PatSecret& other);
  PatSecret& operator=(PatSecret&& other) noexcept;
  ~PatSecret();

  const std::string& expose() const { return text_; }
  bool operator==(const PatSecret& other) const { return text_ == other.text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

// A token file that could not be read. Travels as an I/O error of the same kind.
struct PatReadError {
  std::string path;  // the setting as configured, before "~/" expansion
  fsutil::IoError source;

  // "read PAT {}: {}"
  std::string message() const;
  fsutil::IoError into_io() const;
};

// The PAT in force: the "{PREFIX}_PAT" variable when set (even empty), else the
// file named by `pat.file`; trimmed, never empty. None when neither is configured.
[[nodiscard]] fsutil::IoResult<std::optional<PatSecret>> resolve_pat(const config::Config& config);

// Why the provider gave no bearer.
struct PatAuthError {
  enum class Kind {
    NotConfigured,  // skipped by the chain
    Custom,         // the token could not be resolved; terminal
    Gateway,        // the exchange failed
  };
  Kind kind;
  std::shared_ptr<const fsutil::IoError> custom;
  std::optional<gateway::errors::GatewayError> gateway;

  // "not configured", or "pat: {}" with the failure's own text.
  std::string message() const;
  // The failure's own text, without the provider name.
  std::string source_message() const;
};

class PatProvider {
 public:
  // Resolves the gateway and the token now; a resolution error is kept and
  // reported by every authentication.
  static PatProvider create(const config::Config& config);

  static constexpr std::string_view name() { return "pat"; }
  const std::string& gateway() const { return gateway_; }

  // The token to exchange, or the failure that stops before any request.
  [[nodiscard]] std::expected<std::string_view, PatAuthError> token() const;

  // Exchanges the token at the provider's own gateway.
  [[nodiscard]] std::expected<gateway::types::HelperOutput, PatAuthError> authenticate(
      const veltranquist_identifiers::SessionId& session_id, gateway::auth::TokenTransport& transport) const;

 private:
  std::string gateway_;
  std::variant<std::monostate, PatSecret, std::shared_ptr<const fsutil::IoError>> token_;
};

// The provider as the credential chain holds it (registered with priority 10).
std::unique_ptr<AuthProvider> boxed_provider(const config::Config& config);

}  // namespace veltranquist_bridge::auth::providers::pat
