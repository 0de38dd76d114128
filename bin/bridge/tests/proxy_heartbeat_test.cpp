// The heartbeat loop against the local test gateway: the first report one
// period after start, the payload's keys, the URL, the answers and their
// logs, the sign-in pause, the feedback steps and release staging.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/install/update_gate.hpp>
#include <veltranquist_bridge/proxy/heartbeat.hpp>
#include <veltranquist_bridge/proxy/proxy_context.hpp>
#include <veltranquist_bridge/proxy/session.hpp>
#include <veltranquist_bridge/runtime/join_set.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <vq_test_gateway/bridge_loops.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "loop_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace hb = veltranquist_bridge::proxy::heartbeat;
namespace ug = veltranquist_bridge::install::update_gate;
namespace rt = veltranquist_bridge::runtime;
using testing::MatchesRegex;
using vb::loop_test::LoopHarness;
using vb::loop_test::wait_until;
using vb::obs::capture::Capture;
using vq_test_gateway::Reply;
using namespace std::chrono_literals;

// Holds everything one heartbeat is built from, so a test can change the session, the counters,
// the token cache or the gateway and then read the effect. inputs() packs these objects into
// LoopInputs, which goes either to send() for one report that is waited for, or to run_loop
// through h.start for a ticking loop. Session, counters and flush count are shared pointers, so
// the test and the running loop see the same objects.
struct Beat {
  // The slashes end up at the end of the gateway URL, so the exact target check in the first test
  // also covers the joining of URL and path.
  LoopHarness h{"//"};
  std::shared_ptr<vb::proxy::session::SessionContext> session = std::make_shared<vb::proxy::session::SessionContext>();
  std::shared_ptr<vb::proxy::ProxyStats> stats = std::make_shared<vb::proxy::ProxyStats>();
  // Atomic because the test polls it while the loop is running, and shared because the callback
  // made in inputs() keeps its own pointer to it.
  std::shared_ptr<std::atomic<int>> flushes = std::make_shared<std::atomic<int>>(0);

  // The default of 30 s has no effect on tests that use send(), since send_one is called directly
  // there and no tick is awaited. A null gate selects the gate of this build.
  hb::LoopInputs inputs(std::chrono::milliseconds period = 30s, std::shared_ptr<ug::UpdateGate> gate = nullptr) {
    hb::Feedback feedback = hb::installation_feedback(nullptr);
    auto base = feedback.flush_sessions;
    // Wraps the real flush: the original is copied out before the field is overwritten, the call
    // is counted, and the original's result is handed back unchanged.
    feedback.flush_sessions = [n = flushes, base](const std::string& url) {
      n->fetch_add(1);
      return base(url);
    };
    return hb::LoopInputs{
        h.rt,  h.runtime_config, h.cache, session, stats, h.client, gate ? gate : ug::gate_of_this_build(), feedback,
        period};
  }
  // One report, with the staging it started waited for.
  std::expected<void, hb::HeartbeatError> send(const hb::LoopInputs& in) {
    // The coroutine holds `in` by reference. That is sound because run returns only once it has
    // the result, and the caller's inputs live at least that long.
    return h.run([](const hb::LoopInputs& in) -> rt::Task<std::expected<void, hb::HeartbeatError>> {
      rt::JoinSet<void> staging(co_await boost::asio::this_coro::executor);
      auto out = co_await hb::send_one(in, staging);
      // Drains the staging tasks before the result is returned. Without this a test could count
      // log lines while staging was still under way.
      while (co_await staging.join_next()) {
      }
      co_return out;
    }(in));
  }
};

// Runs the real loop with a 400 ms period and examines the first two requests the gateway
// receives.
TEST(Heartbeat, FirstReportOnePeriodAfterStartWithItsKeysInOrderAtTheJoinedUrl) {
  Beat b;
  vq_test_gateway::bridge::serve_heartbeat(b.h.gateway);
  // The value -1 stands for "no request yet".
  std::atomic<std::int64_t> first_ms{-1};
  const auto start = std::chrono::steady_clock::now();
  b.h.gateway.on_request([&](const vq_test_gateway::CapturedRequest&) {
    std::int64_t none = -1;
    // Only the first request finds -1 and stores its time; later ones fail the exchange and leave
    // it alone. `none` is a fresh local on each call because a failed exchange overwrites it.
    first_ms.compare_exchange_strong(
        none, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  });
  b.stats->forwarded_total.add(3);
  // The largest unsigned value, 18446744073709551615, must show up in the payload as
  // 9223372036854775807, the largest signed 64-bit value: the report caps the counter instead of
  // wrapping to a negative number.
  b.stats->tokens_in_total.add(std::numeric_limits<std::uint64_t>::max());
  b.h.start(hb::run_loop(b.inputs(400ms)));
  ASSERT_TRUE(wait_until([&] { return b.h.requests_to("/v1/bridge/heartbeat") >= 1; }));
  // The clock was read before the loop was started, so the measured time can't come out shorter
  // than the true wait. Only a lower bound is checked, as a busy machine may be late.
  EXPECT_GE(first_ms.load(), 400) << "the start itself is no tick";

  const auto seen = b.h.gateway.requests().front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/bridge/heartbeat") << "trailing slashes of the gateway URL are dropped";
  EXPECT_EQ(seen.header("authorization"), "Bearer jwt-1");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // MatchesRegex has to match the whole body, so an added, missing or reordered key fails.
  // last_activity_at is null because nothing has touched the session yet.
  EXPECT_THAT(seen.body, MatchesRegex(R"(\{"session_id":"[^"]+","bridge_version":"[^"]+","os":"linux",)"
                                      R"("hostname":"[^"]+","last_activity_at":null,"forwarded_total":3,)"
                                      R"("tokens_in_total":9223372036854775807,"tokens_out_total":0\})"));
  EXPECT_NE(seen.body.find(b.session->session_id().as_str()), std::string::npos);

  // The next report is a whole period away, which leaves time for the touch to be recorded before
  // that body is built.
  b.session->touch_activity();
  ASSERT_TRUE(wait_until([&] { return b.h.requests_to("/v1/bridge/heartbeat") >= 2; }));
  // The time must be written in UTC with a closing Z; a fraction of a second is allowed but not
  // required.
  EXPECT_THAT(b.h.gateway.requests()[1].body,
              MatchesRegex(R"(.*"last_activity_at":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z".*)"));
  EXPECT_GE(b.flushes->load(), 2) << "feedback is flushed on every tick";
}

// Gives each canned answer to a fresh Beat and checks two separate things: whether the report
// counts as delivered, and whether the user is warned.
TEST(Heartbeat, AnswersOfTheGateway) {
  struct Case {
    const char* name;
    Reply reply;
    // Empty when the report counts as delivered, otherwise the complete error text. For a JSON
    // body with a `message` key the text ends in that value alone, as in "maintenance".
    std::optional<std::string> error;
    // An unsupported bridge is still a delivered report, so this case expects the two log lines
    // and no error. Its extra key "x" must be ignored.
    bool unsupported;
  } cases[] = {
      {"empty object", Reply::text(200, "{}", "application/json"), std::nullopt, false},
      {"empty body", Reply::text(200, ""), std::nullopt, false},
      {"supported", Reply::text(200, R"({"min_bridge_version":"0.1.0","compatible":true})"), std::nullopt, false},
      {"unsupported", Reply::text(200, R"({"min_bridge_version":"9.0.0","compatible":false,"x":1})"), std::nullopt,
       true},
      {"unavailable", Reply::text(503, R"({"message":"maintenance"})", "application/json"),
       "upstream rejected heartbeat: status 503 Service Unavailable: maintenance", false},
      // Only a 2xx answer is a delivered report.
      {"redirect", Reply::text(302, R"({"message":"moved"})", "application/json"),
       "upstream rejected heartbeat: status 302 Found: moved", false},
  };
  for (auto& c : cases) {
    Beat b;
    b.h.gateway.on("POST", "/v1/bridge/heartbeat", c.reply);
    // Made anew for each case and before the send, so the counts below belong to this case alone.
    Capture logs;
    auto sent = b.send(b.inputs());
    if (c.error) {
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.error().message(), *c.error);
    } else {
      EXPECT_TRUE(sent) << c.name << ": " << (sent ? "" : sent.error().message());
    }
    auto warned = logs.with_message("gateway reports this bridge as unsupported");
    ASSERT_EQ(warned.size(), c.unsupported ? 1u : 0u) << c.name;
    EXPECT_EQ(logs.with_message("a newer bridge is required; update manually").size(), c.unsupported ? 1u : 0u)
        << c.name << ": this build's gate declines, so the user is told";
    if (c.unsupported) {
      // The required version is taken from min_bridge_version in the answer. For `local` it is
      // enough that the field is present.
      EXPECT_EQ(warned[0].field("required"), "9.0.0");
      EXPECT_TRUE(warned[0].field("local"));
    }
  }
}

// Uses a separate Beat for each failure, because a dropped bearer or an engaged latch would change
// how the next report fails.
TEST(Heartbeat, A401DropsTheBearerAndOtherFailuresKeepTheirTexts) {
  Beat refused;
  refused.h.gateway.on("POST", "/v1/bridge/heartbeat", Reply::text(401, R"({"error":"expired"})", "application/json"));
  auto sent = refused.send(refused.inputs());
  ASSERT_FALSE(sent);
  // This body has no `message` key, so the error carries the body as it came, unlike the
  // "maintenance" case above.
  EXPECT_EQ(sent.error().message(), "upstream rejected heartbeat: status 401 Unauthorized: {\"error\":\"expired\"}");
  EXPECT_FALSE(refused.h.cache->has_entry()) << "the refused bearer is dropped";
  EXPECT_TRUE(refused.h.cache->latch().engaged()) << "a bearer refused while young asks for a sign-in";

  Beat unreachable;
  // Replaces the whole configuration with one that points at a loopback port where no server is
  // expected. Only the start of the error is compared, since the rest depends on the system.
  unreachable.h.runtime_config->store(std::make_shared<const vb::config::runtime::RuntimeConfig>(
      vb::config::runtime::RuntimeConfig{"http://127.0.0.1:1"}));
  auto network = unreachable.send(unreachable.inputs());
  ASSERT_FALSE(network);
  EXPECT_THAT(network.error().message(), testing::StartsWith("network: error sending request"));

  Beat signed_out;
  // Here the report fails while getting its token, and the token cache's own text comes through
  // with nothing put in front of it.
  signed_out.h.signed_out->store(true);
  auto token = signed_out.send(signed_out.inputs());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), vb::proxy::TokenCache::sign_in_required_error().message());
}

TEST(Heartbeat, SignedOutTicksFlushFeedbackSendNothingAndLogThePauseOncePerPeriod) {
  Beat b;
  vq_test_gateway::bridge::serve_heartbeat(b.h.gateway);
  Capture logs;
  // Engaged before the loop starts, so that even the first tick finds the user signed out.
  b.h.cache->latch().engage("test");
  b.h.start(hb::run_loop(b.inputs(20ms)));
  // No requests arrive while signed out, so the flush count is what shows that ticks are passing.
  ASSERT_TRUE(wait_until([&] { return b.flushes->load() >= 4; }));
  EXPECT_EQ(b.h.requests_to("/v1/bridge/heartbeat"), 0u);
  EXPECT_EQ(logs.with_message("bridge heartbeat paused until the user signs in").size(), 1u);

  b.h.cache->latch().release();
  // Waiting for a request proves that the loop has seen the released latch. If the latch were
  // engaged again at once, both changes could fall between two ticks and no new pause would be
  // logged.
  ASSERT_TRUE(wait_until([&] { return b.h.requests_to("/v1/bridge/heartbeat") >= 1; }));
  b.h.cache->latch().engage("again");
  ASSERT_TRUE(wait_until([&] {
    return logs.with_message("bridge heartbeat paused until the user signs in").size() == 2;
  })) << "a new signed-out period logs the pause again";
}

// Each call passes its own log message, so a line that should be absent can be looked up
// separately. The error's text goes into the `error` field and not into the message.
TEST(Heartbeat, FeedbackFailuresAreWarnedUnlessTheDeviceIsNotEnrolled) {
  Capture logs;
  hb::report_feedback({}, "ok");
  // The `true` marks a device that is not enrolled, the one failure here that must stay silent.
  hb::report_feedback(std::unexpected(hb::FeedbackError{true, "device enrollment is required"}), "not enrolled");
  hb::report_feedback(std::unexpected(hb::FeedbackError{false, "outbox: disk full"}),
                      "Installation feedback retry remains pending");
  auto events = logs.with_message("Installation feedback retry remains pending");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), "outbox: disk full");
  EXPECT_TRUE(logs.with_message("ok").empty());
  EXPECT_TRUE(logs.with_message("not enrolled").empty());
}

// A gate that answers as scripted and records what it was asked.
class ScriptedGate final : public ug::UpdateGate {
 public:
  // The three answers are used in order: a `skipped` value refuses the permit, so neither of the
  // others is reached; `check` comes next, and `stage` matters only once a version was offered.
  struct Script {
    std::optional<ug::Skipped> skipped;
    // Has three states: an error means the check failed, an empty optional that nothing is
    // offered, and a string is the version offered.
    std::expected<std::optional<std::string>, std::string> check = std::nullopt;  // the offered version
    std::expected<std::string, std::string> stage = std::string("0.80.0");
  };
  explicit ScriptedGate(Script s) : s_(std::move(s)) {}

  // Notes the trigger before it decides, so the test can check it for refused runs too. The permit
  // shares the two recording pointers, so they can still be read after it is gone.
  std::expected<std::unique_ptr<ug::Permit>, ug::Skipped> begin(ug::Trigger trigger) override {
    trigger_ = trigger;
    if (s_.skipped) return std::unexpected(*s_.skipped);
    return std::make_unique<ScriptedPermit>(s_, bearer_, watched_);
  }
  std::optional<ug::Trigger> trigger_;
  std::shared_ptr<std::string> bearer_ = std::make_shared<std::string>();
  std::shared_ptr<bool> watched_ = std::make_shared<bool>(false);  // staged with a progress callback

 private:
  struct ScriptedPermit final : ug::Permit {
    ScriptedPermit(Script s, std::shared_ptr<std::string> bearer, std::shared_ptr<bool> watched)
        : s(std::move(s)), bearer(std::move(bearer)), watched(std::move(watched)) {}
    rt::Task<std::expected<std::optional<vb::update::UpdateStatus::Available>, std::string>> check(
        std::string, std::string b, const vb::gateway::http::Client&) override {
      *bearer = b;
      // The first test asks whether the check failed, the second whether it offered anything. Only
      // then does `**s.check` yield the version, for example "0.80.0".
      if (!s.check) co_return std::unexpected(s.check.error());
      if (!*s.check) co_return std::nullopt;
      co_return vb::update::UpdateStatus::Available{**s.check, std::nullopt};
    }
    // An empty progress callback converts to false, which is how the test learns whether anyone
    // was following the download.
    rt::Task<std::expected<std::string, std::string>> stage(std::string, std::string, const vb::gateway::http::Client&,
                                                            vb::update::Progress progress) override {
      *watched = static_cast<bool>(progress);
      co_return s.stage;
    }
    Script s;
    std::shared_ptr<std::string> bearer;
    std::shared_ptr<bool> watched;
  };
  Script s_;
};

// Sends one "unsupported" answer per case through a scripted gate and checks which staging line,
// if any, is logged.
TEST(Heartbeat, StagingARequiredRelease) {
  using Why = ug::Skipped::Why;
  struct Case {
    const char* name;
    ScriptedGate::Script script;
    // With a null pointer none of the three lines may appear.
    const char* message;  // the one staging line, or none
  } cases[] = {
      {"staged",
       {std::nullopt, std::optional<std::string>("0.80.0"), std::string("0.80.0")},
       "required bridge release staged for the next launch"},
      {"nothing offered", {std::nullopt, std::nullopt, std::string("x")}, nullptr},
      {"check fails",
       {std::nullopt, std::unexpected(std::string("preflight: 500")), std::string("x")},
       "a newer bridge is required but staging it failed"},
      {"stage fails",
       {std::nullopt, std::optional<std::string>("0.80.0"), std::unexpected(std::string("signature mismatch"))},
       "a newer bridge is required but staging it failed"},
      {"policy off",
       {ug::Skipped{Why::PolicyOff, "by MDM"}, std::nullopt, std::string("x")},
       "a newer bridge is required; update manually"},
      {"cool-down", {ug::Skipped{Why::Recent, ""}, std::nullopt, std::string("x")}, nullptr},
      {"running", {ug::Skipped{Why::Running, ""}, std::nullopt, std::string("x")}, nullptr},
  };
  const std::vector<std::string> lines{"required bridge release staged for the next launch",
                                       "a newer bridge is required but staging it failed",
                                       "a newer bridge is required; update manually"};
  for (auto& c : cases) {
    Beat b;
    b.h.gateway.on("POST", "/v1/bridge/heartbeat",
                   Reply::text(200, R"({"min_bridge_version":"9.0.0","compatible":false})"));
    auto gate = std::make_shared<ScriptedGate>(c.script);
    Capture logs;
    // The send succeeds in every case, even when staging fails: the gateway took the report, and
    // staging problems show only in the log.
    ASSERT_TRUE(b.send(b.inputs(30s, gate))) << c.name;
    EXPECT_EQ(gate->trigger_, ug::Trigger::Unsupported) << c.name;
    // Looks for all three lines each time, so a wrong line next to the right one is caught as
    // well.
    for (const auto& line : lines)
      EXPECT_EQ(logs.with_message(line).size(), c.message && line == c.message ? 1u : 0u) << c.name << ": " << line;
    if (c.message && std::string(c.message) == lines[2]) {
      EXPECT_EQ(logs.with_message(lines[2])[0].field("reason"), "automatic updates are off: by MDM");
    }
    // A refused run has no permit, so the bearer would still be the empty starting value. Where
    // nothing was offered or the check failed, `watched_` is simply still false.
    if (!c.script.skipped) {
      EXPECT_EQ(*gate->bearer_, "jwt-1") << "the permit works with the heartbeat's bearer";
      EXPECT_FALSE(*gate->watched_) << c.name << ": nobody watches the heartbeat's download";
    }
  }
}

// The heartbeat reports what every serving thread added, none lost: more
// threads than the counter has lines, so some share one.
TEST(ProxyStats, AddsFromManyThreadsAllCount) {
  vb::proxy::ProxyStats stats;
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t)
    threads.emplace_back([&stats, t] {
      // `t` is captured by value because the loop goes on changing it while the threads run.
      for (int i = 0; i < 1000; ++i) {
        stats.forwarded_total.add(1);
        stats.tokens_in_total.add(static_cast<std::uint64_t>(t));
      }
    });
  // The totals are read after every thread has been joined, so no addition can still be pending.
  for (auto& t : threads) t.join();
  EXPECT_EQ(stats.forwarded_total.load(), 24'000u);
  // Thread t adds t a thousand times. The numbers 0 to 23 sum to 23 * 24 / 2 = 276, which makes
  // 276,000.
  EXPECT_EQ(stats.tokens_in_total.load(), 1000u * (23u * 24u / 2u));
  EXPECT_EQ(stats.tokens_out_total.load(), 0u);
}

}  // namespace
