// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/gateway_probe.hpp>
#include <veltranquist_bridge/gui/handlers/gateway_probe/job.hpp>

#include <variant>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/cancel_wait.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/tasks.hpp>

namespace veltranquist_bridge::gui::handlers::gateway_probe {

namespace {

// Runs one gateway probe at a time in the background and turns its end into state, tray, notices
// and replies. A request marks the state as probing and starts a task under a cancellation token;
// the task posts its result as an event instead of touching the state itself. The finishing
// handler then either applies the outcome or, if the probe was cancelled or the gateway changed
// meanwhile, restores the earlier status. Both endings clear the token before the interface is
// refreshed.
constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers::gateway_probe";
// How often a running probe looks at its cancellation token.
constexpr std::chrono::milliseconds kCancelPoll{20};
// The session notice shows once the session has at most this long left.
constexpr std::uint64_t kSessionNoticeSecs = 86'400;

using state::GatewayProbeOutcome;
using state::GatewayStatus;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

// The task owns its token and reply target, but `http` is a reference and must outlive it.
runtime::Task<void> run(UiEventProxy events, state::CancelToken token, const gateway::http::Client& http,
                        bool sign_in_required, std::optional<wire::ipc::ReplyTarget> reply_to) {
  // Starts without an outcome, which is how the finishing handler recognises a cancelled probe.
  UiEvent::GatewayProbeFinished finished{std::nullopt, std::move(reply_to)};
  // Whichever ends first wins; the loser is cancelled where it stands.
  auto probed = probe(http, sign_in_required);
  auto raced = co_await state::cancel::unless_cancelled(std::move(probed), token, kCancelPoll);
  // The token is checked again because it may be cancelled just as the probe completes; such a
  // result is dropped too. The event goes out either way, so the handler can clear the token and
  // answer the caller.
  if (raced && !token.is_cancelled()) finished.outcome.emplace(std::move(*raced));
  events.send_event(UiEvent(std::move(finished)));
}

// Builds a JSON object from pairs; if a key is repeated, the last value stays.
boost::json::value object_of(std::initializer_list<std::pair<std::string_view, boost::json::value>> members) {
  boost::json::object o;
  for (const auto& [key, value] : members) o[key] = value;
  return o;
}

// An absent string becomes null, so the key is still present for the page.
boost::json::value opt_value(const std::optional<std::string>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

// Turns the status into the reply for the page. Reachable in 42 ms without an identity gives
// {"state":"reachable","latencyMs":42,"identity":null}; unreachable comes back as an error
// carrying the reason.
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
          // Takes whatever the tests above leave over; a new status without a `reason` member
          // would fail to compile here.
          return std::unexpected(BridgeError(ErrorScope::Gateway, ErrorCode::Unreachable, s.reason));
        }
      },
      outcome.status.value());
}

// The probe that ended without a usable outcome: the status before it comes back.
void abandon(app::GuiApp& app, const std::optional<wire::ipc::ReplyTarget>& reply_to, std::string_view state) {
  // Releases the token spawn_probe installed. The status is restored before the tray and page are
  // told, so they show the restored one.
  app.state()->clear_cancel(state::CancelScope::GatewayProbe);
  app.state()->abandon_probe();
  app.refresh_tray();
  emit::emit_gateway_changed(app);
  emit::send_result(app, reply_to, object_of({{"state", boost::json::value(state)}}));
}

void update_notices(app::GuiApp& app) {
  using notify::Signal;
  // Has to run after apply_probe, since it judges the status and identity now stored. Each signal
  // is either raised or cleared on every run.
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
  // Only sessions without a token file and with a known expiry count. At time 1000000 an expiry up
  // to 1086400 raises the notice, one already past included. Adding to now, rather than
  // subtracting it from the expiry, keeps the unsigned arithmetic from wrapping for expired
  // sessions.
  if (!snapshot.token_file_present && identity && identity->exp_unix &&
      *identity->exp_unix <= app.now_unix() + kSessionNoticeSecs) {
    app.notify_once(Signal::SessionExpiring, name + " session expires soon",
                    "Sign in again from the account menu to keep syncing without interruption.");
  } else {
    app.clear_signal(Signal::SessionExpiring);
  }
}

}  // namespace

void on_gateway_probe_requested(app::GuiApp& app, UiEvent::GatewayProbeRequested event) {
  // A second request neither starts nor waits for a probe; it is told at once that one is running.
  if (app.state()->gateway_probe_in_flight()) {
    return emit::send_result(app, event.reply_to, object_of({{"inFlight", true}}));
  }
  // Marked before the refreshes, so that the tray and page show the probe as running.
  app.state()->mark_probing();
  app.refresh_tray();
  emit::emit_gateway_changed(app);
  spawn_probe(app, std::move(event.reply_to));
}

void spawn_probe(app::GuiApp& app, std::optional<wire::ipc::ReplyTarget> reply_to) {
  // Repeated here because other callers can start a probe directly. This return sends nothing to
  // `reply_to`, so a caller that needs an answer checks first, as on_gateway_probe_requested does.
  if (app.state()->gateway_probe_in_flight()) return;
  // Installed before the task starts, so a cancellation can reach the probe from its first step.
  auto token = app.state()->install_cancel(state::CancelScope::GatewayProbe);
  // Read once at the start; a change while the probe runs does not affect it.
  const bool latch = app.context()->proxy().sign_in_required();
  app.context()->tasks().spawn(
      run(app.events(), std::move(token), app.context()->http_client(), latch, std::move(reply_to)));
}

void on_gateway_probe_finished(app::GuiApp& app, UiEvent::GatewayProbeFinished event) {
  if (!event.outcome) return abandon(app, event.reply_to, "cancelled");
  const auto& outcome = **event.outcome;
  // The outcome names the gateway it measured. If the configured one has changed since, applying
  // it would show the old gateway's status under the new address.
  if (outcome.gateway != app.state()->snapshot().gateway_url) {
    obs::info(kTarget, "gateway probe outcome discarded: gateway changed while it ran",
              {obs::Field{"outcome_gateway", outcome.gateway}});
    return abandon(app, event.reply_to, "superseded");
  }
  // Reachable alone proves nothing about the sign-in; an identity is there only if the probe
  // obtained a bearer.
  if (outcome.status.is<GatewayStatus::Reachable>() && outcome.identity) app.context()->proxy().credential_proven();
  auto answer = answer_of(outcome);
  // Clear and apply come before the refreshes and notices below, which read the stored state.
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
    // Nobody asked for this probe, so an unreachable gateway is pushed as an error; a successful
    // answer needs no message of its own.
    emit::emit_error(app, answer.error());
  }
}

}  // namespace veltranquist_bridge::gui::handlers::gateway_probe
