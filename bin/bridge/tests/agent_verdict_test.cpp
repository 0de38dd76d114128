// Agent verdicts: profile classification, the verdict cascade, sync-only
// agents, pending steps, the fleet fold and the JSON the page receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veltranquist_bridge/install/profile_inputs/error.hpp>
#include <veltranquist_bridge/integration/agent_fleet.hpp>
#include <veltranquist_bridge/integration/agent_health.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/profile_state.hpp>
#include <veltranquist_bridge/integration/sync_only.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/raw.hpp>

namespace vb = veltranquist_bridge;
namespace in = veltranquist_bridge::integration;
using in::AgentAction;
using in::AgentInputs;
using in::AgentReason;
using in::AgentState;
using in::AgentVerdict;
using in::ApplyFailure;
using in::PendingStep;
using in::ProfileState;
using in::StaleReason;
using vb::verdict::AppInstallState;
using vb::verdict::ProxyProbeState;
using vb::verdict::Tone;

namespace {

// The defaults describe an installed agent that is not running and was probed at second 1000, so a
// case spells out only what it changes. An empty running value means the probe could not tell,
// which the rules treat differently from false.
in::HostAppSnapshot snapshot(ProfileState profile, AppInstallState installed = AppInstallState::Installed,
                             std::uint64_t probed_at = 1000, std::optional<bool> running = false) {
  in::HostAppSnapshot s;
  s.host_id = veltranquist_models::HostKind::Hermes;
  s.display_name = "Hermes";
  s.profile_state = std::move(profile);
  s.app_installed = installed;
  s.probed_at_unix = probed_at;
  s.host_running = running;
  return s;
}

// Baseline that passes every earlier rule and ends at Working with the reason governed and the
// action Open. Pending step, failures and provider lists stay at their defaults. models_known is
// left unset on purpose: setting it without anything else already yields no-models.
AgentInputs healthy() {
  AgentInputs in;
  in.snapshot = snapshot(ProfileState::Installed{});
  in.proxy_probe = ProxyProbeState::Listening;
  in.has_download = true;
  in.can_open = true;
  return in;
}

std::string json(const AgentVerdict& v) { return veltranquist_json::to_string(v); }

// Each case starts from the healthy baseline and disturbs one or two inputs, so the expected
// verdict shows which rule fired. Where a case triggers two rules at once, the result pins their
// order, and reordering the rules would show up here.
TEST(AgentVerdictCascade, FirstRuleThatAppliesWins) {
  struct Case {
    std::string name;
    std::function<void(AgentInputs&)> setup;
    AgentState state;
    Tone tone;
    // Comparing the text checks the code and its payload together, including member order and how
    // lists are joined.
    std::string reason;  // the reason's JSON
    std::optional<AgentAction> action;
    std::optional<AgentAction> secondary = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"no probe yet", [](AgentInputs& i) { i.snapshot.reset(); }, AgentState::Checking, Tone::Unknown,
       R"({"code":"never-probed"})", std::nullopt},
      {"app missing",
       [](AgentInputs& i) { i.snapshot = snapshot(ProfileState::Absent{}, AppInstallState::NotInstalled); },
       AgentState::NotInstalled, Tone::Unknown, R"({"code":"app-missing"})", AgentAction::Download},
      {"leftover configuration of an uninstalled agent",
       [](AgentInputs& i) { i.snapshot = snapshot(ProfileState::Installed{}, AppInstallState::NotInstalled); },
       AgentState::NotInstalled, Tone::Unknown, R"({"code":"leftover-config"})", AgentAction::Download,
       AgentAction::RemoveLeftover},
      {"approval waiting 479 s",
       [](AgentInputs& i) {
         // The wait is the probe time minus the start of the pending step, 1479 - 1000 = 479 s,
         // one second short of the limit. The awaiting step also outranks the absent profile,
         // which alone would give NotSetUp.
         i.snapshot = snapshot(ProfileState::Absent{}, AppInstallState::Installed, 1479);
         i.pending = PendingStep::AwaitingApproval{1000};
       },
       AgentState::NeedsApproval, Tone::Warn, R"({"code":"awaiting-os-approval"})", AgentAction::OpenDeviceManagement},
      {"approval waiting 480 s",
       [](AgentInputs& i) {
         // 1480 - 1000 = 480 s, so the limit itself already counts as expired. The offer is then
         // made again instead of pointing at device management.
         i.snapshot = snapshot(ProfileState::Absent{}, AppInstallState::Installed, 1480);
         i.pending = PendingStep::AwaitingApproval{1000};
       },
       AgentState::ApprovalExpired, Tone::Warn, R"({"code":"approval-expired"})", AgentAction::OfferAgain,
       AgentAction::ShowProfileFile},
      {"approval since the end of time never expires",
       [](AgentInputs& i) {
         // The two times are only 99 s apart, so the approval is still fresh. Adding 480 to the
         // start would wrap around 64 bits to 379, and the probe time would then look long past
         // the deadline.
         i.snapshot = snapshot(ProfileState::Absent{}, AppInstallState::Installed, ~0ull - 1);
         i.pending = PendingStep::AwaitingApproval{~0ull - 100};
       },
       AgentState::NeedsApproval, Tone::Warn, R"({"code":"awaiting-os-approval"})", AgentAction::OpenDeviceManagement},
      {"absent", [](AgentInputs& i) { i.snapshot = snapshot(ProfileState::Absent{}); }, AgentState::NotSetUp,
       Tone::Warn, R"({"code":"absent"})", AgentAction::Connect},
      {"partial",
       [](AgentInputs& i) {
         // The missing keys are joined with a comma and a space into one string, in the order
         // given.
         i.snapshot = snapshot(ProfileState::Partial{{"api_key", "base_url"}});
       },
       AgentState::Attention, Tone::Warn, R"({"code":"partial","missing":"api_key, base_url"})", AgentAction::Repair},
      {"stale port repairs even when an update needs approval",
       [](AgentInputs& i) {
         // The cause is looked at before the approval flag: a wrong port gives Repair here, while
         // the same flag on a stale model list in the next case gives UpdateAdmin.
         i.snapshot = snapshot(ProfileState::Stale{{"base_url"}, StaleReason::ProxyPort});
         i.snapshot->update_needs_approval = true;
       },
       AgentState::NeedsReapply, Tone::Warn, R"({"code":"stale","cause":"proxy_port","keys":"base_url"})",
       AgentAction::Repair},
      {"stale models needing approval",
       [](AgentInputs& i) {
         // For a stale model list the flag does decide, and the state becomes NeedsAdminApproval.
         // The reason stays the same stale code, so cause and keys remain visible.
         i.snapshot = snapshot(ProfileState::Stale{{"models", "x"}, StaleReason::ModelList});
         i.snapshot->update_needs_approval = true;
       },
       AgentState::NeedsAdminApproval, Tone::Warn, R"({"code":"stale","cause":"model_list","keys":"models, x"})",
       AgentAction::UpdateAdmin},
      {"stale settings",
       [](AgentInputs& i) {
         // Without the approval flag the state matches the stale port, but the action is Update
         // and not Repair.
         i.snapshot = snapshot(ProfileState::Stale{{"k"}, StaleReason::Settings});
       },
       AgentState::NeedsReapply, Tone::Warn, R"({"code":"stale","cause":"settings","keys":"k"})", AgentAction::Update},
      {"unverifiable", [](AgentInputs& i) { i.snapshot = snapshot(ProfileState::Unverifiable{"bad toml"}); },
       AgentState::Attention, Tone::Warn, R"({"code":"unverifiable","detail":"bad toml"})", AgentAction::Verify},
      {"failures needing elevation",
       [](AgentInputs& i) {
         // The last field of a failure says that it needs elevation. With it set on both, one
         // elevated update is offered. The profile is still Installed, so failures outrank a good
         // profile. The detail joins "host: message" pairs with semicolons.
         i.failures = {{"claude-desktop", "declined", true}, {"cowork-plugins", "x", true}};
       },
       AgentState::NeedsAdminApproval, Tone::Warn,
       R"({"code":"sync-failed","detail":"claude-desktop: declined; cowork-plugins: x"})", AgentAction::UpdateAdmin},
      {"mixed failures",
       [](AgentInputs& i) {
         // One failure without the elevation flag is enough to drop UpdateAdmin. No action is
         // offered, but the detail still lists both failures.
         i.failures = {{"a", "x", true}, {"b", "y", false}};
       },
       AgentState::Attention, Tone::Warn, R"({"code":"sync-failed","detail":"a: x; b: y"})", std::nullopt},
      {"personal key missing",
       [](AgentInputs& i) {
         // models_known alone would give no-models, as a later case shows, so the provider lists
         // are checked before that rule. Otherwise the user would hear that there are no models
         // without learning which key is missing.
         i.models_known = true;
         i.personal_key_providers = {"OpenAI", "Gemini"};
       },
       AgentState::Attention, Tone::Warn, R"({"code":"personal-key-missing","providers":"OpenAI, Gemini"})",
       AgentAction::AddPersonalKey},
      {"no key",
       [](AgentInputs& i) {
         // Same setup with the other provider list: the state is the same, but no action goes with
         // it.
         i.models_known = true;
         i.keyless_providers = {"anthropic"};
       },
       AgentState::Attention, Tone::Warn, R"({"code":"no-key","providers":"anthropic"})", std::nullopt},
      {"no models", [](AgentInputs& i) { i.models_known = true; }, AgentState::Attention, Tone::Warn,
       R"({"code":"no-models"})", std::nullopt},
      {"restart pending while running",
       [](AgentInputs& i) {
         // The pending restart counts only while the host is known to be running. The next case
         // keeps running at false and falls through to governed.
         i.snapshot->host_running = true;
         i.pending = PendingStep::RestartPending{};
       },
       AgentState::RestartNeeded, Tone::Warn, R"({"code":"restart-pending"})", AgentAction::Restart},
      {"restart pending but not running falls through",
       [](AgentInputs& i) { i.pending = PendingStep::RestartPending{}; }, AgentState::Working, Tone::Ok,
       R"({"code":"governed","when_unix":1000})", AgentAction::Open},
      {"proxy timeout", [](AgentInputs& i) { i.proxy_probe = ProxyProbeState::Timeout; }, AgentState::Down, Tone::Err,
       R"({"code":"proxy-down","probe":"timeout"})", AgentAction::Verify},
      {"proxy not configured", [](AgentInputs& i) { i.proxy_probe = ProxyProbeState::Unconfigured; }, AgentState::Ready,
       Tone::Ok, R"({"code":"awaiting"})", AgentAction::Open},
      {"proxy unknown", [](AgentInputs& i) { i.proxy_probe = ProxyProbeState::Unknown; }, AgentState::Checking,
       Tone::Unknown, R"({"code":"never-probed"})", std::nullopt},
      {"governed at an unknown time",
       [](AgentInputs& i) {
         // Zero stands for an unknown probe time and is written as null, not as a date in 1970.
         // Clearing can_open removes the Open action but leaves the state at Working.
         i.snapshot->probed_at_unix = 0;
         i.can_open = false;
       },
       AgentState::Working, Tone::Ok, R"({"code":"governed","when_unix":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline for each case keeps one setup from leaking into the next.
    AgentInputs inputs = healthy();
    c.setup(inputs);
    const auto v = in::agent_health::verdict(inputs);
    EXPECT_EQ(v.state, c.state);
    EXPECT_EQ(v.tone, c.tone);
    EXPECT_EQ(veltranquist_json::to_string(v.reason), c.reason);
    EXPECT_EQ(v.action, c.action);
    EXPECT_EQ(v.secondary_action, c.secondary);
  }
}

// The flags are derived separately from the state. is_installed in particular follows the profile
// and not the application, which the stale agent at the end of this test shows.
TEST(AgentVerdictCascade, Flags) {
  auto v = in::agent_health::verdict(healthy());
  EXPECT_TRUE(v.is_set_up && v.is_listed && v.is_installed);
  EXPECT_FALSE(v.is_running);

  AgentInputs never;
  // Default inputs have no snapshot, so every flag is false. The full text pins the contract with
  // the page: actions that do not apply are written as null rather than left out, and the member
  // order is fixed.
  EXPECT_EQ(json(in::agent_health::verdict(never)),
            R"({"state":"checking","tone":"unknown","reason":{"code":"never-probed"},"action":null,)"
            R"("secondary_action":null,"is_set_up":false,"is_listed":false,"is_installed":false,"is_running":false})");

  // An absent profile of an agent that may not be installed is listed only while a step is pending.
  AgentInputs unknown = healthy();
  // Neither the application nor its running state is known here, so nothing proves that this agent
  // is on the machine.
  unknown.snapshot = snapshot(ProfileState::Absent{}, AppInstallState::Unknown, 1000, std::nullopt);
  v = in::agent_health::verdict(unknown);
  EXPECT_FALSE(v.is_listed);
  EXPECT_FALSE(v.is_set_up);
  // Started at 990 and probed at 1000, the approval is 10 s old and well inside its limit. The
  // pending step is the only change, so it alone brings the agent into the list.
  unknown.pending = PendingStep::AwaitingApproval{990};
  EXPECT_TRUE(in::agent_health::verdict(unknown).is_listed);

  AgentInputs running = healthy();
  running.snapshot->host_running = true;
  // A stale profile still counts as set up, but no longer as installed, even though the
  // application itself is present in the snapshot.
  running.snapshot->profile_state = ProfileState::Stale{{"k"}, StaleReason::Settings};
  v = in::agent_health::verdict(running);
  EXPECT_TRUE(v.is_running && v.is_set_up);
  EXPECT_FALSE(v.is_installed);
}

TEST(AgentVerdictJson, ShapeAndRoundTrip) {
  // The leftover case is used because it fills both actions, so the round trip covers the nested
  // action objects as well as the flags.
  AgentInputs leftover = healthy();
  leftover.snapshot = snapshot(ProfileState::Installed{}, AppInstallState::NotInstalled);
  const auto v = in::agent_health::verdict(leftover);
  // is_installed is true beside the state not-installed: the flag reports the configuration found,
  // the state reports the missing application.
  EXPECT_EQ(json(v), R"({"state":"not-installed","tone":"unknown","reason":{"code":"leftover-config"},)"
                     R"("action":{"code":"download"},"secondary_action":{"code":"remove-leftover"},)"
                     R"("is_set_up":true,"is_listed":true,"is_installed":true,"is_running":false})");
  // Written as text or converted into a JSON value, the same members and codes.
  EXPECT_EQ(veltranquist_json::raw_to_string(veltranquist_json::to_raw(v)), json(v));
  auto back = veltranquist_json::from_str<AgentVerdict>(json(v));
  // Stops the test on a parse failure, because the next check dereferences the result.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);

  // Returns a changed copy. State, tone, reason and main action are replaced, while the secondary
  // action and the flags carry over from the verdict it was called on.
  const auto amb = v.with_cowork_session_ambiguous();
  EXPECT_EQ(amb.state, AgentState::Attention);
  EXPECT_EQ(amb.tone, Tone::Warn);
  EXPECT_EQ(amb.action, AgentAction::PickCoworkSession);
  EXPECT_EQ(amb.secondary_action, AgentAction::RemoveLeftover);
  EXPECT_EQ(amb.reason.code(), "cowork-session-ambiguous");
  EXPECT_EQ(amb.is_installed, v.is_installed);
}

// The rules run in the order of the checks below: not probed, not routed, failures, then
// cloud-managed. The first two arguments are whether a probe has happened and whether the agent is
// routed.
TEST(SyncOnlyVerdict, ClaudeCodeRow) {
  namespace so = in::sync_only;
  // The second argument is already true, yet the missing probe wins and the row stays out of the
  // list.
  auto v = so::sync_only_verdict(false, true, {});
  EXPECT_EQ(v.state, AgentState::Checking);
  EXPECT_FALSE(v.is_listed);

  v = so::sync_only_verdict(true, false, {});
  // An agent that is not routed is set up and listed but not installed, and enrolling is the way
  // forward.
  EXPECT_EQ(json(v),
            R"({"state":"attention","tone":"warn","reason":{"code":"not-routed"},"action":{"code":"enrol"},)"
            R"("secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":false,"is_running":false})");

  v = so::sync_only_verdict(true, true, {});
  EXPECT_EQ(v.state, AgentState::Working);
  EXPECT_EQ(v.reason.code(), "cloud-managed");
  EXPECT_TRUE(v.is_installed);

  // The failure outranks cloud-managed. It needs elevation, so the action is UpdateAdmin, but the
  // state is Attention and not NeedsAdminApproval as in the main cascade.
  const std::vector<ApplyFailure> failures{{"claude-code", "denied", true}};
  v = so::sync_only_verdict(true, true, failures);
  EXPECT_EQ(v.state, AgentState::Attention);
  EXPECT_EQ(v.action, AgentAction::UpdateAdmin);
  EXPECT_EQ(veltranquist_json::to_string(v.reason), R"({"code":"sync-failed","detail":"claude-code: denied"})");

  AgentInputs row;
  // The surface has to be looked at before the snapshot. This row has none, and the ordinary
  // cascade would answer never-probed although probed is set.
  row.surface = in::AgentSurface::SyncOnly;
  row.probed = true;
  EXPECT_EQ(in::agent_health::verdict(row).reason.code(), "not-routed");
}

// after_probe takes the old step and the new snapshot and returns the step to keep; an empty step
// means nothing is left to wait for.
TEST(PendingStepAfterProbe, AdvancesWithWhatTheProbeSaw) {
  const PendingStep awaiting = PendingStep::AwaitingApproval{5};
  const PendingStep restart = PendingStep::RestartPending{};
  struct Case {
    PendingStep step;
    ProfileState profile;
    std::optional<bool> running;
    PendingStep want;
  };
  // An awaited approval stays while the profile is absent. Once the profile is installed it
  // becomes a restart only if the host is known to be running; with an unknown running state it is
  // cleared. A pending restart is stricter the other way: an unknown running state keeps it, and
  // only a definite false clears it.
  const std::vector<Case> cases = {
      {{}, ProfileState::Installed{}, true, {}},
      {awaiting, ProfileState::Absent{}, true, awaiting},
      {awaiting, ProfileState::Installed{}, true, restart},
      {awaiting, ProfileState::Partial{{"k"}}, false, {}},
      {awaiting, ProfileState::Installed{}, std::nullopt, {}},
      {restart, ProfileState::Installed{}, true, restart},
      {restart, ProfileState::Installed{}, std::nullopt, restart},
      {restart, ProfileState::Installed{}, false, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(PendingStep::after_probe(c.step, snapshot(c.profile, AppInstallState::Installed, 10, c.running)), c.want)
        << i;
  }
}

// Compares the settings found on the machine with the desired ones. The role given to each desired
// entry decides what its absence means and which cause a changed value is reported under.
TEST(ProfileStateClassify, AgainstTheDesiredProfile) {
  using vb::drift::EntryRole;
  vb::drift::DesiredProfile desired;
  desired.push("key", "fp:abcd", EntryRole::Credential);
  desired.push("url", "http://127.0.0.1:48217", EntryRole::GatewayUrl);
  desired.push("models", R"(["a"])", EntryRole::Models);
  desired.push("servers", R"(["s"])", EntryRole::McpServers);
  // Pushed without a role, so a change to it is reported as the general cause Settings.
  desired.push("theme", "dark");
  // The wrapper lets the same helper also take a profile that failed to build, as used near the
  // end.
  const std::expected<vb::drift::DesiredProfile, in::host_app::DesiredError> ok = desired;
  // Matches the desired entries exactly; the cases below are this map with one or two entries
  // changed.
  const std::map<std::string, std::string> full{{"key", "fp:abcd"},
                                                {"url", "http://127.0.0.1:48217"},
                                                {"models", R"(["a"])"},
                                                {"servers", R"(["s"])"},
                                                {"theme", "dark"}};
  const std::optional<std::string> no_error;
  auto classify = [&](std::map<std::string, std::string> found, const auto& want_desired,
                      const std::optional<std::string>& error) {
    // The same map fills both leading members, so no case here covers the two being different.
    return ProfileState::classify({found, found, want_desired, error});
  };
  // Works on a copy of the full map: a value replaces the entry, and no value removes it.
  auto with = [&](std::string key, std::optional<std::string> value) {
    auto m = full;
    if (value)
      m[key] = *value;
    else
      m.erase(key);
    return m;
  };

  EXPECT_EQ(classify({}, ok, no_error), ProfileState(ProfileState::Absent{}));
  // The map is empty as in the check above, but a read error means that the absence cannot be
  // trusted. The error text is passed on unchanged.
  EXPECT_EQ(classify({}, ok, std::string("read /p: denied")),
            ProfileState(ProfileState::Unverifiable{"read /p: denied"}));
  EXPECT_EQ(classify(full, ok, no_error), ProfileState(ProfileState::Installed{}));
  EXPECT_EQ(classify(with("url", std::nullopt), ok, no_error), ProfileState(ProfileState::Partial{{"url"}}));
  // A changed value gives Stale, with the cause taken from the entry's role: Credential gives
  // LoopbackSecret here, GatewayUrl gives ProxyPort and McpServers gives ManagedServers.
  EXPECT_EQ(classify(with("key", "fp:0000"), ok, no_error),
            ProfileState(ProfileState::Stale{{"key"}, StaleReason::LoopbackSecret}));
  EXPECT_EQ(classify(with("url", "http://127.0.0.1:1"), ok, no_error),
            ProfileState(ProfileState::Stale{{"url"}, StaleReason::ProxyPort}));
  EXPECT_EQ(classify(with("servers", "[]"), ok, no_error),
            ProfileState(ProfileState::Stale{{"servers"}, StaleReason::ManagedServers}));
  // A missing model list is drift, not a partial profile; missing keys come first.
  auto two = with("models", std::nullopt);
  two["theme"] = "light";
  // Two entries differ, but only one cause is reported: ModelList wins over the Settings cause of
  // the theme. Both keys are still listed.
  EXPECT_EQ(classify(two, ok, no_error),
            ProfileState(ProfileState::Stale{{"models", "theme"}, StaleReason::ModelList}));
  EXPECT_EQ(classify(with("theme", "light"), ok, no_error),
            ProfileState(ProfileState::Stale{{"theme"}, StaleReason::Settings}));

  const auto facts = std::make_shared<const vb::install::profile_inputs::ProfileFactsError>(
      vb::install::profile_inputs::ProfileFactsError::LoopbackSecret{vb::fsutil::IoError::other("gone")});
  const std::expected<vb::drift::DesiredProfile, in::host_app::DesiredError> failed =
      std::unexpected(in::host_app::DesiredError::Facts{facts});
  // Without its url this map would be Partial, but with no desired profile there is nothing to
  // compare against. The result is Unverifiable, and its detail chains the messages of the nested
  // errors.
  EXPECT_EQ(
      classify(with("url", std::nullopt), failed, no_error),
      ProfileState(ProfileState::Unverifiable{"the expected settings could not be built: loopback secret: gone"}));

  // On its own an absent profile has the tone Err, whereas the agent cascade shows the same
  // profile as Warn.
  EXPECT_EQ(ProfileState(ProfileState::Absent{}).verdict().tone, Tone::Err);
  EXPECT_EQ(ProfileState(ProfileState::Installed{}).verdict().tone, Tone::Ok);
  EXPECT_EQ(ProfileState(ProfileState::Stale{}).verdict().code, vb::verdict::ProfileCode::Stale);
  EXPECT_EQ(ProfileState(ProfileState::Partial{{"a"}}).missing_required(), (std::vector<std::string>{"a"}));
  // The key of a stale profile is out of date, not missing, so only Partial contributes here.
  EXPECT_TRUE(ProfileState(ProfileState::Stale{{"a"}}).missing_required().empty());
}

// Tone, reason, actions and is_set_up keep their defaults, so the summaries below can only depend
// on the state and the two flags given.
AgentVerdict with_state(AgentState s, bool listed = true, bool running = false) {
  AgentVerdict v;
  v.state = s;
  v.is_listed = listed;
  v.is_running = running;
  return v;
}

TEST(FleetSummary, HeadlinesAndCounts) {
  using in::agent_fleet::AgentFleetSummary;
  using in::agent_fleet::FleetHeadline;
  using in::agent_fleet::FleetState;
  struct Case {
    std::string name;
    std::vector<AgentVerdict> verdicts;
    FleetState state;
    FleetHeadline headline;
  };
  // One bad agent decides the summary: Down gives Err despite others that work, and a state
  // needing attention gives Warn. Checking is the headline only when nothing works yet, so one
  // Working agent beside it is enough for Ok. Agents that are not installed decide it only when
  // there are no others.
  const std::vector<Case> cases = {
      {"no agents", {}, FleetState::Unknown, FleetHeadline::NoneEnabled},
      {"none installed",
       {with_state(AgentState::NotInstalled), with_state(AgentState::NotInstalled)},
       FleetState::Unknown,
       FleetHeadline::NoneInstalled},
      {"one down among others",
       {with_state(AgentState::Working), with_state(AgentState::Attention), with_state(AgentState::Down)},
       FleetState::Err,
       FleetHeadline::NotWorking},
      {"not set up",
       {with_state(AgentState::Working), with_state(AgentState::NotSetUp)},
       FleetState::Warn,
       FleetHeadline::NeedsAttention},
      {"still checking",
       {with_state(AgentState::Checking), with_state(AgentState::NotInstalled)},
       FleetState::Unknown,
       FleetHeadline::Checking},
      {"working among checking",
       {with_state(AgentState::Checking), with_state(AgentState::Working)},
       FleetState::Ok,
       FleetHeadline::AllWorking},
      {"ready alone", {with_state(AgentState::Ready)}, FleetState::Ok, FleetHeadline::AllWorking},
  };
  for (const auto& c : cases) {
    const auto s = AgentFleetSummary::fold(c.verdicts);
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.headline, c.headline) << c.name;
  }

  // NeedsReapply and RestartNeeded both count as attention, which gives 2 of 4.
  const std::vector<AgentVerdict> mixed{with_state(AgentState::NeedsReapply, true, true),
                                        with_state(AgentState::RestartNeeded), with_state(AgentState::Working),
                                        with_state(AgentState::NotInstalled, false)};
  const auto fleets = in::agent_fleet::AgentFleets::fold(mixed);
  EXPECT_EQ(fleets.all.total, 4u);
  EXPECT_EQ(fleets.all.attention, 2u);
  EXPECT_EQ(fleets.all.running, 1u);
  // The last agent, unlisted and not installed, is left out. is_set_up is the same for all four,
  // so the selection cannot rest on that flag.
  EXPECT_EQ(fleets.set_up.total, 3u);
  // The counts by state add up to the total, 1 + 2 = 3. running is counted beside them, because
  // the running agent is also one of the two needing attention.
  EXPECT_EQ(veltranquist_json::to_string(fleets.set_up),
            R"({"total":3,"working":1,"ready":0,"attention":2,"not_set_up":0,"not_installed":0,"down":0,)"
            R"("checking":0,"running":1,"state":"warn","headline":"needs-attention"})");
}

}  // namespace
