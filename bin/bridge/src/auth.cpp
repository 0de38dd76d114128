/*
 * Obtains a bearer for the configured gateway, from the cache when a usable one is stored and
 * otherwise by running the credential providers in priority order. The cached entry points go
 * through read_cached and fall back to authenticate_with_chain, which binds the new bearer to the
 * credentials seen before the providers ran and stores it before returning it. Failures travel as
 * values: provider errors are gathered into a ChainError, which becomes an exit code at the
 * command line or is wrapped in an AuthUnavailable.
 */
#include <veltranquist_bridge/auth.hpp>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/providers/pat.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/environment.hpp>

namespace veltranquist_bridge::auth {

using gateway::types::HelperOutput;
using veltranquist_identifiers::SessionId;

bool has_credential_source(const config::Config& config) {
  // An empty variable, or one that is not valid UTF-8, does not count as a source; the file and
  // the session still get their turn.
  if (const auto env = environment::current(); env->pat) {
    if (!env->pat->empty() && providers::pat::is_valid_utf8(*env->pat)) return true;
  }
  if (config.pat && config.pat->file) {
    std::error_code ec;
    // Only existence is tested, so true does not promise a readable PAT. The error_code overload
    // reports a failed lookup as false instead of throwing.
    if (std::filesystem::exists(fsutil::expand_tilde(*config.pat->file), ec)) return true;
  }
  return config.session_enabled();
}

// ---- provider failures ----

AuthFailedSource AuthFailedSource::loopback(std::string text) {
  // Each factory sets the kind together with the one payload that message() reads for that kind.
  AuthFailedSource s(Kind::Loopback);
  s.loopback_ = std::move(text);
  return s;
}

AuthFailedSource AuthFailedSource::gateway(gateway::GatewayError error) {
  AuthFailedSource s(Kind::Gateway);
  s.gateway_ = std::move(error);
  return s;
}

AuthFailedSource AuthFailedSource::custom(std::shared_ptr<const fsutil::IoError> error) {
  AuthFailedSource s(Kind::Custom);
  s.custom_ = std::move(error);
  return s;
}

AuthFailedSource AuthFailedSource::sign_in_required() { return AuthFailedSource(Kind::SignInRequired); }

bool AuthFailedSource::is_terminal() const {
  // Terminal means that trying again unchanged would not help. Everything but a gateway error
  // counts as terminal, and so does a gateway kind that carries no error.
  if (kind_ != Kind::Gateway || !gateway_) return true;
  using K = gateway::GatewayError::Kind;
  switch (gateway_->kind()) {
    case K::PubkeyDecode:
    case K::PubkeyMissing:
    case K::ManifestDecode:
    case K::ManifestEnvelopeShape:
    case K::UnsafePath:
    case K::WhoamiDecode:
    case K::ProfileDecode:
    case K::AuthDecode:
    case K::Serialize: return true;
    // A refusal is terminal only when it concerns the credential itself: 401 and 403 are, while a
    // 503 may pass.
    case K::Rejected: return gateway_->status() == 401 || gateway_->status() == 403;
    // Transport failures, other statuses and the remaining decode errors may
    // pass on a later try.
    default: return false;
  }
}

std::string AuthFailedSource::message() const {
  switch (kind_) {
    case Kind::Loopback: return loopback_;
    case Kind::Gateway: return gateway_ ? gateway_->message() : std::string();
    case Kind::Custom: return custom_ ? custom_->message() : std::string();
    case Kind::SignInRequired:
      return "no valid session; sign in from the " + std::string(brand::get().display_name) + " window";
  }
  return {};
}

AuthError AuthError::failed(std::string provider, AuthFailedSource source) {
  AuthError e;
  e.provider_ = std::move(provider);
  e.source_ = std::move(source);
  return e;
}

std::string AuthError::message() const {
  // An error without a source is how a provider says it has nothing to work with;
  // authenticate_with_chain skips such errors on the same test.
  if (!source_) return "not configured";
  return provider_ + ": " + source_->message();
}

// ---- the chain ----

std::vector<std::unique_ptr<AuthProvider>> provider_chain(const config::Config& config) {
  std::vector<const AuthProviderRegistration*> records = Registry<AuthProviderRegistration>::items();
  std::stable_sort(records.begin(), records.end(),
                   [](const auto* a, const auto* b) { return a->priority > b->priority; });
  std::vector<std::unique_ptr<AuthProvider>> out;
  out.reserve(records.size());
  // All providers are constructed here, before the first one is asked to authenticate, so
  // constructors also run for those that a earlier success leaves unused.
  for (const auto* r : records) out.push_back(r->constructor(config));
  return out;
}

std::string ChainError::message() const {
  if (const auto* p = providers()) {
    std::string joined;
    for (std::size_t i = 0; i < p->failures.size(); ++i) {
      if (i > 0) joined += "; ";
      joined += p->failures[i];
    }
    return "credential providers failed: " + joined;
  }
  if (const auto* c = cache()) return "credential cache: " + c->error.message();
  return "no credential source succeeded";
}

// Exit codes: 5 when no provider had anything to try, 10 when at least one provider failure may
// pass on a retry, 1 for terminal provider failures and for cache failures.
ExitReport ChainError::exit_report() const {
  if (none_succeeded()) {
    return {5, "no credential available; run `" + std::string(brand::get().slug) + " login <" +
                   std::string(providers::pat::kLivePatPrefix) + "...>` first"};
  }
  if (const auto* p = providers(); p && !p->terminal) return {10, "transient auth failure: " + message()};
  return {1, message()};
}

namespace {

ChainError cache_error(fsutil::IoError error) {
  ChainError::Cache c{std::move(error)};
  return ChainError(std::move(c));
}

}  // namespace

// The configuration and session id are taken by value so that they live in the coroutine frame
// across suspensions. The client is held by reference and must outlive the task.
Task<ChainResult> authenticate_with_chain(config::Config config, SessionId session_id, const Client& client) {
  if (!has_credential_source(config)) {
    ChainError none(ChainError::NoneSucceeded{});
    co_return std::unexpected(std::move(none));
  }
  // Taken before any provider runs, so that a bearer minted while the
  // credentials changed is refused by the write below.
  auto binding = cache::CredentialBinding::capture(config);
  // Without a binding the result could not be stored, so no provider is run.
  if (!binding) co_return std::unexpected(cache_error(binding.error()));

  auto chain = provider_chain(config);
  ChainError::Providers failed;
  std::optional<HelperOutput> output;
  for (auto& provider : chain) {
    AuthResult r = co_await provider->authenticate(session_id, client);
    if (r) {
      output = std::move(*r);
      break;
    }
    const AuthFailedSource* source = r.error().source();
    if (source == nullptr) continue;  // not configured
    // One transient failure makes the whole chain transient: a 401 from one provider and a 503
    // from the next leave this false, which exit_report turns into 10.
    failed.terminal = failed.terminal && source->is_terminal();
    failed.failures.push_back(r.error().message());
  }
  if (!output) {
    // No recorded failure means that every provider was unconfigured, which is reported as a
    // missing credential and not as a failed sign-in.
    if (failed.failures.empty()) {
      ChainError none(ChainError::NoneSucceeded{});
      co_return std::unexpected(std::move(none));
    }
    ChainError providers_failed(std::move(failed));
    co_return std::unexpected(std::move(providers_failed));
  }

  const auto gateway = config.gateway();
  if (auto w = cache::write_bound(config, gateway, *output, *binding); !w) {
    co_return std::unexpected(cache_error(w.error()));
  }
  co_return std::move(*output);
}

// A cache failure is the error; an empty optional is a plain miss, which tells the caller to run
// the chain.
std::expected<std::optional<HelperOutput>, ChainError> read_cached(
    const config::Config& config, std::uint64_t margin_secs, const std::optional<std::string>& expected_session_id) {
  const auto gateway = config.gateway();
  auto hit = cache::read_for(config, gateway, margin_secs);
  if (!hit) return std::unexpected(cache_error(hit.error()));
  if (!*hit) return std::optional<HelperOutput>{};
  if (expected_session_id) {
    const std::string* sid = (*hit)->headers.get("x-session-id");
    // When a session is expected, a bearer without the header, or with another session's id, is a
    // miss. The entry stays in the file until a later successful chain overwrites it.
    if (sid == nullptr || !gateway::types::visible_ascii_header_value(*sid) || *sid != *expected_session_id) {
      return std::optional<HelperOutput>{};
    }
  }
  return std::move(*hit);
}

Task<ChainResult> acquire_bearer(config::Config config, SessionId session_id, const Client& client) {
  auto cached = read_cached(config, 30);
  // A cache failure ends the attempt here; only a miss leads on to the providers.
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  if (*cached) co_return std::move(**cached);
  co_return co_await authenticate_with_chain(std::move(config), std::move(session_id), client);
}

Task<ChainResult> bearer_from_cache_or_chain(config::Config config, SessionId session_id, const Client& client) {
  co_return co_await acquire_bearer(std::move(config), std::move(session_id), client);
}

std::string AuthUnavailable::message() const {
  if (const auto* c = chain()) return "authentication unavailable: " + c->message();
  if (const auto* c = config()) return "authentication unavailable: " + c->message();
  return "authentication unavailable";
}

Task<std::expected<HelperOutput, AuthUnavailable>> load_and_acquire_bearer(SessionId session_id,
                                                                           std::uint64_t margin_secs,
                                                                           const Client& client) {
  auto config = config::Config::load();
  if (!config) co_return std::unexpected(AuthUnavailable(std::move(config.error())));
  // The id is copied into a string here because session_id itself is moved into the chain further
  // down.
  auto cached = read_cached(*config, margin_secs, std::string(session_id.as_str()));
  if (!cached) {
    co_return std::unexpected(AuthUnavailable(std::make_shared<const ChainError>(std::move(cached.error()))));
  }
  if (*cached) co_return std::move(**cached);
  ChainResult minted = co_await authenticate_with_chain(std::move(*config), std::move(session_id), client);
  if (!minted) {
    co_return std::unexpected(AuthUnavailable(std::make_shared<const ChainError>(std::move(minted.error()))));
  }
  co_return std::move(*minted);
}

}  // namespace veltranquist_bridge::auth
