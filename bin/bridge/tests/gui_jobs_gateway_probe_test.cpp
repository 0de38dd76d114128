// The desktop's gateway probe: what one probe finds against a local gateway,
// and how its outcome (cancelled, superseded, reachable or not) changes the
// state, the answer, the pushes and the notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/gui/handlers/gateway_probe.hpp>
#include <veltranquist_bridge/gui/handlers/gateway_probe/job.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

#include "gui_jobs_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
namespace probe = vb::gui::handlers::gateway_probe;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vb::gateway::catalog::CatalogFetchError;
using vb::gui::state::GatewayProbeOutcome;
using vb::gui::state::GatewayStatus;
using vb::gui::state::VerifiedIdentity;
using vb::gui_test::AppFixture;
using vb::gui_test::pushes;
using vb::gui_test::replies_to;
using vb::gui_test::UiEvent;
using vq_test_gateway::Reply;

namespace {

// The tests find the answer by the id, 7. Other requests in the same test use different ids so
// that their answers are not mixed up.
constexpr vb::wire::ipc::ReplyTarget kTarget{1, 7};

// Counts the desktop notifications whose title contains the given part. Each comparison adds 0 or
// 1, and calls of other kinds, such as reveal_path, add nothing.
std::size_t notifications(AppFixture& f, std::string_view title_part) {
  std::size_t n = 0;
  for (const auto& c : f.desktop->calls()) n += c.what == "notify" && c.first.find(title_part) != std::string::npos;
  return n;
}

// The gateway is copied from the current snapshot, because the handler discards an outcome whose
// gateway differs from the configured one. A test that wants that case overwrites the field
// afterwards.
GatewayProbeOutcome outcome_for(AppFixture& f, GatewayStatus status, std::optional<VerifiedIdentity> identity = {}) {
  GatewayProbeOutcome o;
  o.gateway = f.app->state()->snapshot().gateway_url;
  o.status = std::move(status);
  o.identity = std::move(identity);
  o.at_unix = f.unix_now;
  return o;
}

// Hands an outcome straight to the finishing handler, with no probe run and no network. An empty
// outcome stands for a cancelled probe, an empty target for a probe nobody waits for.
void finish(AppFixture& f, std::optional<GatewayProbeOutcome> outcome, std::optional<vb::wire::ipc::ReplyTarget> to) {
  probe::on_gateway_probe_finished(*f.app, UiEvent::GatewayProbeFinished{std::move(outcome), to});
}

// A bearer left in the cache by an earlier sign-in; its path.
std::filesystem::path cached_bearer() {
  const auto cache = vb::auth::cache::cache_path().value();
  std::filesystem::create_directories(cache.parent_path());
  // The content does not matter: the tests look only at whether the file is still there after the
  // probe.
  vb::fsutil_test::spit(cache, "{}");
  return cache;
}

TEST(GuiJobsGatewayProbe, LatencyIsWholeMillisecondsSaturating) {
  using namespace std::chrono;
  // Fractions are cut off, not rounded: 1,234.5 ms gives 1234, and 999,999 ns, one short of a
  // millisecond, gives 0.
  EXPECT_EQ(probe::latency_ms(nanoseconds(1'234'500'000)), 1234u);
  EXPECT_EQ(probe::latency_ms(nanoseconds(999'999)), 0u);
  EXPECT_EQ(probe::latency_ms(nanoseconds::max()), static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000));
  // A negative duration becomes 0. Cast directly to the unsigned result it would wrap to an
  // enormous latency.
  EXPECT_EQ(probe::latency_ms(nanoseconds(-5)), 0u);
}

TEST(GuiJobsGatewayProbe, UnreadableConfigurationNamesTheDefaultGateway) {
  AppFixture f;
  // The array is never closed, so the TOML does not parse and no gateway address can be read from
  // it. The outcome must still name some gateway, and takes the built-in default.
  f.home.write_config("gateway_url = [\n");
  const auto o = f.home.run(probe::probe(*f.home.http, false));
  EXPECT_EQ(o.gateway, std::string(vb::brand::get().default_gateway_url));
  const auto* down = o.status.as<GatewayStatus::Unreachable>();
  ASSERT_NE(down, nullptr);
  ASSERT_FALSE(o.catalog.has_value());
  const auto* cat = o.catalog.error().as<CatalogFetchError::Unreachable>();
  ASSERT_NE(cat, nullptr);
  // Status and catalog fail for one cause and must give the same reason, so the page does not show
  // two explanations for it.
  EXPECT_EQ(cat->reason, down->reason);
  EXPECT_FALSE(o.identity);
  EXPECT_FALSE(o.credential_error);
}

TEST(GuiJobsGatewayProbe, WithoutCredentialsTheProbeIsSignedOutAndDropsTheCachedBearer) {
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "gateway up" : "gateway down");
    AppFixture f;
    f.home.write_config("gateway_url = \"" + f.home.origin() + "\"\n");
    // A gateway that answers 503 to the health check counts as unreachable, although the
    // connection itself worked.
    f.home.gw().on("GET", "/health", up ? Reply::text(200, "ok") : Reply::text(503, "down"));
    const auto cache = cached_bearer();

    const auto o = f.home.run(probe::probe(*f.home.http, false));
    EXPECT_EQ(o.gateway, f.home.origin());
    EXPECT_EQ(o.status.is<GatewayStatus::Reachable>(), up);
    EXPECT_FALSE(o.identity);
    EXPECT_FALSE(o.credential_error);
    // A stale bearer cannot outlive its credentials, nor wait for the gateway to come back.
    EXPECT_FALSE(std::filesystem::exists(cache));
    ASSERT_FALSE(o.catalog.has_value());
    // With the gateway down, the test asks only that the catalog failed. The signed-out reason is
    // expected when the gateway answers and credentials are what is lacking.
    if (!up) continue;
    const auto* signed_out = o.catalog.error().as<CatalogFetchError::SignedOut>();
    ASSERT_NE(signed_out, nullptr);
    EXPECT_THAT(signed_out->reason, StartsWith("sign in to fetch the bridge profile: "));
  }
}

TEST(GuiJobsGatewayProbe, GatewayDownKeepsTheCacheOfAConfiguredCredential) {
  AppFixture f;
  vb::fsutil_test::spit(f.home.dir.path() / "pat.txt", "vqb_pat_one.secret\n");
  // A token file counts as a configured credential. That is the one difference from the
  // gateway-down case of the previous test, where the cached bearer is deleted.
  f.home.write_config("gateway_url = \"" + f.home.origin() + "\"\n[pat]\nfile = \"~/pat.txt\"\n");
  f.home.gw().on("GET", "/health", Reply::text(503, "down"));
  const auto cache = cached_bearer();

  const auto o = f.home.run(probe::probe(*f.home.http, false));
  const auto* down = o.status.as<GatewayStatus::Unreachable>();
  ASSERT_NE(down, nullptr);
  EXPECT_FALSE(o.identity);
  EXPECT_FALSE(o.credential_error);
  // An outage says nothing about whether the credential is still good, so the cached bearer stays
  // for when the gateway returns.
  EXPECT_TRUE(std::filesystem::exists(cache));
  ASSERT_FALSE(o.catalog.has_value());
  ASSERT_NE(o.catalog.error().as<CatalogFetchError::Unreachable>(), nullptr);
  EXPECT_EQ(o.catalog.error().as<CatalogFetchError::Unreachable>()->reason, down->reason);
  // No identity is sought from a gateway that does not answer.
  for (const auto& r : f.home.gw().requests()) EXPECT_EQ(r.target, "/health");
}

TEST(GuiJobsGatewayProbe, ASecondRequestWhileOneRunsAndACancelledProbe) {
  AppFixture f;
  f.home.write_config("gateway_url = \"" + f.home.origin() + "\"\n");
  Reply slow = Reply::text(200, "ok");
  // Three seconds keep the first probe running while the second request and the cancellation are
  // made. With an immediate reply the probe could finish first and neither case would be reached.
  slow.delay = std::chrono::milliseconds(3000);
  f.home.gw().on("GET", "/health", slow);
  f.open_window();
  // A recognisable earlier status: starting the probe replaces it with Probing, and cancelling
  // must bring back exactly this value, latency 9 included.
  f.app->state()->snap_mut()->gateway_status = GatewayStatus::Reachable{9};

  probe::on_gateway_probe_requested(*f.app, UiEvent::GatewayProbeRequested{kTarget});
  EXPECT_TRUE(f.app->state()->snapshot().gateway_status.is<GatewayStatus::Probing>());
  EXPECT_EQ(pushes(f.scripts(), "gateway.changed").back().at("state"), "probing");
  // The second request is answered under its own id, 8, without waiting and without starting
  // another probe. The first target, 7, stays open until its probe ends.
  probe::on_gateway_probe_requested(*f.app, UiEvent::GatewayProbeRequested{vb::wire::ipc::ReplyTarget{1, 8}});
  ASSERT_EQ(replies_to(f.scripts(), 8).size(), 1u);
  EXPECT_EQ(replies_to(f.scripts(), 8)[0].at("value"), json::parse(R"({"inFlight":true})"));

  f.app->state()->cancel_scope(vb::gui::state::CancelScope::GatewayProbe);
  auto finished = vb::gui_test::wait_for_event(f, "GatewayProbeFinished");
  ASSERT_TRUE(finished);
  auto event = std::move(*finished->as<UiEvent::GatewayProbeFinished>());
  // A cancelled probe still posts its finished event, with no outcome but with the original
  // target. Without that target the waiting page would never get an answer.
  EXPECT_FALSE(event.outcome);
  ASSERT_TRUE(event.reply_to);
  EXPECT_EQ(event.reply_to->id, kTarget.id);

  // Waiting for the event does not handle it, so the handler is called by hand. It restores the
  // earlier status, clears the in-flight mark and answers.
  probe::on_gateway_probe_finished(*f.app, std::move(event));
  EXPECT_EQ(f.app->state()->snapshot().gateway_status, GatewayStatus(GatewayStatus::Reachable{9}));
  EXPECT_FALSE(f.app->state()->gateway_probe_in_flight());
  ASSERT_EQ(replies_to(f.scripts(), kTarget.id).size(), 1u);
  EXPECT_EQ(replies_to(f.scripts(), kTarget.id)[0].at("value"), json::parse(R"({"state":"cancelled"})"));
}

TEST(GuiJobsGatewayProbe, AnOutcomeForAnotherGatewayIsDiscarded) {
  AppFixture f;
  f.open_window();
  f.app->state()->snap_mut()->gateway_status = GatewayStatus::Unreachable{"before"};
  // Puts Probing in place of the status set above. The discarded outcome must undo this, or the
  // page would show a probe that no longer runs.
  f.app->state()->mark_probing();
  auto o = outcome_for(f, GatewayStatus::Reachable{4});
  // As if the configuration had moved to another gateway during the probe: the outcome no longer
  // describes the one in use.
  o.gateway = "https://moved.example";
  finish(f, o, kTarget);
  const auto s = f.app->state()->snapshot();
  EXPECT_EQ(s.gateway_status, GatewayStatus(GatewayStatus::Unreachable{"before"}));
  // A discarded outcome leaves no probe time either, since the current gateway was not probed.
  EXPECT_FALSE(s.last_probe_at_unix);
  EXPECT_EQ(replies_to(f.scripts(), kTarget.id).at(0).at("value"), json::parse(R"({"state":"superseded"})"));
  EXPECT_EQ(notifications(f, "cannot reach the gateway"), 0u);
}

TEST(GuiJobsGatewayProbe, AnswersByStatus) {
  AppFixture f;
  f.open_window();
  const auto before = pushes(f.scripts(), "state.changed").size();
  // The answer's identity carries the missing tenant as an explicit null and the expiry 99, but
  // not the verification time 1 that the record also holds.
  finish(f, outcome_for(f, GatewayStatus::Reachable{12}, VerifiedIdentity{"a@example.com", "u1", std::nullopt, 99, 1}),
         vb::wire::ipc::ReplyTarget{1, 1});
  EXPECT_EQ(
      replies_to(f.scripts(), 1).at(0).at("value"),
      json::parse(
          R"({"state":"reachable","latencyMs":12,"identity":{"email":"a@example.com","user_id":"u1","tenant_id":null,"exp_unix":99}})"));
  EXPECT_EQ(f.app->state()->snapshot().last_probe_at_unix, f.unix_now);
  EXPECT_EQ(pushes(f.scripts(), "state.changed").size(), before + 1);

  // Down, with a page waiting: the page gets the reason as its answer, not as an error push.
  finish(f, outcome_for(f, GatewayStatus::Unreachable{"connection refused"}), vb::wire::ipc::ReplyTarget{1, 2});
  const auto answer = replies_to(f.scripts(), 2).at(0);
  EXPECT_EQ(answer.at("ok"), false);
  EXPECT_EQ(answer.at("error").at("scope"), "gateway");
  EXPECT_EQ(answer.at("error").at("code"), "unreachable");
  EXPECT_EQ(answer.at("error").at("message"), "connection refused");
  EXPECT_TRUE(pushes(f.scripts(), "error").empty());

  // Down, nobody waiting: only the error push.
  finish(f, outcome_for(f, GatewayStatus::Unreachable{"timed out"}), std::nullopt);
  ASSERT_EQ(pushes(f.scripts(), "error").size(), 1u);
  EXPECT_EQ(pushes(f.scripts(), "error")[0].at("message"), "timed out");
}

TEST(GuiJobsGatewayProbe, UnreachableNoticeOnlyAfterASyncAndOnceUntilCleared) {
  AppFixture f;
  // Nobody waits for these outcomes, so what is counted below depends on the state alone.
  const auto down = [&] { finish(f, outcome_for(f, GatewayStatus::Unreachable{"refused"}), std::nullopt); };
  down();
  EXPECT_EQ(notifications(f, "cannot reach the gateway"), 0u);  // never synced: nothing is ungoverned

  // A sync summary marks the machine as having been synced, which makes an outage worth a notice.
  // The outage before it must not have used up the single notice.
  f.app->state()->snap_mut()->last_sync_summary = "3 plugins";
  down();
  down();
  // Two outages in a row give one notice: the second finds the first still standing.
  EXPECT_EQ(notifications(f, "cannot reach the gateway"), 1u);
  const auto calls = f.desktop->calls();
  EXPECT_EQ(calls.back().second, "Agent traffic is ungoverned until it comes back: refused");

  // A reachable outcome clears the standing notice, so the next outage is announced again and the
  // total becomes 2.
  finish(f, outcome_for(f, GatewayStatus::Reachable{3}), std::nullopt);
  down();
  EXPECT_EQ(notifications(f, "cannot reach the gateway"), 2u);
}

TEST(GuiJobsGatewayProbe, SessionNoticeRules) {
  struct Case {
    const char* name;
    bool pat_file;
    std::optional<std::int64_t> expires_in;  // seconds from now
    bool notified;
  };
  // The limit is one day, inclusive: 86,400 seconds left gives a notice, 86,401 does not. An
  // expiry already past counts too. With a token file in use there is no notice, even with 60
  // seconds left.
  for (const auto& c : {Case{"a day left", false, 86'400, true}, Case{"a day and a second", false, 86'401, false},
                        Case{"expired", false, -10, true}, Case{"no expiry", false, std::nullopt, false},
                        Case{"token file", true, 60, false}}) {
    AppFixture f;
    f.app->state()->snap_mut()->token_file_present = c.pat_file;
    std::optional<std::uint64_t> exp;
    // The sum is made in signed numbers so that -10 gives a time ten seconds ago; only the result
    // is turned unsigned.
    if (c.expires_in) exp = static_cast<std::uint64_t>(static_cast<std::int64_t>(f.unix_now) + *c.expires_in);
    finish(f, outcome_for(f, GatewayStatus::Reachable{1}, VerifiedIdentity{"a@example.com", "u", "t", exp, 1}),
           std::nullopt);
    // The same outcome a second time: a notice that is due must be shown once, not after each
    // probe.
    finish(f, outcome_for(f, GatewayStatus::Reachable{1}, VerifiedIdentity{"a@example.com", "u", "t", exp, 1}),
           std::nullopt);
    EXPECT_EQ(notifications(f, "session expires soon"), c.notified ? 1u : 0u) << c.name;
  }
}

}  // namespace
