// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/profile.hpp>
#include <veltranquist_bridge/gui/handlers/profile/job.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/profile.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/config_read.hpp>
#include <veltranquist_bridge/gui/error/gateway.hpp>
#include <veltranquist_bridge/gui/error/profile_fetch.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/tasks.hpp>

namespace veltranquist_bridge::gui::handlers::profile {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers::profile";
// A bearer this close to its expiry counts as absent.
constexpr std::uint64_t kBearerMarginSecs = 30;

using veltranquist_models::bridge::gateway::WhoamiResponse;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;
using ProfileResult = events::JobResult<std::shared_ptr<const wire::profile::ProfileView>>;

ProfileResult failed(GuiError error) { return std::unexpected(error::share(std::move(error))); }

runtime::Task<void> run(UiEventProxy events, AppStateSnapshot snapshot, const gateway::http::Client& http,
                        std::optional<wire::ipc::ReplyTarget> reply_to) {
  auto result = co_await build_profile(std::move(snapshot), http);
  events.send_event(UiEvent::ProfileFetchFinished{std::move(result), std::move(reply_to)});
}

}  // namespace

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
  if (whoami) {
    out.display_name = whoami->display_name;
    out.provider = whoami->provider;
    out.roles = whoami->roles;
    out.extra = whoami->extra;
  }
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

runtime::Task<ProfileResult> build_profile(AppStateSnapshot snapshot, const gateway::http::Client& http) {
  auto config = config::Config::load();
  if (!config) co_return failed(GuiError::ConfigRead{config.error()});
  const gateway::GatewayClient client(config->gateway(), http);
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
  co_return std::shared_ptr<const wire::profile::ProfileView>(std::move(view));
}

void on_profile_fetch_requested(app::GuiApp& app, UiEvent::ProfileFetchRequested event) {
  app.context()->tasks().spawn(
      run(app.events(), app.state()->snapshot(), app.context()->http_client(), std::move(event.reply_to)));
}

void on_profile_fetch_finished(app::GuiApp& app, UiEvent::ProfileFetchFinished event) {
  if (event.result) return emit::send_result(app, event.reply_to, wire::profile::reply_value(**event.result));
  const auto& error = *event.result.error();
  if (error.is<GuiError::NotAuthenticated>()) {
    obs::info(kTarget, "profile fetch skipped: not authenticated yet");
    // Expected before the first sign-in: answered, never pushed as an error.
    if (event.reply_to) {
      emit::send_reply(app, event.reply_to->mount, event.reply_to->id,
                       wire::ipc::IpcReplyPayload::failure(
                           BridgeError(ErrorScope::Identity, ErrorCode::Internal, "not authenticated")));
    }
    return;
  }
  obs::warn(kTarget, "profile fetch failed", {obs::Field{"error", error.message()}});
  auto failure = BridgeError::from_error(ErrorScope::Identity, ErrorCode::Internal, error);
  app.log_error("profile fetch failed: " + failure.message);
  emit::send_result(app, event.reply_to, std::unexpected(std::move(failure)));
}

}  // namespace veltranquist_bridge::gui::handlers::profile
