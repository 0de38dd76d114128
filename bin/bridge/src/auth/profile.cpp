// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/auth/profile.hpp>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/jwt.hpp>
#include <veltranquist_bridge/auth/profile_cache.hpp>
#include <veltranquist_bridge/auth/session_identity.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::auth::profile {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::auth::profile";
constexpr std::uint64_t kMarginSecs = 30;

}  // namespace

// The final branch stands for Cache without naming it, so a new case with an error member would
// compile and be reported as a credential cache failure unless it gets its own branch.
std::string ProfileFetchError::message() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Gateway>)
          return c.error.message();
        else if constexpr (std::is_same_v<T, Credential>)
          return "sign in to fetch the bridge profile: " + c.error.message();
        else
          return "credential cache: " + c.error.message();
      },
      cause_);
}

Task<std::expected<std::string, ProfileFetchError>> mint_profile_token(config::Config config, const Client& client) {
  // The session id must be taken first, because the next statement moves the config away.
  auto session_id = session_identity::stable_session_id(config);
  auto minted = co_await authenticate_with_chain(std::move(config), std::move(session_id), client);
  if (!minted) co_return std::unexpected(ProfileFetchError::Credential{std::move(minted.error())});
  co_return std::move(minted->token);
}

Task<std::expected<BridgeProfileResponse, ProfileFetchError>> fetch_signed_in(config::Config config,
                                                                              const Client& client) {
  auto cached = cache::read_aged(config, client.base(), kMarginSecs);
  if (!cached) co_return std::unexpected(ProfileFetchError::Cache{std::move(cached.error())});
  const bool from_cache = cached->has_value();
  // A token minted in this call has age 0, so it can never qualify for the retry below.
  const std::uint64_t age = from_cache ? static_cast<std::uint64_t>((*cached)->age.count()) : 0;
  std::string token;
  if (from_cache) {
    token = std::move((*cached)->output.token);
  } else {
    // The config is copied here, not moved, because a refused bearer may need it for a second
    // mint.
    auto minted = co_await mint_profile_token(config, client);
    if (!minted) co_return std::unexpected(std::move(minted.error()));
    token = std::move(*minted);
  }

  auto fetched = co_await client.fetch_bridge_profile(token);
  // Only a 401 for a cached bearer older than kStaleBearerSecs leads to a retry: at 120 seconds
  // the refusal stands, at 121 a new token is minted. There is no loop, so a second refusal falls
  // through to the error return.
  if (!fetched && fetched.error().kind() == gateway::GatewayError::Kind::Rejected && fetched.error().status() == 401 &&
      from_cache && age > kStaleBearerSecs) {
    obs::info(kTarget, "gateway refused a stale bearer for the bridge profile; re-minting once",
              {obs::Field::number("age_secs", age)});
    // The refused bearer is cleared before the new mint, so it does not stay in the cache if that
    // mint fails.
    if (auto cleared = cache::clear(); !cleared) {
      co_return std::unexpected(ProfileFetchError::Cache{std::move(cleared.error())});
    }
    auto minted = co_await mint_profile_token(config, client);
    if (!minted) co_return std::unexpected(std::move(minted.error()));
    token = std::move(*minted);
    fetched = co_await client.fetch_bridge_profile(token);
  }
  if (!fetched) co_return std::unexpected(ProfileFetchError::Gateway{std::move(fetched.error())});

  // The token variable holds whichever bearer made the last request, re-minted or not, so the
  // profile is filed under the user that bearer names.
  auto claims = jwt::decode_unverified(token);
  if (claims && claims->sub) {
    // The cache is a convenience for later readers: a failed write is logged and the fetched
    // profile is still returned.
    if (auto kept = profile_cache::remember(client.base(), *claims->sub, *fetched); !kept) {
      obs::warn(kTarget, "could not cache the bridge profile", {{"error", kept.error().message()}});
    }
  } else {
    obs::warn(kTarget, "the bearer names no user; the bridge profile is not cached");
  }
  co_return std::move(*fetched);
}

}  // namespace veltranquist_bridge::auth::profile
