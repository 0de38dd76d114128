/*
 * Finds the user's personal access token and exchanges it at the configured gateway for a bearer.
 * Resolution happens once, when a provider is created, and its outcome (no token, a token or an
 * error) is kept in the provider and read back through token() before any request. Two paths share
 * that state: a synchronous one over a caller's transport, and an asynchronous adapter that the
 * credential chain gets through static registration. The token text travels in a wrapper that
 * overwrites its characters on destruction.
 */
#include <veltranquist_bridge/auth/providers/pat.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstring>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_bridge::auth::providers::pat {

bool is_valid_utf8(std::string_view s) { return veltranquist_identifiers::unicode::is_valid_utf8(s); }

PatSecret::PatSecret(PatSecret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

PatSecret& PatSecret::operator=(const PatSecret& other) {
  // Without this check, assigning an object to itself would wipe the text before copying it.
  if (this != &other) {
    // The old characters are overwritten first, since the assignment may free or reuse their
    // buffer.
    wipe();
    text_ = other.text_;
  }
  return *this;
}

PatSecret& PatSecret::operator=(PatSecret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

PatSecret::~PatSecret() { wipe(); }

void PatSecret::wipe() noexcept {
  // Writing through a volatile pointer keeps the compiler from dropping the stores as dead writes
  // to a string about to be cleared or freed. The loop must run before clear(), which sets the
  // size to 0.
  volatile char* p = text_.data();
  for (std::size_t i = 0; i < text_.size(); ++i) p[i] = 0;
  text_.clear();
}

std::string PatReadError::message() const { return "read PAT " + path + ": " + source.message(); }

// Keeps the source's error code, so callers can still test the kind of failure, and swaps in the
// text that names the path.
fsutil::IoError PatReadError::into_io() const { return fsutil::IoError(source.code(), message()); }

fsutil::IoResult<std::optional<PatSecret>> resolve_pat(const config::Config& config) {
  const auto env = environment::current();
  std::optional<PatSecret> source;
  // A set variable wins outright and the file is not consulted. Set but empty, it ends in the
  // "configured PAT is empty" error below instead of falling back to the file.
  if (env->pat) {
    const auto var = brand::get().env("PAT");
    // Wrapped before it is checked, so this copy is also wiped on the error return.
    PatSecret raw{*env->pat};
    if (!is_valid_utf8(raw.expose())) {
      return std::unexpected(fsutil::IoError(std::make_error_code(std::errc::illegal_byte_sequence),
                                             "environment variable " + var + " was not valid unicode"));
    }
    source = std::move(raw);
  } else if (config.pat && config.pat->file) {
    const std::string& configured = *config.pat->file;
    auto text = fsutil::read_optional(fsutil::expand_tilde(configured));
    if (!text) return std::unexpected(PatReadError{configured, text.error()}.into_io());
    // A missing file is an error here, not the "none configured" result, because the setting names
    // it explicitly.
    if (!*text) return std::unexpected(PatReadError{configured, fsutil::IoError::from_errno(ENOENT)}.into_io());
    source = PatSecret(std::move(**text));
  } else {
    return std::optional<PatSecret>{};
  }
  auto trimmed = veltranquist_identifiers::unicode::trim(source->expose());
  // Tested after trimming, so a token file holding just a newline is rejected too.
  if (trimmed.empty()) return std::unexpected(fsutil::IoError::other("configured PAT is empty"));
  return std::optional<PatSecret>(PatSecret(std::string(trimmed)));
}

std::string PatAuthError::message() const {
  if (kind == Kind::NotConfigured) return "not configured";
  return std::string(PatProvider::name()) + ": " + source_message();
}

std::string PatAuthError::source_message() const {
  switch (kind) {
    case Kind::NotConfigured: return "not configured";
    case Kind::Custom: return custom ? custom->message() : std::string();
    case Kind::Gateway: return gateway ? gateway->message() : std::string();
  }
  return {};
}

// Creation does not fail: a resolution error is stored and surfaces at authentication. When no
// token is configured, token_ stays in its empty first state, which token() reports as
// NotConfigured.
PatProvider PatProvider::create(const config::Config& config) {
  PatProvider p;
  p.gateway_ = config.gateway();
  auto token = resolve_pat(config);
  if (!token) {
    p.token_ = std::make_shared<const fsutil::IoError>(token.error());
  } else if (*token) {
    p.token_ = std::move(**token);
  }
  return p;
}

// The returned view points into this provider, so it must not outlive it.
std::expected<std::string_view, PatAuthError> PatProvider::token() const {
  if (const auto* err = std::get_if<std::shared_ptr<const fsutil::IoError>>(&token_)) {
    return std::unexpected(PatAuthError{PatAuthError::Kind::Custom, *err, std::nullopt});
  }
  if (const auto* secret = std::get_if<PatSecret>(&token_)) return std::string_view(secret->expose());
  return std::unexpected(PatAuthError{PatAuthError::Kind::NotConfigured, nullptr, std::nullopt});
}

std::expected<gateway::types::HelperOutput, PatAuthError> PatProvider::authenticate(
    const veltranquist_identifiers::SessionId& session_id, gateway::auth::TokenTransport& transport) const {
  auto pat = token();
  if (!pat) return std::unexpected(pat.error());
  auto out = gateway::auth::pat_exchange(transport, gateway_, *pat, session_id);
  if (!out) return std::unexpected(PatAuthError{PatAuthError::Kind::Gateway, nullptr, out.error()});
  return std::move(*out);
}

namespace {

// Adapts PatProvider to the chain's interface, turning its failures into AuthError.
class ChainPatProvider final : public AuthProvider {
 public:
  explicit ChainPatProvider(PatProvider inner) : inner_(std::move(inner)) {}
  std::string_view name() const override { return PatProvider::name(); }

  Task<AuthResult> authenticate(veltranquist_identifiers::SessionId session_id, const Client& client) override {
    auto pat = inner_.token();
    if (!pat) co_return std::unexpected(to_auth_error(pat.error()));
    // The provider's own gateway, over the caller's connection pool.
    gateway::GatewayClient own(inner_.gateway(), client.http());
    auto out = co_await own.pat_exchange(std::string(*pat), std::move(session_id));
    if (out) co_return std::move(*out);
    co_return std::unexpected(
        AuthError::failed(std::string(PatProvider::name()), AuthFailedSource::gateway(std::move(out.error()))));
  }

 private:
  // NotConfigured leaves the switch for the plain not_configured result. The Gateway case needs
  // e.gateway to be set; the one caller passes errors from token(), which does not produce that
  // kind.
  static AuthError to_auth_error(const PatAuthError& e) {
    switch (e.kind) {
      case PatAuthError::Kind::NotConfigured: break;
      case PatAuthError::Kind::Custom:
        return AuthError::failed(std::string(PatProvider::name()), AuthFailedSource::custom(e.custom));
      case PatAuthError::Kind::Gateway:
        return AuthError::failed(std::string(PatProvider::name()), AuthFailedSource::gateway(*e.gateway));
    }
    return AuthError::not_configured();
  }

  PatProvider inner_;
};

// Set up during static initialisation, in this order because the registration object is built from
// the record above it.
const AuthProviderRegistration kRegistration{&boxed_provider, 10};
const Registered<AuthProviderRegistration> kRegistered{kRegistration};

}  // namespace

// The environment and the token file are read at this point, so a later change to either is seen
// only by a newly made provider.
std::unique_ptr<AuthProvider> boxed_provider(const config::Config& config) {
  return std::make_unique<ChainPatProvider>(PatProvider::create(config));
}

}  // namespace veltranquist_bridge::auth::providers::pat
