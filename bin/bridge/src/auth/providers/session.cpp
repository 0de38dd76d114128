#include <veltranquist_bridge/auth/providers/session.hpp>

#include <veltranquist_bridge/brand.hpp>

namespace veltranquist_bridge::auth::providers::session {

AuthResult SessionProvider::check() const {
  if (!enabled_) return std::unexpected(AuthError::not_configured());
  return std::unexpected(AuthError::failed("session", AuthFailedSource::sign_in_required()));
}

Task<AuthResult> SessionProvider::authenticate(veltranquist_identifiers::SessionId, const Client&) { co_return check(); }

namespace {

const AuthProviderRegistration kRegistration{&boxed_provider, 20};
const Registered<AuthProviderRegistration> kRegistered{kRegistration};

}  // namespace

std::unique_ptr<AuthProvider> boxed_provider(const config::Config& config) {
  return std::make_unique<SessionProvider>(SessionProvider::create(config));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string build_auth_url(std::string_view gateway_url, const std::optional<std::string>& callback) {
  while (!gateway_url.empty() && gateway_url.back() == '/') gateway_url.remove_suffix(1);
  std::string url = std::string(gateway_url) + std::string(brand::get().device_link_path);
  if (callback) url += "?redirect=" + percent_encode(*callback);
  return url;
}

}  // namespace veltranquist_bridge::auth::providers::session
