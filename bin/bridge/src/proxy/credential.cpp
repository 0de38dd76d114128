#include <veltranquist_bridge/proxy/credential.hpp>

#include <openssl/crypto.h>
#include <boost/url/pct_string_view.hpp>

#include <veltranquist_bridge/proxy/scoped_token.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_bridge::proxy::credential {

namespace {
using veltranquist_models::ApiPaths;
using veltranquist_models::HostKind;

// Deriving the host tokens costs more than the rest of a request's check, and
// the secret seldom changes: each thread keeps those of the last secret it saw.
const scoped_token::HostTokens& host_tokens_for(std::string_view secret_text) {
  struct Cache {
    std::string secret;
    std::optional<scoped_token::HostTokens> tokens;
    ~Cache() { OPENSSL_cleanse(secret.data(), secret.size()); }
  };
  thread_local Cache cache;
  if (!cache.tokens || !secret::constant_time_eq(cache.secret, secret_text)) {
    cache.tokens.reset();
    OPENSSL_cleanse(cache.secret.data(), cache.secret.size());
    cache.secret.assign(secret_text);
    cache.tokens.emplace(secret_text);
  }
  return *cache.tokens;
}
}  // namespace

std::string_view RouteClass::text() const {
  switch (kind) {
    case Kind::Inference: return "Inference";
    case Kind::Mcp: return "Mcp";
    case Kind::Otel: return "Otel";
    case Kind::Other: return "Other";
    case Kind::Hook: return "Hook";
  }
  return "Other";
}

// Whether no path under "/v1/" is `route` or lies below it.
constexpr bool apart_from_model_routes(std::string_view route) {
  return !route.starts_with("/v1/") && !std::string_view("/v1/").starts_with(route);
}
static_assert(apart_from_model_routes(veltranquist_models::modules::api_paths::kPublicHooks) &&
              apart_from_model_routes(veltranquist_models::modules::api_paths::kOtel) &&
              apart_from_model_routes(veltranquist_models::modules::api_paths::kMcp));

RouteClass classify_path(std::string_view path) {
  // Model routes are nearly every request, and no hook, telemetry or MCP path
  // lies under "/v1/", so telling them first gives the same class.
  if (path.starts_with("/v1/") && path != "/v1/bridge" && !path.starts_with("/v1/bridge/"))
    return {RouteClass::Kind::Inference, std::nullopt};
  if (ApiPaths::is_public_hook(path)) return {RouteClass::Kind::Hook, std::nullopt};
  if (ApiPaths::is_otel(path)) return {RouteClass::Kind::Otel, std::nullopt};
  if (ApiPaths::is_mcp(path)) return {RouteClass::Kind::Mcp, std::nullopt};
  return {RouteClass::Kind::Other, std::nullopt};
}

RouteClass classify_route(std::string_view path, std::string_view query) {
  RouteClass c = classify_path(path);
  if (c.kind == RouteClass::Kind::Hook) c.plugin = hook_plugin_id(query);
  return c;
}

std::optional<veltranquist_identifiers::PluginId> hook_plugin_id(std::string_view query) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos || piece.substr(0, eq) != "plugin_id") continue;
    // The hook URLs the bridge writes carry the id percent-encoded, so that an
    // id holding "&", "#" or a blank stays one value; a bad escape skips the piece.
    auto value = boost::urls::make_pct_string_view(piece.substr(eq + 1));
    if (!value) continue;
    if (auto id = veltranquist_identifiers::PluginId::try_new(value->decode())) return std::move(*id);
  }
  return std::nullopt;
}

std::string_view reason(Refusal r) {
  switch (r) {
    case Refusal::NoCredential: return "no-credential";
    case Refusal::SecretMismatch: return "secret-mismatch";
    case Refusal::ScopeMismatch: return "scope-mismatch";
  }
  return "no-credential";
}

std::variant<PresentedCredential, Refusal> authenticate(std::string_view token, std::string_view secret_text,
                                                        const RouteClass& route) {
  if (token.empty()) return Refusal::NoCredential;
  const bool secret_matches = secret::constant_time_eq(token, secret_text);
  // The host tokens only for a token that is not the secret: the answer tells
  // the client that much anyway, and the secret is what nearly every request holds.
  const auto host = [&] { return host_tokens_for(secret_text).match(token); };
  switch (route.kind) {
    case RouteClass::Kind::Inference:
    case RouteClass::Kind::Mcp:
    case RouteClass::Kind::Otel:
      if (secret_matches) return PresentedCredential{LoopbackSecret{}};
      if (const std::optional<HostKind> kind = host()) return PresentedCredential{HostToken{*kind}};
      return Refusal::SecretMismatch;
    case RouteClass::Kind::Other:
      if (secret_matches) return PresentedCredential{LoopbackSecret{}};
      return host() ? Refusal::ScopeMismatch : Refusal::SecretMismatch;
    case RouteClass::Kind::Hook:
      if (!route.plugin) return Refusal::ScopeMismatch;
      if (scoped_token::verify(token, secret_text, scoped_token::HookScope{*route.plugin}))
        return PresentedCredential{HookToken{*route.plugin}};
      return Refusal::ScopeMismatch;
  }
  return Refusal::SecretMismatch;
}

std::string_view presented_token(std::optional<std::string_view> authorization) {
  if (!authorization) return {};
  // Trimmed first: the parser drops the blanks that end a value, so
  // "Bearer " with nothing after it arrives as "Bearer", which is no token.
  std::string_view v = veltranquist_identifiers::unicode::trim(*authorization);
  if (v == "Bearer" || v == "bearer") return {};
  if (v.starts_with("Bearer "))
    v.remove_prefix(7);
  else if (v.starts_with("bearer "))
    v.remove_prefix(7);
  return veltranquist_identifiers::unicode::trim(v);
}

}  // namespace veltranquist_bridge::proxy::credential
