#pragma once
// The signed-in user's bridge profile: fetched with the cached bearer (or a
// freshly minted one), re-minted once when the gateway refuses an old cached
// bearer, and remembered in the profile cache.
#include <expected>
#include <string>
#include <variant>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/profile_error.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_models/bridge/profile.hpp>

namespace veltranquist_bridge::auth::profile {

using veltranquist_models::bridge::profile::BridgeProfileResponse;

// A cached bearer at most this old is trusted when the gateway refuses it:
// the refusal is then about the user, not the token's age.
inline constexpr std::uint64_t kStaleBearerSecs = 120;

// A freshly minted bearer's token (the chain caches it).
Task<std::expected<std::string, ProfileFetchError>> mint_profile_token(config::Config config, const Client& client);

// The profile from the client's gateway; at most two requests and one mint.
// The client must outlive the task.
Task<std::expected<BridgeProfileResponse, ProfileFetchError>> fetch_signed_in(config::Config config,
                                                                              const Client& client);

}  // namespace veltranquist_bridge::auth::profile
