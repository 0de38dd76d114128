// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/gateway_probe.hpp>
#include <veltranquist_bridge/gui/handlers/gateway_probe/job.hpp>

#include <limits>
#include <memory>
#include <variant>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/profile.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/cancel_wait.hpp>
#include <veltranquist_bridge/gui/state/jwt.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/tasks.hpp>

namespace veltranquist_bridge::gui::handlers::gateway_probe {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers::gateway_probe";
// How often a running probe looks at its cancellation token.
constexpr std::chrono::milliseconds kCancelPoll{20};
// The session notice shows once the session has at most this long left.
constexpr std::uint64_t kSessionNoticeSecs = 86'400;

using gateway::catalog::CatalogFetchError;
using state::GatewayProbeOutcome;
using state::GatewayStatus;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

runtime::Task<void> run(UiEventProxy events, state::CancelToken token, const gateway::http::Client& http,
                        bool sign_in_required, std::optional<wire::ipc::ReplyTarget> reply_to) {
  UiEvent::GatewayProbeFinished finished{std::nullopt, std::move(reply_to)};
  // Whichever ends first wins; the loser is cancelled where it stands.
  auto probed = probe(http, sign_in_required);
  auto raced = co_await state::cancel::unless_cancelled(std::move(probed), token, kCancelPoll);
  if (raced && !token.is_cancelled()) finished.outcome.emplace(std::move(*raced));
  events.send_event(UiEvent(std::move(finished)));
}

boost::json::value object_of(std::initializer_list<std::pair<std::string_view, boost::json::value>> members) {
  boost::json::object o;
  for (const auto& [key, value] : members) o[key] = value;
  return o;
}

boost::json::value opt_value(const std::optional<std::string>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

std::expected<boost::json::value, BridgeError> answer_of(const GatewayProbeOutcome& outcome) {
  return std::visit(
      [&](const auto& s) -> std::expected<boost::json::value, BridgeError> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, GatewayStatus::Unknown>) {
          return object_of({{"state", "unknown"}});
        } else if constexpr (std::is_same_v<T, GatewayStatus::Probing>) {
          return object_of({{"state", "probing"}});
        } else if constexpr (std::is_same_v<T, GatewayStatus::Reachable>) {
          boost::json::value identity = nullptr;
          if (const auto& id = outcome.identity) {
            identity = object_of(
                {{"email", opt_value(id->email)},
                 {"user_id", opt_value(id->user_id)},
                 {"tenant_id", opt_value(id->tenant_id)},
                 {"exp_unix", id->exp_unix ? boost::json::value(*id->exp_unix) : boost::json::value(nullptr)}});
          }
          return object_of({{"state", "reachable"}, {"latencyMs", s.latency_ms}, {"identity", identity}});
        } else {
          return std::unexpected(BridgeError(ErrorScope::Gateway, ErrorCode::Unreachable, s.reason));
        }
      },
      outcome.status.value());
}

// The probe that ended without a usable outcome: the status before it comes back.
void abandon(app::GuiApp& app, const std::optional<wire::ipc::ReplyTarget>& reply_to, std::string_view state) {
  app.state()->clear_cancel(state::CancelScope::GatewayProbe);
  app.state()->abandon_probe();
  app.refresh_tray();
  emit::emit_gateway_changed(app);
  emit::send_result(app, reply_to, object_of({{"state", boost::json::value(state)}}));
}

void update_notices(app::GuiApp& app) {
  using notify::Signal;
  const auto snapshot = app.state()->snapshot();
  const std::string name(brand::get().display_name);
  const auto* down = snapshot.gateway_status.as<GatewayStatus::Unreachable>();
  // Only a gateway the bridge has synced with governs agent traffic.
  if (down && snapshot.last_sync_summary) {
    app.notify_once(Signal::GatewayUnreachable, name + " cannot reach the gateway",
                    "Agent traffic is ungoverned until it comes back: " + down->reason);
  } else {
    app.clear_signal(Signal::GatewayUnreachable);
  }
  const auto& identity = snapshot.verified_identity;
  if (!snapshot.token_file_present && identity && identity->exp_unix &&
      *identity->exp_unix <= app.now_unix() + kSessionNoticeSecs) {
    app.notify_once(Signal::SessionExpiring, name + " session expires soon",
                    "Sign in again from the account menu to keep syncing without interruption.");
  } else {
    app.clear_signal(Signal::SessionExpiring);
  }
}

}  // namespace

std::uint64_t latency_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(elapsed.count());
  const std::uint64_t secs = ns / 1'000'000'000u;
  const std::uint64_t rest_ms = (ns % 1'000'000'000u) / 1'000'000u;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (secs > (kMax - rest_ms) / 1000u) return kMax;
  return secs * 1000u + rest_ms;
}

GatewayProbeOutcome unreachable_outcome(std::string gateway, std::string reason) {
  GatewayProbeOutcome out;
  out.gateway = std::move(gateway);
  out.catalog = std::unexpected(CatalogFetchError(CatalogFetchError::Unreachable{reason}));
  out.status = GatewayStatus::Unreachable{std::move(reason)};
  out.at_unix = activity::now_unix();
  return out;
}

runtime::Task<GatewayProbeOutcome> probe(const gateway::http::Client& http, bool sign_in_required) {
  auto config = config::Config::load();
  if (!config) {
    co_return unreachable_outcome(config::profile::gateway_url_or_default(std::nullopt), config.error().message());
  }
  GatewayProbeOutcome out;
  out.gateway = config->gateway();
  const gateway::GatewayClient client(out.gateway, http);
  const auto started = std::chrono::steady_clock::now();
  auto health = co_await client.health();
  if (health) {
    out.status = GatewayStatus::Reachable{latency_ms(std::chrono::steady_clock::now() - started)};
  } else {
    out.status = GatewayStatus::Unreachable{health.error().message()};
  }

  const bool has_source = auth::has_credential_source(*config);
  if (health && has_source) {
    const auto session = veltranquist_identifiers::SessionId::generate();
    std::optional<auth::ChainResult> bearer;
    if (sign_in_required) {
      auto fresh = co_await auth::authenticate_with_chain(*config, session, client);
      bearer.emplace(std::move(fresh));
    } else {
      auto cached = co_await auth::bearer_from_cache_or_chain(*config, session, client);
      bearer.emplace(std::move(cached));
    }
    if (*bearer) {
      out.identity = state::jwt::decode_jwt_identity_unverified((*bearer)->token);
    } else {
      out.credential_error = "authentication: " + bearer->error().message();
    }
  } else if (!has_source) {
    // Without any credential source a cached bearer can only be stale.
    if (auto cleared = auth::cache::clear(); !cleared) {
      out.credential_error = "clear credential cache: " + cleared.error().message();
    }
  }

  if (const auto* down = out.status.as<GatewayStatus::Unreachable>()) {
    out.catalog = std::unexpected(CatalogFetchError(CatalogFetchError::Unreachable{down->reason}));
  } else if (out.status.is<GatewayStatus::Reachable>()) {
    auto profile = co_await auth::profile::fetch_signed_in(*config, client);
    if (profile) {
      out.catalog = std::move(profile->providers);
    } else if (const auto* g = profile.error().as<auth::profile::ProfileFetchError::Gateway>()) {
      out.catalog = std::unexpected(
          CatalogFetchError(CatalogFetchError::Fetch{std::make_shared<const gateway::GatewayError>(g->error)}));
    } else {
      out.catalog = std::unexpected(CatalogFetchError(CatalogFetchError::SignedOut{profile.error().message()}));
    }
  }
  out.at_unix = activity::now_unix();
  co_return out;
}

void on_gateway_probe_requested(app::GuiApp& app, UiEvent::GatewayProbeRequested event) {
  if (app.state()->gateway_probe_in_flight()) {
    return emit::send_result(app, event.reply_to, object_of({{"inFlight", true}}));
  }
  app.state()->mark_probing();
  app.refresh_tray();
  emit::emit_gateway_changed(app);
  spawn_probe(app, std::move(event.reply_to));
}

void spawn_probe(app::GuiApp& app, std::optional<wire::ipc::ReplyTarget> reply_to) {
  if (app.state()->gateway_probe_in_flight()) return;
  auto token = app.state()->install_cancel(state::CancelScope::GatewayProbe);
  const bool latch = app.context()->proxy().sign_in_required();
  app.context()->tasks().spawn(
      run(app.events(), std::move(token), app.context()->http_client(), latch, std::move(reply_to)));
}

void on_gateway_probe_finished(app::GuiApp& app, UiEvent::GatewayProbeFinished event) {
  if (!event.outcome) return abandon(app, event.reply_to, "cancelled");
  const auto& outcome = **event.outcome;
  if (outcome.gateway != app.state()->snapshot().gateway_url) {
    obs::info(kTarget, "gateway probe outcome discarded: gateway changed while it ran",
              {obs::Field{"outcome_gateway", outcome.gateway}});
    return abandon(app, event.reply_to, "superseded");
  }
  if (outcome.status.is<GatewayStatus::Reachable>() && outcome.identity) app.context()->proxy().credential_proven();
  auto answer = answer_of(outcome);
  app.state()->clear_cancel(state::CancelScope::GatewayProbe);
  app.state()->apply_probe(outcome);
  app.refresh_tray();
  update_notices(app);
  emit::emit_gateway_changed(app);
  emit::emit_state_if_changed(app);
  if (event.reply_to) {
    // The page shows the unreachable answer itself; it is not an error push.
    const auto& target = *event.reply_to;
    emit::send_reply(app, target.mount, target.id,
                     answer ? wire::ipc::IpcReplyPayload::success(std::move(*answer))
                            : wire::ipc::IpcReplyPayload::failure(std::move(answer.error())));
  } else if (!answer) {
    emit::emit_error(app, answer.error());
  }
}

}  // namespace veltranquist_bridge::gui::handlers::gateway_probe
