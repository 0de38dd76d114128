// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/handlers/profile/job.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/profile.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/config_read.hpp>
#include <veltranquist_bridge/gui/error/gateway.hpp>
#include <veltranquist_bridge/gui/error/profile_fetch.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::gui::handlers::profile {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers::profile";
// A bearer this close to its expiry counts as absent.
constexpr std::uint64_t kBearerMarginSecs = 30;

using state::AppStateSnapshot;
using veltranquist_models::bridge::gateway::WhoamiResponse;
using ProfileResult = std::expected<std::shared_ptr<const wire::profile::ProfileView>, SharedGuiError>;

// Puts an error into the shared form that the result carries, so each early exit below is a single
// co_return.
ProfileResult failed(GuiError error) { return std::unexpected(error::share(std::move(error))); }

}  // namespace

// Email, user id and tenant id each fall back separately, so one view can mix sources: a whoami
// with an email but no tenant id gives its own email and the verified identity's tenant id. With
// neither source the three keep their defaults.
wire::profile::ProfileIdentity profile_identity(const AppStateSnapshot& snapshot,
                                                const std::optional<WhoamiResponse>& whoami) {
  wire::profile::ProfileIdentity out;
  const auto& identity = snapshot.verified_identity;
  if (whoami && whoami->email)
    out.email = whoami->email;
  else if (identity)
    out.email = identity->email;
  if (whoami && whoami->user_id)
    out.user_id = whoami->user_id->as_str();
  else if (identity)
    out.user_id = identity->user_id;
  if (whoami && whoami->tenant_id)
    out.tenant_id = whoami->tenant_id->as_str();
  else if (identity)
    out.tenant_id = identity->tenant_id;
  // These have no fallback: without a whoami answer they keep their defaults, even when a verified
  // identity exists.
  if (whoami) {
    out.display_name = whoami->display_name;
    out.provider = whoami->provider;
    out.roles = whoami->roles;
    out.extra = whoami->extra;
  }
  // Expiry and verification time come from the verified identity alone, and the token figures
  // below from the snapshot, not from the bearer that build_profile reads.
  if (identity) {
    out.exp_unix = identity->exp_unix;
    out.verified_at_unix = identity->verified_at_unix;
  }
  if (const auto& token = snapshot.cached_token) {
    out.token_length = token->length;
    out.token_ttl_seconds = token->ttl_seconds;
  }
  return out;
}

// A failure of the configuration, the cache, the bridge profile or the usage ends the fetch; a
// failed whoami is only logged. The snapshot dates from the request while the gateway's answers
// are newer, and the view combines both.
runtime::Task<ProfileResult> build_profile(AppStateSnapshot snapshot, const gateway::http::Client& http) {
  auto config = config::Config::load();
  if (!config) co_return failed(GuiError::ConfigRead{config.error()});
  const gateway::GatewayClient client(config->gateway(), http);
  // The result has two layers: the outer error is a failed cache read, an empty inner value is the
  // lack of a usable bearer. A bearer with 20 seconds left falls within the 30-second margin, so
  // the fetch ends as NotAuthenticated.
  auto cached = auth::cache::read_for(*config, client.base(), kBearerMarginSecs);
  if (!cached) co_return failed(GuiError::Profile{"credential cache", cached.error()});
  if (!*cached) co_return failed(GuiError::NotAuthenticated{});
  const std::string bearer = (*cached)->token;

  std::optional<WhoamiResponse> whoami;
  auto who = co_await client.fetch_whoami(bearer);
  if (who) {
    whoami = std::move(*who);
  } else {
    obs::warn(kTarget, "whoami enrichment failed; falling back to snapshot identity",
              {obs::Field{"error", who.error().message()}});
  }
  auto bridge_profile = co_await auth::profile::fetch_signed_in(*config, client);
  if (!bridge_profile) co_return failed(GuiError::ProfileFetch{bridge_profile.error()});
  auto usage = co_await client.fetch_profile_usage(bearer);
  if (!usage) co_return failed(GuiError::Gateway{usage.error()});

  auto view = std::make_shared<wire::profile::ProfileView>();
  view->gateway = client.base();
  view->identity = profile_identity(snapshot, whoami);
  view->bridge_profile = std::move(*bridge_profile);
  view->usage = std::move(*usage);
  // The view is filled while mutable and handed out as const, so those who share it cannot change
  // it through this pointer.
  co_return std::shared_ptr<const wire::profile::ProfileView>(std::move(view));
}

}  // namespace veltranquist_bridge::gui::handlers::profile
