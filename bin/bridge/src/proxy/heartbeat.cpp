// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <veltranquist_bridge/proxy/heartbeat.hpp>

#include <limits>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/feedback/sessions.hpp>
#include <veltranquist_bridge/feedback/sync.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gateway/auth.hpp>
#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/obs/format.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/proxy_context.hpp>
#include <veltranquist_bridge/proxy/session.hpp>
#include <veltranquist_bridge/proxy/token_cache.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/join_set.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/update/automatic.hpp>

namespace veltranquist_bridge::proxy::heartbeat {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::proxy::heartbeat";
namespace ug = update::automatic;

using runtime::exception_text;

}  // namespace

// A rejection whose body gave nothing to show still reports its status, with "no response body" in
// place of the detail.
std::string HeartbeatError::message() const {
  struct Text {
    std::string operator()(const TokenFailed& t) const { return t.error.message(); }
    std::string operator()(const NetworkFailed& n) const { return "network: " + n.error.message(); }
    std::string operator()(const Rejected& r) const {
      return "upstream rejected heartbeat: status " + gateway::errors::status_text(r.status) + ": " +
             (r.rejection ? r.rejection->display() : std::string("no response body"));
    }
  };
  return std::visit(Text{}, v);
}

// Supplies the two callbacks that flush_feedback runs in turn. Both results pass through convert,
// which reduces an error to its text and one flag, whether enrollment is required; report_feedback
// uses that flag to stay quiet. The callbacks hold the ledger by shared_ptr, so they may outlive
// this call.
Feedback installation_feedback(std::shared_ptr<feedback::sessions::NativeSessionLedger> ledger) {
  auto convert = [](const feedback::FeedbackResult<>& r) -> FeedbackResult {
    if (r) return {};
    return std::unexpected(
        FeedbackError{r.error().is<feedback::FeedbackError::EnrollmentRequired>(), r.error().message()});
  };
  return Feedback{
      [ledger, convert](const std::string& gateway_url) -> FeedbackResult {
        // Without a ledger there is nothing to flush, which counts as success and not as an error.
        if (!ledger) return {};
        return convert(ledger->flush(gateway_url));
      },
      [convert](std::string gateway_url) -> runtime::Task<FeedbackResult> {
        // The executor is that of the awaiting coroutine, so the caller need not pass one.
        auto executor = co_await boost::asio::this_coro::executor;
        auto delivered = co_await feedback::sync::deliver_pending(executor, std::move(gateway_url));
        co_return convert(delivered);
      },
  };
}

// A plain cast would turn values above the signed maximum negative. With the clamp,
// 9223372036854775808 is sent as 9223372036854775807.
std::int64_t clamp_counter(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

std::string hostname_or_unknown() { return sysproc::host_name().value_or("unknown"); }

// The totals are running sums and are not reset here, so a lost heartbeat loses no counts. They
// are loaded one after the other and may be slightly apart under traffic. last_activity_at stays
// unset until the session has seen activity.
HeartbeatPayload build_payload(const session::SessionContext& session, const ProxyStats& stats) {
  HeartbeatPayload p;
  p.session_id = session.session_id().as_str();
  p.bridge_version = std::string(brand::get().version);
  p.os = std::string(buildinfo::os());
  p.hostname = hostname_or_unknown();
  if (auto at = session.last_activity()) p.last_activity_at = obs::format::rfc3339_millis(*at);
  p.forwarded_total = clamp_counter(stats.forwarded_total.load());
  p.tokens_in_total = clamp_counter(stats.tokens_in_total.load());
  p.tokens_out_total = clamp_counter(stats.tokens_out_total.load());
  return p;
}

// Missing enrollment is not reported, as the warning would otherwise return with each heartbeat.
void report_feedback(const FeedbackResult& result, std::string_view text) {
  if (result || result.error().enrollment_required) return;
  obs::warn(kTarget, text, {{"error", result.error().text}});
}

// Flushes the session bindings first and then delivers what is pending, so that bindings queued
// now can go out in the same tick. A failed flush is reported but does not hold back the delivery.
runtime::Task<void> flush_feedback(const LoopInputs& in, const std::string& gateway_url) {
  // Named, not temporaries inside co_await: g++ 12 destroys such temporaries twice.
  auto flush = [fn = in.feedback.flush_sessions, url = gateway_url] { return fn(url); };
  FeedbackResult flushed;
  try {
    // The flush runs off the executor because it may block on storage. An exception from it
    // becomes an ordinary feedback error, so it does not end the heartbeat loop.
    flushed = co_await runtime::spawn_blocking(*in.runtime, std::move(flush));
  } catch (...) {
    flushed = std::unexpected(FeedbackError{false, "feedback storage: " + exception_text(std::current_exception())});
  }
  report_feedback(flushed, "Native session bindings remain unqueued");
  auto delivery = in.feedback.deliver_pending(gateway_url);
  const FeedbackResult delivered = co_await std::move(delivery);
  report_feedback(delivered, "Installation feedback retry remains pending");
}

// Takes its arguments by value because it is spawned and runs on after send_one has returned. The
// permit stays in scope until the function ends, across both the check and the download.
runtime::Task<void> stage_required_release(std::shared_ptr<ug::UpdateGate> gate, std::string gateway_url,
                                           std::string bearer, std::shared_ptr<const gateway::http::Client> client) {
  auto permit = gate->begin(ug::Trigger::Unsupported);
  if (!permit) {
    // Only a refusal by policy is logged, since the user must then update by hand. Other refusals
    // end the attempt silently, and a later heartbeat can ask again.
    if (permit.error().why == ug::Skipped::Why::PolicyOff)
      obs::warn(kTarget, "a newer bridge is required; update manually", {{"reason", permit.error().message()}});
    co_return;
  }
  auto offered = co_await (*permit)->check(gateway_url, bearer, *client);
  if (!offered) {
    obs::error(kTarget, "a newer bridge is required but staging it failed", {{"error", offered.error()}});
    co_return;
  }
  // The check worked but offers no release, so there is nothing to stage.
  if (!*offered) co_return;
  // Nobody watches the heartbeat's download.
  auto staged = co_await (*permit)->stage(gateway_url, bearer, *client, {});
  if (!staged) {
    obs::error(kTarget, "a newer bridge is required but staging it failed", {{"error", staged.error()}});
    co_return;
  }
  obs::info(kTarget, "required bridge release staged for the next launch", {{"version", *staged}});
}

// Sends one heartbeat and starts staging when the gateway calls this bridge unsupported. Staging
// is spawned, not awaited, so a long download does not delay the following ticks; run_loop
// collects the result.
runtime::Task<std::expected<void, HeartbeatError>> send_one(const LoopInputs& in, runtime::JoinSet<void>& staging) {
  auto bearer = co_await in.token_cache->current(token_cache::kMinTtlSecs);
  if (!bearer) co_return std::unexpected(HeartbeatError{TokenFailed{std::move(bearer.error())}});
  // One copy of the URL serves both the request and the staging, so the two stay on the same
  // gateway even if the configuration is swapped during an await.
  const std::string gateway_url = in.runtime_config->snapshot()->gateway_url;

  gateway::http::Request req(gateway::http::Method::Post, gateway::auth::join_url(gateway_url, kEndpoint));
  req.headers.append("Authorization", "Bearer " + bearer->token);
  req.headers.append("Content-Type", "application/json");
  req.body = veltranquist_json::to_string(build_payload(*in.session, *in.stats));
  auto sent = co_await in.client->send(std::move(req));
  if (!sent) co_return std::unexpected(HeartbeatError{NetworkFailed{std::move(sent.error())}});

  // The token cache is told of the refused token first; the 401 then takes the same error path as
  // any other status outside 200 to 299.
  if (sent->status == 401) (void)in.token_cache->reject_upstream(kEndpoint);
  if (sent->status < 200 || sent->status > 299) {
    auto [status, rejection] = co_await gateway::read_rejection(*sent);
    co_return std::unexpected(HeartbeatError{Rejected{status, std::move(rejection)}});
  }
  auto body = co_await sent->body.read_all();
  // The status already showed that the heartbeat was accepted, so an unreadable body, or one that
  // does not parse, still counts as success. Only a parsed answer that denies compatibility goes
  // further.
  if (!body) co_return std::expected<void, HeartbeatError>{};
  auto answer = veltranquist_json::from_str<HeartbeatResponse>(*body);
  if (!answer || answer->compatible) co_return std::expected<void, HeartbeatError>{};
  obs::warn(kTarget, "gateway reports this bridge as unsupported",
            {{"local", std::string(brand::get().version)}, {"required", answer->min_bridge_version}});
  staging.spawn(stage_required_release(in.update_gate ? in.update_gate : ug::gate_of_this_build(), gateway_url,
                                       bearer->token, in.client));
  co_return std::expected<void, HeartbeatError>{};
}

// Holds the inputs by value, so the references passed to flush_feedback and send_one stay valid
// across their awaits. The loop has no exit of its own; it runs until its task is ended from
// outside or an exception leaves it.
runtime::Task<void> run_loop(LoopInputs in) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::JoinSet<void> staging(ex);
  bool pause_logged = false;
  boost::asio::steady_timer timer(ex);
  // The first tick is the start itself and is skipped. A tick that comes late
  // pushes the next one a full period out rather than firing a burst.
  auto next = std::chrono::steady_clock::now() + in.period;
  for (;;) {
    // With a period of 30 s and a tick due at 60: work finished at 40 waits until 60 and sets the
    // next tick to 90. Work finished at 70 ticks at once and sets the next to 100.
    const auto now = std::chrono::steady_clock::now();
    if (now < next) {
      timer.expires_at(next);
      co_await timer.async_wait(boost::asio::use_awaitable);
      next += in.period;
    } else {
      next = now + in.period;
    }

    // Collects finished staging tasks without waiting for running ones. Those that completed have
    // logged their own outcome; only a throw or a cancellation is reported here.
    while (auto done = staging.try_join_next()) {
      if (done->completed()) continue;
      obs::error(kTarget, "required-release staging task did not complete",
                 {{"error", done->failed() ? exception_text(done->error) : std::string("task was cancelled")}});
    }
    // Read anew in each tick, so a reloaded configuration takes effect without restarting the
    // loop. The feedback goes out before the latch is checked and is therefore not held up by a
    // missing sign-in.
    const std::string gateway_url = in.runtime_config->snapshot()->gateway_url;
    co_await flush_feedback(in, gateway_url);

    // While the latch is engaged the loop keeps ticking but sends no heartbeat. The flag limits
    // this to one warning per pause, and clearing it below lets a later pause be logged again.
    if (in.token_cache->latch().engaged()) {
      if (!pause_logged) obs::warn(kTarget, "bridge heartbeat paused until the user signs in");
      pause_logged = true;
      continue;
    }
    pause_logged = false;
    auto sent = co_await send_one(in, staging);
    // A failed heartbeat is only logged; the next tick takes the place of a retry.
    if (!sent) obs::warn(kTarget, "bridge heartbeat tick failed", {{"error", sent.error().message()}});
  }
}

}  // namespace veltranquist_bridge::proxy::heartbeat
