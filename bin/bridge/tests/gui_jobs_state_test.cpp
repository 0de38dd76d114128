// The page's state object: its keys in order, the values it computes, and the
// push that goes out only when what the page shows has changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/server_json.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>

#include "gui_jobs_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
namespace emit = vb::gui::emit;
namespace server_json = vb::gui::server_json;
using vb::gui::state::GatewayStatus;
using vb::gui_test::AppFixture;
using vb::gui_test::pushes;

namespace {

// Relies on boost::json objects keeping their keys in insertion order, which lets the tests check
// the order the page receives. A value that is not an object makes as_object throw.
std::vector<std::string> keys_of(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// Takes a new snapshot on each call, so a change made to the state just before is already
// included. A payload that cannot be written makes value() throw and ends the test.
json::value payload_of(AppFixture& f) {
  return server_json::state_payload_json(f.app->state()->snapshot(), f.context->proxy()).value();
}

TEST(GuiJobsStatePayload, KeysInOrderAndTheCredentialErrorOnlyWhenRecorded) {
  AppFixture f;
  // The exact order is part of the check: a new key has to be added here at the place where the
  // payload writes it.
  const std::vector<std::string> expected{"gateway_url",
                                          "gateway_configured",
                                          "config_file",
                                          "pat_file",
                                          "config_present",
                                          "pat_present",
                                          "plugins_dir",
                                          "last_sync_summary",
                                          "last_sync_report",
                                          "skill_count",
                                          "agent_count",
                                          "plugin_count",
                                          "malformed_plugin_count",
                                          "last_validation",
                                          "last_validation_at_unix",
                                          "health",
                                          "inference_catalog",
                                          "startup_faults",
                                          "elevated",
                                          "sync_in_flight",
                                          "cached_token",
                                          "token",
                                          "gateway_status",
                                          "verified_identity",
                                          "identity",
                                          "cloud_tone",
                                          "overall",
                                          "signed_in",
                                          "last_probe_at_unix",
                                          "proxy_stats",
                                          "mcp_auth",
                                          "mcp_auth_probe_in_flight",
                                          "mcp_auth_tone",
                                          "update",
                                          "pending_device_action",
                                          "app_name",
                                          "sign_in_label",
                                          "sign_in_hint",
                                          "docs_url",
                                          "contact_email",
                                          "pitch_head",
                                          "pitch_body",
                                          "demo_notice"};
  auto keys = keys_of(payload_of(f));
  // The agents' keys follow; the application's own come first, in this order.
  keys.resize(std::min(keys.size(), expected.size()));
  EXPECT_EQ(keys, expected);

  f.app->state()->snap_mut()->credential_error = "authentication: no provider succeeded";
  auto with_error = keys_of(payload_of(f));
  // Guards the index below, which would read past the end of a shorter list.
  ASSERT_GT(with_error.size(), 18u);
  // Counted from 0, index 17 is where startup_faults stands in the list above. The error is
  // slipped in right after inference_catalog and moves the rest back by one.
  EXPECT_EQ(with_error[17], "credential_error");
  EXPECT_EQ(payload_of(f).at("credential_error"), "authentication: no provider succeeded");
}

TEST(GuiJobsStatePayload, ComputedValues) {
  struct Case {
    std::optional<std::uint64_t> ttl;
    std::string tone, code;
  };
  // The border is ten minutes: 599 seconds left is "expiring", 600 is still "valid". Without a
  // cached token there is no time to judge, and the code is "missing".
  for (const auto& c :
       {Case{std::nullopt, "err", "missing"}, Case{599, "warn", "expiring"}, Case{600, "ok", "valid"}}) {
    AppFixture f;
    if (c.ttl) f.app->state()->snap_mut()->cached_token = vb::gui::state::CachedToken{*c.ttl, 40};
    const auto token = payload_of(f).at("token");
    EXPECT_EQ(token.at("tone"), c.tone.c_str()) << c.code;
    EXPECT_EQ(token.at("code"), c.code.c_str());
  }

  AppFixture f;
  {
    // The inner block lets go of the mutable handle before payload_of reads the state again.
    auto s = f.app->state()->snap_mut();
    s->gateway_status = GatewayStatus::Reachable{42};
    s->verified_identity = vb::gui::state::VerifiedIdentity{"a@example.com", "u1", "t1", 1'900'000'000, 5};
  }
  auto p = payload_of(f);
  EXPECT_EQ(p.at("signed_in"), true);
  EXPECT_EQ(p.at("gateway_status"),
            json::parse(R"({"tone":"ok","code":"reachable","settled":true,"latency_ms":42,"reason":null})"));
  // Only the gateway status changes; the verified identity stays in place. signed_in must still
  // turn false, so it depends on both.
  f.app->state()->snap_mut()->gateway_status = GatewayStatus::Unreachable{"refused"};
  p = payload_of(f);
  EXPECT_EQ(p.at("signed_in"), false);
  EXPECT_EQ(p.at("gateway_status").at("reason"), "refused");
  // The latency key remains, as null, so the page can read the same keys in both states; the 42 of
  // the earlier status must not linger.
  EXPECT_EQ(p.at("gateway_status").at("latency_ms"), nullptr);
  EXPECT_EQ(p.at("app_name"), std::string(vb::brand::get().app_name).c_str());
}

TEST(GuiJobsStateSemantic, VolatileValuesAreBlanked) {
  AppFixture f;
  {
    auto s = f.app->state()->snap_mut();
    s->gateway_status = GatewayStatus::Reachable{42};
    s->last_probe_at_unix = 1000;
    s->cached_token = vb::gui::state::CachedToken{900, 40};
    s->verified_identity = vb::gui::state::VerifiedIdentity{"a@example.com", "u1", "t1", 1'900'000'000, 5};
    vb::proxy::mcp_probe::McpServerAuth server;
    server.id = "docs";
    server.latency_ms = 17;
    server.probed_at_unix = 123;
    s->mcp_auth.push_back(server);
  }
  // Both forms are made from this one payload, so the differences below come from the blanking and
  // not from a state that changed in between.
  auto payload = server_json::state_payload(f.app->state()->snapshot(), f.context->proxy());
  const auto full = payload.to_json().value();
  const auto semantic = vb::wire::StatePayload::semantic_value(payload).value();
  EXPECT_EQ(full.at("last_probe_at_unix"), 1000);
  EXPECT_EQ(semantic.at("last_probe_at_unix"), nullptr);
  EXPECT_EQ(semantic.at("gateway_status").at("latency_ms"), nullptr);
  // The time to live counts down by itself and is set to 0, while the token length stays: a
  // different token should count as a change, the passing of time should not.
  EXPECT_EQ(semantic.at("cached_token").at("ttl_seconds"), 0);
  EXPECT_EQ(semantic.at("cached_token").at("length"), 40);
  EXPECT_EQ(semantic.at("verified_identity").at("exp_unix"), nullptr);
  // Blanking keeps the type of a field: the optional expiry becomes null, the verification time, a
  // plain number, becomes 0.
  EXPECT_EQ(semantic.at("verified_identity").at("verified_at_unix"), 0);
  EXPECT_EQ(semantic.at("verified_identity").at("email"), "a@example.com");
  const auto& server = semantic.at("mcp_auth").at(0).as_object();
  // Inside a server entry the volatile fields are removed, not blanked, so contains is checked
  // here instead of a null value.
  EXPECT_FALSE(server.contains("probed_at_unix"));
  EXPECT_FALSE(server.contains("latency_ms"));
  EXPECT_FALSE(server.contains("session_id"));
  EXPECT_EQ(server.at("id"), "docs");
}

TEST(GuiJobsStatePush, PushesOnlyWhatTheUserCanSeeChanging) {
  AppFixture f;
  f.open_window();
  const auto state_pushes = [&] { return pushes(f.scripts(), "state.changed").size(); };

  // Nothing has been delivered to this page yet, so the first call pushes whatever the state is.
  emit::emit_state_if_changed(*f.app);
  ASSERT_EQ(state_pushes(), 1u);
  // Only a new probe time and latency: nothing the page shows changed.
  {
    auto s = f.app->state()->snap_mut();
    // The probe time is blanked in the semantic form, so this state equals the delivered one and
    // the count has to stay at 1.
    s->last_probe_at_unix = 2000;
  }
  emit::emit_state_if_changed(*f.app);
  EXPECT_EQ(state_pushes(), 1u);

  // A changed overall verdict goes out, with the volatile values included.
  f.app->state()->set_sync_in_flight(true);
  emit::emit_state_if_changed(*f.app);
  ASSERT_EQ(state_pushes(), 2u);
  // The comparison uses the blanked form, but the push sends the full one. The probe time 2000,
  // held back a moment ago, therefore reaches the page with this push.
  EXPECT_EQ(pushes(f.scripts(), "state.changed").back().at("last_probe_at_unix"), 2000);
  EXPECT_EQ(pushes(f.scripts(), "state.changed").back().at("overall").at("code"), "syncing");

  // A reloaded page forgets what it was shown: the next call pushes.
  f.app->last_delivered_state().reset();
  // The state is the same as at the last push; clearing the delivered value alone is what makes
  // this call push.
  emit::emit_state_if_changed(*f.app);
  EXPECT_EQ(state_pushes(), 3u);
}

TEST(GuiJobsStatePush, ARefusedOrImpossiblePushKeepsTheLastDeliveredValue) {
  AppFixture f;
  emit::emit_state_if_changed(*f.app);  // no window yet
  // Had the value been recorded without a window, the first page to open would be taken as up to
  // date and would get no state.
  EXPECT_FALSE(f.app->last_delivered_state().has_value());

  auto& view = f.open_window();
  emit::emit_state_if_changed(*f.app);
  ASSERT_TRUE(f.app->last_delivered_state().has_value());
  // A copy, not a reference, so that it still holds the old value when it is compared after the
  // failed push.
  const auto delivered = *f.app->last_delivered_state();
  // A visible change is needed here: without one the next call would find nothing to push and the
  // failure would never be reached.
  f.app->state()->set_sync_in_flight(true);
  view.fail_evaluate = "page gone";
  emit::emit_state_if_changed(*f.app);
  // The delivered value must stay the old one. Recording the new state although the page never got
  // it would hold it back until something else changed.
  EXPECT_EQ(*f.app->last_delivered_state(), delivered);
  view.fail_evaluate.reset();
  // Counted after the failed attempt, so the check holds whether or not the view kept the refused
  // script.
  const auto before = pushes(view.scripts, "state.changed").size();
  // The state has not changed since the failure. It goes out now because it still differs from the
  // last delivered value, so a failed push is made up for by the next call.
  emit::emit_state_if_changed(*f.app);
  EXPECT_EQ(pushes(view.scripts, "state.changed").size(), before + 1);
}

TEST(GuiJobsStatePush, SyncProgressAndGatewayPushes) {
  AppFixture f;
  f.open_window();
  struct Case {
    std::string phase;
    bool failed, terminal;
  };
  // terminal tells the page to stop waiting: true for completed, cancelled and failed, false for
  // started. failed is true for one phase only, so a cancelled sync ends without being shown as an
  // error.
  for (const auto& c : {Case{"started", false, false}, Case{"completed", false, true}, Case{"cancelled", false, true},
                        Case{"failed", true, true}}) {
    emit::emit_sync_progress(*f.app, c.phase, c.phase == "started" ? std::nullopt : std::optional<std::string>("done"));
    const auto p = pushes(f.scripts(), "sync.progress").back();
    // All five keys are present in each phase, including "started", which has no summary; a value
    // that is not there is sent as null, as plugins shows.
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"phase", "summary", "failed", "terminal", "plugins"}));
    EXPECT_EQ(p.at("failed"), c.failed) << c.phase;
    EXPECT_EQ(p.at("terminal"), c.terminal) << c.phase;
    EXPECT_EQ(p.at("plugins"), nullptr);
  }

  {
    auto s = f.app->state()->snap_mut();
    s->gateway_status = GatewayStatus::Reachable{3};
    s->last_probe_at_unix = 77;
    // Just an email and a verification time, with user id, tenant and expiry unknown: that is
    // enough for signedIn, together with a reachable gateway.
    s->verified_identity =
        vb::gui::state::VerifiedIdentity{"a@example.com", std::nullopt, std::nullopt, std::nullopt, 5};
  }
  emit::emit_gateway_changed(*f.app);
  const auto g = pushes(f.scripts(), "gateway.changed").back();
  EXPECT_EQ(keys_of(g),
            (std::vector<std::string>{"state", "identity", "verified_identity", "lastProbeAtUnix", "signedIn"}));
  EXPECT_EQ(g.at("state"), "reachable");
  EXPECT_EQ(g.at("identity").at("email"), "a@example.com");
  // The identity is sent under two keys, which must hold the same object, whichever of them the
  // page reads.
  EXPECT_EQ(g.at("identity"), g.at("verified_identity"));
  EXPECT_EQ(g.at("lastProbeAtUnix"), 77);
  EXPECT_EQ(g.at("signedIn"), true);
}

}  // namespace
