// The desktop's application state: probe and MCP folding, host probe numbers,
// cancellation, the reload against a temporary home and the verdicts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/cancel_wait.hpp>
#include <veltranquist_bridge/gui/state/jwt.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/runtime/runtime.hpp>
#include <veltranquist_bridge/sync/summary.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "fsutil_test_support.hpp"
#include "home_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace fs = std::filesystem;
using vb::gui::AppState;
using vb::gui::AppStateSnapshot;
using vb::gui::state::CancelScope;
using vb::gui::state::GatewayProbeOutcome;
using vb::gui::state::GatewayStatus;
using vb::gui::state::VerifiedIdentity;
using vb::proxy::mcp_probe::McpServerAuth;
using vb::verdict::GatewayCode;
using vb::verdict::HealthCode;
using vb::verdict::IdentityCode;
using vb::verdict::McpAuthState;
using vb::verdict::OverallCode;
using vb::verdict::Tone;
using veltranquist_models::HostKind;

namespace {

// Code is deduced from the argument, so one helper builds the expected pair for identity, overall
// and health verdicts alike.
template <class Code>
std::pair<Tone, Code> tc(Tone tone, Code code) {
  return {tone, code};
}

McpServerAuth mcp(std::string id, McpAuthState state) {
  McpServerAuth r;
  r.id = std::move(id);
  r.state = state;
  return r;
}

// The gateway is the same for all outcomes, and credential_error stays unset unless a test fills
// it in afterwards.
GatewayProbeOutcome probe_outcome(GatewayStatus status, std::optional<VerifiedIdentity> identity, std::uint64_t at) {
  GatewayProbeOutcome o;
  o.gateway = "https://gw.example";
  o.status = std::move(status);
  o.identity = std::move(identity);
  o.at_unix = at;
  return o;
}

// Fixed values make two calls compare equal, which lets tests check that a stored identity is
// unchanged by comparing it with a fresh one.
VerifiedIdentity someone() {
  VerifiedIdentity id;
  id.email = "ann@example.com";
  id.verified_at_unix = 5;
  return id;
}

// Marking twice is the point here: if the second mark saved the current status again, it would
// save Probing, and abandoning would restore that instead of Reachable{12}.
TEST(GuiState, AbandonedProbeRestoresTheStatusBeforeTheFirstMark) {
  AppState state(nullptr);
  state.apply_probe(probe_outcome(GatewayStatus::Reachable{12}, someone(), 100));
  state.mark_probing();
  state.mark_probing();
  EXPECT_TRUE(state.snapshot().gateway_status.is<GatewayStatus::Probing>());
  state.abandon_probe();
  EXPECT_EQ(state.snapshot().gateway_status, GatewayStatus(GatewayStatus::Reachable{12}));
  // Nothing remembered any more: a second abandon changes nothing.
  state.mark_probing();
  // Applying a result ends the probe and drops the remembered status, so the abandon that follows
  // must leave Unreachable in place and not bring back Reachable{12}.
  state.apply_probe(probe_outcome(GatewayStatus::Unreachable{"refused"}, std::nullopt, 200));
  state.abandon_probe();
  EXPECT_EQ(state.snapshot().gateway_status, GatewayStatus(GatewayStatus::Unreachable{"refused"}));
}

// The time and the credential error follow the latest outcome, while the identity is replaced only
// when the gateway was reached. Three outcomes at 100, 130 and 160 walk through this.
TEST(GuiState, ProbeResultsKeepTheIdentityUnlessReachable) {
  AppState state(nullptr);
  auto reachable = probe_outcome(GatewayStatus::Reachable{3}, someone(), 100);
  reachable.credential_error = "token expired";
  state.apply_probe(reachable);
  auto snap = state.snapshot();
  EXPECT_EQ(snap.verified_identity, someone());
  EXPECT_EQ(snap.last_probe_at_unix, 100u);
  EXPECT_EQ(snap.credential_error, "token expired");

  // This outcome carries no credential error, so the earlier "token expired" has to disappear even
  // though the identity stays.
  state.apply_probe(probe_outcome(GatewayStatus::Unreachable{"down"}, std::nullopt, 130));
  snap = state.snapshot();
  EXPECT_EQ(snap.verified_identity, someone()) << "an unreachable gateway says nothing about who signed in";
  EXPECT_EQ(snap.last_probe_at_unix, 130u);
  EXPECT_FALSE(snap.credential_error);

  // A reachable gateway that names nobody is an answer, so here the missing identity does clear
  // the stored one.
  state.apply_probe(probe_outcome(GatewayStatus::Reachable{3}, std::nullopt, 160));
  EXPECT_FALSE(state.snapshot().verified_identity);
}

TEST(GuiState, InconclusiveMcpResultsNeverHideConclusiveOnes) {
  using S = McpAuthState;
  AppState state(nullptr);
  // Marking doubles as a lock: it returns true to the caller that may start the probe, and
  // applying a full result set releases it.
  EXPECT_TRUE(state.mark_mcp_auth_probing());
  EXPECT_FALSE(state.mark_mcp_auth_probing()) << "a second probe is refused while one runs";
  state.apply_mcp_auth({mcp("a", S::Authenticated), mcp("b", S::NotRegistered)});
  auto snap = state.snapshot();
  EXPECT_FALSE(snap.mcp_probe_in_flight);

  // Each entry is folded by id. The timeout for a leaves Authenticated standing, the conclusive
  // GatewayUnauthorized replaces NotRegistered for b, and c is stored as Unknown because there is
  // nothing earlier to keep.
  state.apply_mcp_auth({mcp("a", S::ProbeTimeout), mcp("b", S::GatewayUnauthorized), mcp("c", S::Unknown)});
  snap = state.snapshot();
  ASSERT_EQ(snap.mcp_auth.size(), 3u);
  EXPECT_EQ(snap.mcp_auth[0].state, S::Authenticated);
  EXPECT_EQ(snap.mcp_auth[1].state, S::GatewayUnauthorized);
  EXPECT_EQ(snap.mcp_auth[2].state, S::Unknown);

  // Single results follow the same rule as whole sets: LocalError is inconclusive and changes
  // nothing, while GatewayUnauthorized overwrites Authenticated.
  state.apply_mcp_auth_one(mcp("a", S::LocalError));
  EXPECT_EQ(state.snapshot().mcp_auth[0].state, S::Authenticated);
  state.apply_mcp_auth_one(mcp("a", S::GatewayUnauthorized));
  EXPECT_EQ(state.snapshot().mcp_auth[0].state, S::GatewayUnauthorized);
  state.apply_mcp_auth_one(mcp("d", S::ProxyUnreachable));
  EXPECT_EQ(state.snapshot().mcp_auth.size(), 4u) << "a server not stored yet is appended";
}

// Each probe gets a rising number, and results are accepted only under the newest one for that
// host. A slow older probe therefore cannot overwrite what a later one found.
TEST(GuiState, OnlyTheNewestHostProbeApplies) {
  AppState state(nullptr);
  const auto first = state.begin_host_probe(HostKind::Codex, false);
  EXPECT_FALSE(state.begin_host_probe(HostKind::Codex, true)) << "only-if-idle refuses a second probe";
  // Without the only-if-idle flag a new probe starts although one is running, and the first number
  // goes stale.
  const auto second = state.begin_host_probe(HostKind::Codex, false);
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);

  vb::integration::HostAppSnapshot old_result;
  old_result.probed_at_unix = 10;
  // Both ways an old probe can end are tried, with a result and with a failure. Neither may store
  // data or clear the probing flag that now belongs to the second probe.
  EXPECT_FALSE(state.apply_host_snapshot(HostKind::Codex, *first, old_result));
  state.finish_failed_probe(std::pair{HostKind::Codex, *first});
  const auto during = state.snapshot();
  const auto* entry = during.hosts.get(HostKind::Codex);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->probing) << "an older probe's end leaves the newer one in flight";
  EXPECT_FALSE(entry->snapshot);

  vb::integration::HostAppSnapshot new_result;
  new_result.probed_at_unix = 20;
  EXPECT_TRUE(state.apply_host_snapshot(HostKind::Codex, *second, new_result));
  const auto snap = state.snapshot();
  EXPECT_FALSE(snap.hosts.get(HostKind::Codex)->probing);
  EXPECT_EQ(snap.hosts.get(HostKind::Codex)->snapshot->probed_at_unix, 20u);
  // A host that was never probed has no entry at all, so callers must check the pointer before
  // using it.
  EXPECT_EQ(snap.hosts.get(HostKind::Hermes), nullptr);

  EXPECT_TRUE(state.mark_proxy_probing());
  EXPECT_FALSE(state.mark_proxy_probing());
  // No host and number means the proxy probe is the one that failed; this clears its flag so that
  // a new one can start.
  state.finish_failed_probe(std::nullopt);
  EXPECT_FALSE(state.snapshot().hosts.proxy_probing);
}

// Progress counts only if its version matches the one on offer. 1.9.0 at 40 is dropped, while
// 2.0.0 at 40 turns Available into Downloading and at 70 updates it.
TEST(GuiState, UpdateProgressOnlyForTheVersionOnOffer) {
  using U = vb::update::UpdateUiState;
  AppState state(nullptr);
  state.set_update_state(U::Available{"2.0.0", std::nullopt});
  state.set_update_progress("1.9.0", 40);
  EXPECT_EQ(state.snapshot().update, U(U::Available{"2.0.0", std::nullopt}));
  state.set_update_progress("2.0.0", 40);
  EXPECT_EQ(state.snapshot().update, U(U::Downloading{"2.0.0", 40}));
  state.set_update_progress("2.0.0", 70);
  EXPECT_EQ(state.snapshot().update, U(U::Downloading{"2.0.0", 70}));
  state.set_update_state(U::Ready{"2.0.0"});
  // A late progress report for the same version must not pull a finished download back from Ready
  // to Downloading.
  state.set_update_progress("2.0.0", 90);
  EXPECT_EQ(state.snapshot().update, U(U::Ready{"2.0.0"}));
}

// A scope holds at most one token. Installing a new one cancels the old, cancel_scope cancels and
// removes it, and clear_cancel removes it without cancelling.
TEST(GuiState, CancelTokensPerScope) {
  AppState state(nullptr);
  auto first = state.install_cancel(CancelScope::Sync);
  auto second = state.install_cancel(CancelScope::Sync);
  EXPECT_TRUE(first.is_cancelled()) << "a replaced token is cancelled";
  EXPECT_FALSE(second.is_cancelled());

  // The return value tells whether there was a token to cancel; nothing was installed for Login
  // yet.
  EXPECT_FALSE(state.cancel_scope(CancelScope::Login));
  EXPECT_TRUE(state.cancel_scope(CancelScope::Sync));
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(state.has_cancel(CancelScope::Sync));

  auto probe = state.install_cancel(CancelScope::GatewayProbe);
  EXPECT_TRUE(state.gateway_probe_in_flight());
  state.clear_cancel(CancelScope::GatewayProbe);
  EXPECT_FALSE(probe.is_cancelled()) << "a job that ended is forgotten, not cancelled";
  EXPECT_FALSE(state.gateway_probe_in_flight());

  // Two scopes are filled so that cancel_all is seen to reach more than one, and the loop then
  // checks that no scope still holds a token.
  auto login = state.install_cancel(CancelScope::Login);
  auto set_gateway = state.install_cancel(CancelScope::SetGateway);
  state.cancel_all();
  EXPECT_TRUE(login.is_cancelled());
  EXPECT_TRUE(set_gateway.is_cancelled());
  for (auto scope : vb::gui::state::cancel::kAllScopes) EXPECT_FALSE(state.has_cancel(scope));

  // Taking the flag also resets it, so one pending request leads to one further sync and not to a
  // repeat.
  state.set_sync_pending(true);
  EXPECT_TRUE(state.take_sync_pending());
  EXPECT_FALSE(state.take_sync_pending());
}

TEST(GuiState, AJobRacedAgainstItsTokenEndsWithTheFirstToFinish) {
  using namespace std::chrono_literals;
  namespace cw = vb::gui::state::cancel;
  auto rt = vb::runtime::Runtime::build({.workers = 1, .blocking_threads = 1}).value();
  // This job is raced against a default token that nobody cancels, so its own result comes
  // through: 7 wrapped in an optional.
  auto quick = []() -> vb::runtime::Task<int> { co_return 7; };
  EXPECT_EQ(vb::runtime::block_on(*rt, cw::unless_cancelled<int>(quick(), {}, 1ms)), std::optional<int>(7));

  // A token cancelled first ends the race and cancels the work where it stands.
  vb::gui::state::CancelToken token;
  token.cancel();
  bool work_finished = false;
  // The flag is passed as a parameter, so the coroutine frame holds the reference itself and does
  // not depend on a capture in the lambda object. work_finished outlives the block_on call.
  auto endless = [](bool& finished) -> vb::runtime::Task<int> {
    co_await vb::runtime::sleep_for(1h);
    finished = true;
    co_return 1;
  };
  // The empty optional stands for cancellation. Were the work not cancelled, the one-hour sleep
  // would hold up the test, and the flag checked next shows that the body never got past it.
  EXPECT_EQ(vb::runtime::block_on(*rt, cw::unless_cancelled<int>(endless(work_finished), token, 1ms)), std::nullopt);
  EXPECT_FALSE(work_finished);
  rt->shutdown();
}

// With no host probed there is no URL to give. Once a snapshot carries the base URL among its
// profile keys, that value is returned as it stands.
TEST(GuiState, TheFirstConfiguredProxyUrlComesFromTheProbedHosts) {
  AppState state(nullptr);
  EXPECT_FALSE(state.first_configured_proxy_url());
  vb::integration::HostAppSnapshot probed;
  probed.profile_keys["inferenceGatewayBaseUrl"] = "http://127.0.0.1:48219";
  // The number has to come from begin_host_probe, since a snapshot is applied only under the
  // newest number for its host.
  const auto seq = state.begin_host_probe(HostKind::ClaudeDesktop, false);
  state.apply_host_snapshot(HostKind::ClaudeDesktop, *seq, probed);
  EXPECT_EQ(state.first_configured_proxy_url(), "http://127.0.0.1:48219");
}

// ---- reload ----

struct ReloadHome {
  // The order of the members is needed: plugins is built from home, and org from plugins. They are
  // destroyed in reverse, so org goes while the temporary home still exists. The plugins folder
  // itself is only named here, not created; a test that wants it must fill it.
  vb::home_test::TempHome home;
  fs::path plugins = home.dir.path() / "org-plugins";
  vb::fsutil_test::ScopedEnv org{vb::brand::get().env("ORG_PLUGINS_SYSTEM"), plugins.string()};

  // Parent folders are made on the way, so one call can lay out a whole plugin around a single
  // file.
  static void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    vb::fsutil_test::spit(p, text);
  }
};

// The tree mixes entries that count with ones that do not. Plugins are good, other and broken,
// which makes 3; the hidden folder and the stray file are left out. Skills are one, two and the s
// inside broken, again 3, so a malformed plugin still adds its skills.
TEST(GuiStateReload, CountsPluginsSkillsAndAgents) {
  ReloadHome h;
  const auto& p = h.plugins;
  fs::create_directories(p / ".hidden-plugin" / ".claude-plugin");
  ReloadHome::touch(p / ".hidden-plugin" / ".claude-plugin" / "plugin.json");
  ReloadHome::touch(p / "good" / ".claude-plugin" / "plugin.json");
  fs::create_directories(p / "good" / "skills" / "one");
  fs::create_directories(p / "good" / "skills" / "two");
  fs::create_directories(p / "good" / "skills" / ".hidden");
  ReloadHome::touch(p / "good" / "skills" / "not-a-folder");
  ReloadHome::touch(p / "good" / "agents" / "a.md");
  ReloadHome::touch(p / "good" / "agents" / ".b.md");
  ReloadHome::touch(p / "good" / "agents" / "c.txt");
  // The manifest folder is also accepted without its leading dot, so this plugin is well formed.
  // Only broken, which has no manifest, makes up the malformed count of 1.
  ReloadHome::touch(p / "other" / "claude-plugin" / "plugin.json");
  fs::create_directories(p / "broken" / "skills" / "s");
  ReloadHome::touch(p / "stray-file");

  AppState state(nullptr);
  state.reload();
  const auto snap = state.snapshot();
  EXPECT_EQ(snap.plugins_dir, p.string());
  EXPECT_EQ(snap.plugin_count, 3u);
  EXPECT_EQ(snap.malformed_plugin_count, 1u);
  EXPECT_EQ(snap.skill_count, 3u);
  EXPECT_EQ(snap.agent_count, 2u) << "hidden Markdown agents count; other files do not";
  EXPECT_FALSE(snap.elevated);
}

// Nothing creates the plugins folder here. The counts must then be absent and not zero, because
// zero would claim that the folder was read and found empty.
TEST(GuiStateReload, AnUnlistableFolderLeavesCountsAbsent) {
  ReloadHome h;
  AppState state(nullptr);
  state.reload();
  const auto snap = state.snapshot();
  EXPECT_FALSE(snap.plugin_count);
  EXPECT_FALSE(snap.skill_count);
  EXPECT_FALSE(snap.agent_count);
  EXPECT_FALSE(snap.malformed_plugin_count);
}

TEST(GuiStateReload, ConfigurationTokenFileAndLastSync) {
  ReloadHome h;
  // The configured gateway and the one in the sync record below are the same origin, and that
  // match is what makes the record apply.
  h.home.write_config("gateway_url = \"" + h.home.origin() + "\"\n");
  ReloadHome::touch(h.home.pat_file(), "vqp_token");
  const auto metadata = h.home.metadata_dir();
  ReloadHome::touch(metadata / "last-sync.json",
                    R"({"gateway": ")" + h.home.origin() +
                        R"(", "synced_at": "2026-01-02T03:04:05Z", "enabled_hosts": ["codex", "hermes"]})");
  AppState state(nullptr);
  state.reload();
  auto snap = state.snapshot();
  EXPECT_EQ(snap.gateway_url, h.home.origin());
  EXPECT_TRUE(snap.gateway_configured);
  EXPECT_TRUE(snap.config_present);
  EXPECT_TRUE(snap.token_file_present);
  EXPECT_EQ(snap.config_file, h.home.config_file().string());
  EXPECT_EQ(snap.token_file, h.home.pat_file().string());
  EXPECT_THAT(snap.enabled_hosts, ::testing::ElementsAre(HostKind::Codex, HostKind::Hermes));
  ASSERT_TRUE(snap.last_sync_summary);
  EXPECT_THAT(*snap.last_sync_summary, ::testing::HasSubstr("2026-01-02T03:04:05Z"));

  // Another gateway's record changes nothing; an unreadable one is shown as such.
  ReloadHome::touch(metadata / "last-sync.json", R"({"gateway": "https://elsewhere.example"})");
  // After the rewrite the record names another gateway, so a reload has to drop the summary and
  // the enabled hosts it took from the earlier record instead of keeping them.
  state.reload();
  snap = state.snapshot();
  EXPECT_FALSE(snap.last_sync_summary);
  EXPECT_TRUE(snap.enabled_hosts.empty());
  ReloadHome::touch(metadata / "last-sync.json", "{not json");
  state.reload();
  // A record that does not parse still yields a summary, which keeps the problem visible to the
  // user and distinct from never having synced.
  ASSERT_TRUE(state.snapshot().last_sync_summary);
  EXPECT_THAT(*state.snapshot().last_sync_summary, ::testing::StartsWith("unreadable: "));
}

// The unclosed array makes the file unparsable. Reload reports this through the gateway status
// with a non-empty reason, so no probe is needed to reach Unreachable.
TEST(GuiStateReload, AnUnreadableConfigurationMakesTheGatewayUnreachable) {
  ReloadHome h;
  h.home.write_config("gateway_url = [broken\n");
  AppState state(nullptr);
  state.reload();
  const auto snap = state.snapshot();
  const auto* unreachable = snap.gateway_status.as<GatewayStatus::Unreachable>();
  ASSERT_NE(unreachable, nullptr);
  EXPECT_FALSE(unreachable->reason.empty());
  EXPECT_FALSE(snap.cached_token);
}

// The home has a gateway but no token file. Reload then deletes the cached bearer from disk and
// clears the identity from memory.
TEST(GuiStateReload, WithoutACredentialSourceTheCachedBearerAndTheIdentityGo) {
  ReloadHome h;
  h.home.write_config("gateway_url = \"" + h.home.origin() + "\"\n");
  const auto cache = vb::auth::cache::cache_path().value();
  ReloadHome::touch(cache, "{}");
  AppState state(nullptr);
  // The identity is planted directly, without a probe, so that its absence after the reload shows
  // that reload itself removed it.
  state.snap_mut()->verified_identity = someone();
  state.reload();
  EXPECT_FALSE(fs::exists(cache)) << "a bearer cannot outlive the credential it came from";
  const auto snap = state.snapshot();
  EXPECT_FALSE(snap.cached_token);
  EXPECT_FALSE(snap.verified_identity);
  // Lacking a credential is a signed-out state and not a gateway failure, so the status must not
  // turn to Unreachable.
  EXPECT_FALSE(snap.gateway_status.is<GatewayStatus::Unreachable>());
}

// Both flags start out false and follow the records at the next reload. The time "x" is no real
// timestamp, so the flags do not depend on it being readable.
TEST(GuiStateReload, RecordsOnDiskSetTheFirstUseAndOnboardingFlags) {
  ReloadHome h;
  AppState state(nullptr);
  state.reload();
  EXPECT_FALSE(state.snapshot().first_run.done);
  EXPECT_FALSE(state.snapshot().agents_onboarded);
  ReloadHome::touch(h.home.metadata_dir() / "first-run.json", R"({"completed_at": "x", "app_version": "1"})");
  ReloadHome::touch(h.home.metadata_dir() / "onboarded.json", R"({"completed_at": "x", "app_version": "1"})");
  state.reload();
  EXPECT_TRUE(state.snapshot().first_run.done);
  EXPECT_TRUE(state.snapshot().agents_onboarded);
}

// ---- verdicts ----

TEST(GuiStateVerdicts, GatewayAndIdentity) {
  // The rows show which input wins. With a token file and an unknown status the identity is still
  // being verified, but without one a running probe already reads as signed out. On a reachable
  // gateway with no identity, a token file or a credential error alone is enough for
  // TokenRejected. An unreachable gateway outranks even a known identity.
  struct Case {
    GatewayStatus status;
    bool identity;
    bool token_file;
    bool credential_error;
    Tone tone;
    IdentityCode code;
  } cases[] = {
      {GatewayStatus::Unknown{}, false, true, false, Tone::Probing, IdentityCode::Verifying},
      {GatewayStatus::Probing{}, false, false, false, Tone::Warn, IdentityCode::SignedOut},
      {GatewayStatus::Reachable{1}, true, false, false, Tone::Ok, IdentityCode::SignedIn},
      {GatewayStatus::Reachable{1}, false, true, false, Tone::Err, IdentityCode::TokenRejected},
      {GatewayStatus::Reachable{1}, false, false, true, Tone::Err, IdentityCode::TokenRejected},
      {GatewayStatus::Reachable{1}, false, false, false, Tone::Warn, IdentityCode::SignedOut},
      {GatewayStatus::Unreachable{"x"}, true, true, false, Tone::Unknown, IdentityCode::GatewayUnreachable},
  };
  for (const auto& c : cases) {
    // A fresh snapshot for each row keeps optional fields set by one case from leaking into the
    // next. The expected code is printed on failure to help find the row.
    AppStateSnapshot snap;
    snap.gateway_status = c.status;
    if (c.identity) snap.verified_identity = someone();
    snap.token_file_present = c.token_file;
    if (c.credential_error) snap.credential_error = "rejected";
    EXPECT_EQ(snap.identity_verdict(), tc(c.tone, c.code)) << static_cast<int>(c.code);
  }
  // An identity without an email or a user id is no identity to show.
  AppStateSnapshot snap;
  snap.gateway_status = GatewayStatus::Reachable{1};
  snap.verified_identity = VerifiedIdentity{};
  EXPECT_EQ(snap.identity_verdict().second, IdentityCode::SignedOut);

  using V = vb::verdict::Verdict<GatewayCode>;
  // A default-built status is Unknown. The parentheses around V{...} keep the macro from splitting
  // its arguments at the comma inside the braces.
  EXPECT_EQ(GatewayStatus().verdict(), (V{Tone::Unknown, GatewayCode::Unknown}));
  EXPECT_EQ(GatewayStatus(GatewayStatus::Probing{}).verdict(), (V{Tone::Probing, GatewayCode::Probing}));
  EXPECT_EQ(GatewayStatus(GatewayStatus::Reachable{}).verdict(), (V{Tone::Ok, GatewayCode::Reachable}));
  EXPECT_EQ(GatewayStatus(GatewayStatus::Unreachable{}).verdict(), (V{Tone::Err, GatewayCode::Unreachable}));

  AppStateSnapshot cloud;
  cloud.gateway_status = GatewayStatus::Reachable{1};
  EXPECT_EQ(cloud.cloud_tone(), Tone::Warn) << "reachable but signed out";
  cloud.verified_identity = someone();
  EXPECT_EQ(cloud.cloud_tone(), Tone::Ok);
}

// One snapshot is built up step by step, and nothing set earlier is taken back, so each new
// verdict shows that the latest condition outranks those before it: NeedsSignIn, Ready, Synced,
// Degraded, Offline, Syncing.
TEST(GuiStateVerdicts, Overall) {
  AppStateSnapshot snap;
  snap.gateway_status = GatewayStatus::Reachable{1};
  EXPECT_EQ(snap.overall_verdict(), tc(Tone::Warn, OverallCode::NeedsSignIn))
      << "reachable, no identity, no token file";
  EXPECT_EQ(snap.identity_verdict().second, IdentityCode::SignedOut);
  snap.verified_identity = someone();
  EXPECT_EQ(snap.overall_verdict(), tc(Tone::Ok, OverallCode::Ready));
  snap.last_sync_summary = "2026-01-01 (manifest 3)";
  EXPECT_EQ(snap.overall_verdict(), tc(Tone::Ok, OverallCode::Synced));
  // A single malformed plugin in the report is enough to lower Synced to Degraded, although the
  // summary of the last sync is still there.
  snap.last_sync_report =
      std::make_shared<const vb::sync::SyncSummary>(vb::sync::SyncSummary{.malformed = {"bad-plugin"}});
  EXPECT_EQ(snap.overall_verdict(), tc(Tone::Warn, OverallCode::Degraded));
  snap.gateway_status = GatewayStatus::Unreachable{"x"};
  EXPECT_EQ(snap.overall_verdict(), tc(Tone::Err, OverallCode::Offline));
  // A running sync is shown even while the gateway counts as unreachable, so Syncing wins over
  // Offline.
  snap.sync_in_flight = true;
  EXPECT_EQ(snap.overall_verdict(), tc(Tone::Probing, OverallCode::Syncing));
}

// Health starts as NotChecked and then worsens as conditions pile up on the same snapshot: a
// passed validation gives Healthy, a sync diagnostic Attention, a malformed plugin Failing.
TEST(GuiStateVerdicts, Health) {
  AppStateSnapshot snap;
  EXPECT_EQ(snap.health_verdict(), tc(Tone::Unknown, HealthCode::NotChecked));

  vb::validate::report::Report ok_report;
  ok_report.ok("config", "found");
  // finish() is called on an rvalue, so ok_report is given up here and must not be used again.
  snap.last_validation = std::move(ok_report).finish();
  EXPECT_EQ(snap.health_verdict(), tc(Tone::Ok, HealthCode::Healthy));

  snap.last_sync_report = std::make_shared<const vb::sync::SyncSummary>(vb::sync::SyncSummary{.diagnostics = {"slow"}});
  EXPECT_EQ(snap.health_verdict(), tc(Tone::Warn, HealthCode::Attention));

  snap.malformed_plugin_count = 1;
  EXPECT_EQ(snap.health_verdict(), tc(Tone::Err, HealthCode::Failing));

  // Separate snapshots show that a startup fault or a credential error is enough for Failing by
  // itself, even with no validation run.
  AppStateSnapshot faults;
  faults.startup_faults.emplace_back(vb::obs::StartupFault::kActivityLog, "disk full");
  EXPECT_EQ(faults.health_verdict(), tc(Tone::Err, HealthCode::Failing));
  AppStateSnapshot credential;
  credential.credential_error = "revoked";
  EXPECT_EQ(credential.health_verdict().second, HealthCode::Failing);
}

// The tone is that of the worst stored result. Starting from two authenticated servers, each entry
// added raises it, from Ok to Unknown, then Warn, then Err, and the better results no longer show.
TEST(GuiStateVerdicts, McpTone) {
  using S = McpAuthState;
  AppStateSnapshot snap;
  EXPECT_EQ(snap.mcp_auth_tone(), Tone::Warn);
  // The flag stays set for the rest of the test, so the later checks also prove that it matters
  // only while there are no results.
  snap.mcp_probe_in_flight = true;
  EXPECT_EQ(snap.mcp_auth_tone(), Tone::Probing);
  snap.mcp_auth = {mcp("a", S::Authenticated), mcp("b", S::Authenticated)};
  EXPECT_EQ(snap.mcp_auth_tone(), Tone::Ok) << "with results the in-flight flag plays no part";
  snap.mcp_auth.push_back(mcp("c", S::ProbeTimeout));
  EXPECT_EQ(snap.mcp_auth_tone(), Tone::Unknown);
  snap.mcp_auth.push_back(mcp("d", S::NoServers));
  EXPECT_EQ(snap.mcp_auth_tone(), Tone::Warn);
  snap.mcp_auth.push_back(mcp("e", S::LoopbackMismatch));
  EXPECT_EQ(snap.mcp_auth_tone(), Tone::Err);
}

// Email, user id, tenant and expiry come from the middle part of the token, with sub becoming
// user_id. The 77 is the caller's clock value and is stored as verified_at_unix; it does not come
// from the token.
TEST(GuiStateJwt, ReadsTheIdentityForDisplayOnly) {
  const auto payload = R"({"email":"ann@example.com","sub":"u-1","tenant_id":"t-9","exp":1900000000})";
  const auto token = "eyJhbGciOiJub25lIn0." + vb::base64::encode_url_no_pad(payload) + ".c2ln";
  const auto identity = vb::gui::state::jwt::decode_jwt_identity_unverified(token, 77);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->email, "ann@example.com");
  EXPECT_EQ(identity->user_id, "u-1");
  EXPECT_EQ(identity->tenant_id, "t-9");
  EXPECT_EQ(identity->exp_unix, 1900000000u);
  EXPECT_EQ(identity->verified_at_unix, 77u);
  // A token that is not made of dot-separated parts gives no identity, so callers have to handle
  // an empty result for opaque tokens.
  EXPECT_FALSE(vb::gui::state::jwt::decode_jwt_identity_unverified("vqp_opaque", 77));
}

}  // namespace
