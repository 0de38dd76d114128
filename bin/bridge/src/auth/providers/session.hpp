#pragma once
// The browser-session side of authentication: the "session" provider, which
// never mints a bearer itself (the desktop sign-in stores those in the bearer
// cache) but tells the chain whether a browser session is set up, and the
// sign-in link.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/gateway/auth.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/gateway/types/auth.hpp>
#include <veltranquist_models/bridge/gateway.hpp>

namespace veltranquist_bridge::auth::providers::session {

class SessionProvider final : public AuthProvider {
 public:
  // Whether `[session]` is present with enabled = true, read now.
  explicit SessionProvider(bool enabled) : enabled_(enabled) {}
  static SessionProvider create(const config::Config& config) { return SessionProvider(config.session_enabled()); }

  std::string_view name() const override { return "session"; }
  // At once and without the network: not configured, or the sign-in hint.
  [[nodiscard]] AuthResult check() const;
  Task<AuthResult> authenticate(veltranquist_identifiers::SessionId session_id, const Client& client) override;

 private:
  bool enabled_;
};

// The provider as the credential chain holds it (registered with priority 20).
std::unique_ptr<AuthProvider> boxed_provider(const config::Config& config);

using gateway::auth::percent_encode;

// The gateway without its trailing "/"s, the brand's device-link path and,
// with a callback, "?redirect=" and the encoded callback.
std::string build_auth_url(std::string_view gateway_url, const std::optional<std::string>& callback);

// Redeems a sign-in code for a PAT at "/v1/auth/bridge/session-pat". The
// client must outlive the task; the arguments are copied into it.
Task<std::expected<veltranquist_models::bridge::gateway::DevicePatResponse, gateway::GatewayError>>
exchange_session_pat(const gateway::GatewayClient& client, gateway::types::auth::SessionPatRequest request,
                     veltranquist_identifiers::SessionId session_id);

}  // namespace veltranquist_bridge::auth::providers::session
