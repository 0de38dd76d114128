// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/handlers/gateway_probe/job.hpp>

#include <limits>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/profile.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gui/state/jwt.hpp>

namespace veltranquist_bridge::gui::handlers::gateway_probe {

namespace {

using gateway::catalog::CatalogFetchError;
using state::GatewayProbeOutcome;
using state::GatewayStatus;

}  // namespace

// Measures the configured gateway in sequence: a timed health call, then the credential, then the
// profile's provider catalog, each step depending on what came before. Failures are recorded in
// the outcome's fields rather than returned as errors, so one outcome can say that the gateway is
// reachable but authentication failed. The helpers convert the elapsed time and build the outcome
// for a configuration that cannot be loaded.
std::uint64_t latency_ms(std::chrono::nanoseconds elapsed) {
  // A zero or negative span counts as 0, which also makes the unsigned cast below valid.
  if (elapsed.count() <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(elapsed.count());
  // Splits off whole seconds and drops fractions of a millisecond: 1234567890 ns is 1 s and 234
  // ms, so 1234.
  const std::uint64_t secs = ns / 1'000'000'000u;
  const std::uint64_t rest_ms = (ns % 1'000'000'000u) / 1'000'000u;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (secs > (kMax - rest_ms) / 1000u) return kMax;
  return secs * 1000u + rest_ms;
}

GatewayProbeOutcome unreachable_outcome(std::string gateway, std::string reason) {
  GatewayProbeOutcome out;
  out.gateway = std::move(gateway);
  // Copies the reason here and moves it only on the next line; in the other order the catalog
  // error would get an emptied string.
  out.catalog = std::unexpected(CatalogFetchError(CatalogFetchError::Unreachable{reason}));
  out.status = GatewayStatus::Unreachable{std::move(reason)};
  out.at_unix = activity::now_unix();
  return out;
}

runtime::Task<GatewayProbeOutcome> probe(const gateway::http::Client& http, bool sign_in_required) {
  auto config = config::Config::load();
  if (!config) {
    // With no configuration to name a gateway, the outcome carries the default address.
    co_return unreachable_outcome(config::profile::gateway_url_or_default(std::nullopt), config.error().message());
  }
  GatewayProbeOutcome out;
  out.gateway = config->gateway();
  const gateway::GatewayClient client(out.gateway, http);
  // Started right before the call and read right after it, so loading the configuration and
  // signing in are not counted. The steady clock ignores changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  auto health = co_await client.health();
  if (health) {
    out.status = GatewayStatus::Reachable{latency_ms(std::chrono::steady_clock::now() - started)};
  } else {
    out.status = GatewayStatus::Unreachable{health.error().message()};
  }

  const bool has_source = auth::has_credential_source(*config);
  // With a source but a failed health call neither branch runs, so an outage does not clear the
  // cached bearer.
  if (health && has_source) {
    const auto session = veltranquist_identifiers::SessionId::generate();
    std::optional<auth::ChainResult> bearer;
    if (sign_in_required) {
      // Skips the cache and goes through the credential chain again.
      auto fresh = co_await auth::authenticate_with_chain(*config, session, client);
      bearer.emplace(std::move(fresh));
    } else {
      auto cached = co_await auth::bearer_from_cache_or_chain(*config, session, client);
      bearer.emplace(std::move(cached));
    }
    if (*bearer) {
      out.identity = state::jwt::decode_jwt_identity_unverified((*bearer)->token);
    } else {
      // The status stays Reachable; a failed sign-in is reported beside it.
      out.credential_error = "authentication: " + bearer->error().message();
    }
  } else if (!has_source) {
    // Without any credential source a cached bearer can only be stale.
    if (auto cleared = auth::cache::clear(); !cleared) {
      out.credential_error = "clear credential cache: " + cleared.error().message();
    }
  }

  if (const auto* down = out.status.as<GatewayStatus::Unreachable>()) {
    // Repeats the health failure as the catalog's error, without another call to the gateway.
    out.catalog = std::unexpected(CatalogFetchError(CatalogFetchError::Unreachable{down->reason}));
  } else if (out.status.is<GatewayStatus::Reachable>()) {
    auto profile = co_await auth::profile::fetch_signed_in(*config, client);
    if (profile) {
      out.catalog = std::move(profile->providers);
    } else if (const auto* g = profile.error().as<auth::profile::ProfileFetchError::Gateway>()) {
      // Gateway failures keep their full error; other profile failures count as signed out, with
      // only their message.
      out.catalog = std::unexpected(
          CatalogFetchError(CatalogFetchError::Fetch{std::make_shared<const gateway::GatewayError>(g->error)}));
    } else {
      out.catalog = std::unexpected(CatalogFetchError(CatalogFetchError::SignedOut{profile.error().message()}));
    }
  }
  // Stamped after the last await, so it marks the probe's end, not its start.
  out.at_unix = activity::now_unix();
  co_return out;
}

}  // namespace veltranquist_bridge::gui::handlers::gateway_probe
