// The agents' rows and the agents' part of the state payload: the fields the
// page reads, the health of installed, missing and unknown applications, the
// sync-only agents, the verdict inputs and the health text of activity lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <veltranquist_bridge/gui/hosts.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/integration/agent_verdict.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/integration/sync_only.hpp>
#include <veltranquist_bridge/sync/summary.hpp>
#include <veltranquist_bridge/wire/hosts.hpp>
#include <veltranquist_json/raw.hpp>

#include "home_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
namespace hosts = vb::gui::hosts;
using vb::gui::state::AppStateSnapshot;
using vb::integration::HostAppSnapshot;
using vb::integration::PendingStep;
using vb::integration::ProfileState;
using vb::integration::StaleReason;
using vb::verdict::AppInstallState;
using veltranquist_models::HostKind;

namespace {

// Boost.JSON objects iterate in insertion order but compare equal in any order, so tests that care
// about the order of fields compare this list and not the objects themselves.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// Builds the snapshot a finished probe would leave behind. `running` has three values: true, false
// and nullopt for a process state that could not be determined, which the row shows as null.
HostAppSnapshot probed(ProfileState profile, AppInstallState app, std::optional<bool> running = true) {
  HostAppSnapshot s;
  s.profile_state = std::move(profile);
  s.app_installed = app;
  s.host_running = running;
  s.probed_at_unix = 1'700'000'000;
  return s;
}

// The starting point of most tests: all seven kinds are enabled and a sync has been recorded, but
// no host has a snapshot. A test that needs health fills in the entry of its own host, and the
// other hosts stay unprobed.
AppStateSnapshot every_host_enabled() {
  AppStateSnapshot snap;
  for (auto kind : {HostKind::ClaudeCode, HostKind::ClaudeDesktop, HostKind::Codex, HostKind::CodexCli,
                    HostKind::OpenCode, HostKind::OpenCodeCli, HostKind::Hermes}) {
    snap.enabled_hosts.push_back(kind);
  }
  snap.last_sync_summary = "2026-12-16T10:00:00Z (manifest 3)";
  return snap;
}

// A missing row is recorded as a failure here, but this helper returns a value and so cannot use
// ASSERT. The empty object it returns instead makes the caller's next `at` throw, which ends the
// test without reading an empty optional.
json::object row_of(const AppStateSnapshot& snap, HostKind kind) {
  auto row = hosts::single_host_payload(snap, kind);
  EXPECT_TRUE(row) << veltranquist_models::bridge::host::as_str(kind);
  return row ? row->as_object() : json::object{};
}

// Google Test constructs the fixture anew for each test, so every test has its own TempHome. The
// Cowork test relies on this when it creates session folders below `home.dir`.
class GuiHostRows : public ::testing::Test {
 protected:
  vb::home_test::TempHome home{false};
};

TEST_F(GuiHostRows, BeforeAnySyncNoAgentIsListedAndTheRowsAreNotGated) {
  const auto payload = hosts::hosts_payload_json(AppStateSnapshot{});
  EXPECT_THAT(keys_of(payload), ::testing::ElementsAre("host_apps", "local_proxy", "hosts_gated", "agent_fleet",
                                                       "agents_onboarded", "first_run"));
  EXPECT_TRUE(payload.at("host_apps").as_array().empty());
  EXPECT_FALSE(payload.at("hosts_gated").as_bool());
  // Comparing with parsed JSON checks every field and value at once but not the order of the
  // fields, which the test of the page's fields checks for the proxy.
  EXPECT_EQ(payload.at("local_proxy"),
            json::parse(R"({"url":null,"state":"unknown","http_status":null,"latency_ms":null,"error":null,
                            "probed_at_unix":0,"verdict":{"tone":"unknown","code":"unknown"},"governing":false})"));
  EXPECT_EQ(payload.at("first_run"),
            json::parse(R"({"active":false,"done":false,"phase":"idle","sync":"pending","error":null,"hosts":[]})"));
  // `as_int64` throws if the number is stored as unsigned or as a double, so the fleet totals have
  // to be put into the payload as signed integers.
  EXPECT_EQ(payload.at("agent_fleet").at("all").at("total").as_int64(), 0);
}

TEST_F(GuiHostRows, EveryRowCarriesTheFieldsThePageReadsInOrder) {
  // The page's own fixture of a row (testing/page/fixtures.mjs, hostEntry).
  const std::vector<std::string> page_row = {"id",
                                             "display_name",
                                             "kind",
                                             "description",
                                             "icon",
                                             "config_format",
                                             "download_url",
                                             "install_action_label",
                                             "can_open",
                                             "can_verify",
                                             "can_repair",
                                             "can_open_config",
                                             "can_remove",
                                             "probe_in_flight",
                                             "enabled",
                                             "last_generated_profile",
                                             "health",
                                             "compatible_models",
                                             "models_checked",
                                             "compatible_models_available",
                                             "unconfigured_providers",
                                             "model_protocols",
                                             "model_protocols_overridden",
                                             "cowork_session",
                                             "surface",
                                             "verdict"};
  const auto payload = hosts::hosts_payload_json(every_host_enabled());
  const auto& rows = payload.at("host_apps").as_array();
  // The expected count comes from the two registries and not from the seven enabled kinds, since a
  // kind may be in neither of them. It has to be an ASSERT: with an empty list the loop below
  // would check nothing and still pass.
  ASSERT_EQ(rows.size(),
            vb::integration::registry::host_apps().size() + vb::integration::sync_only::sync_only_agents().size());
  // Sync-only agents go through the same comparison as applications, so a field that does not
  // apply to a row must still be present, with null, false or an empty value. Adding, dropping or
  // moving a field in one kind of row breaks this.
  for (const auto& row : rows) EXPECT_EQ(keys_of(row.as_object()), page_row) << row.at("id");
  const auto& proxy = payload.at("local_proxy").as_object();
  EXPECT_THAT(keys_of(proxy), ::testing::ElementsAre("url", "state", "http_status", "latency_ms", "error",
                                                     "probed_at_unix", "verdict", "governing"));
}

TEST_F(GuiHostRows, OnlyEnabledAgentsAreListedAndCounted) {
  auto snap = every_host_enabled();
  // Replaces the seven enabled kinds with one, while the recorded sync stays. Both the list and
  // the fleet total must then follow the enabled hosts and not the registry.
  snap.enabled_hosts = {HostKind::Codex};
  const auto payload = hosts::hosts_payload_json(snap);
  const auto& rows = payload.at("host_apps").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("id"), "codex");
  EXPECT_TRUE(rows[0].at("enabled").as_bool());
  EXPECT_TRUE(payload.at("hosts_gated").as_bool());
  EXPECT_EQ(payload.at("agent_fleet").at("all").at("total").as_int64(), 1);
}

TEST_F(GuiHostRows, HealthShowsTheApplicationInstallStateWithThePageSpelling) {
  struct Case {
    AppInstallState app;
    std::string_view tone;
    std::string_view code;
  };
  // The profile is absent in all three cases, so only the application's entry may change. Note the
  // tones: an application known to be missing is "unknown", while one whose state could not be
  // determined is "warn".
  for (const auto& c : {Case{AppInstallState::Installed, "ok", "installed"},
                        Case{AppInstallState::NotInstalled, "unknown", "not-installed"},
                        Case{AppInstallState::Unknown, "warn", "unknown"}}) {
    SCOPED_TRACE(c.code);
    auto snap = every_host_enabled();
    // The nullopt stands for an undetermined process state and has to reach the page as null;
    // false would claim that the process is not running.
    snap.hosts.entry(HostKind::Codex).snapshot = probed(ProfileState::Absent{}, c.app, std::nullopt);
    const auto row = row_of(snap, HostKind::Codex);
    const auto& health = row.at("health").as_object();
    EXPECT_EQ(health.at("app"), (json::object{{"tone", c.tone}, {"code", c.code}}));
    EXPECT_EQ(health.at("profile"), json::parse(R"({"tone":"err","code":"absent"})"));
    EXPECT_TRUE(health.at("host_running").is_null());
    EXPECT_EQ(health.at("probed_at_unix").as_int64(), 1'700'000'000);
  }
  // The drawer's technical detail: where the profile was read and its keys as shown.
  auto snap = every_host_enabled();
  auto read = probed(ProfileState::Installed{}, AppInstallState::Installed);
  read.profile_source = "/home/u/.config/opencode/opencode.json";
  read.profile_keys = {{"model", "veltranquist/sonnet"}, {"veltranquist.token", "sha256:ab12"}};
  snap.hosts.entry(HostKind::OpenCode).snapshot = read;
  // `row_of` returns a temporary, so the health value is copied out here; a reference into it
  // would dangle after this statement.
  const auto detail = row_of(snap, HostKind::OpenCode).at("health");
  EXPECT_EQ(detail.at("profile_source"), "/home/u/.config/opencode/opencode.json");
  EXPECT_EQ(detail.at("profile_keys"),
            json::parse(R"({"model":"veltranquist/sonnet","veltranquist.token":"sha256:ab12"})"));
  // Replaces the whole snapshot, so the source set above is gone and the field must fall back to
  // null and not to an empty string.
  snap.hosts.entry(HostKind::OpenCode).snapshot = probed(ProfileState::Absent{}, AppInstallState::Installed);
  EXPECT_TRUE(row_of(snap, HostKind::OpenCode).at("health").at("profile_source").is_null());

  // Not probed yet: no health, and the verdict says it is being checked.
  const auto unprobed = row_of(every_host_enabled(), HostKind::Codex);
  // Every host is enabled here but none has a snapshot. The row must still exist, with null
  // health, so the page has to test for null before reading any field of it.
  EXPECT_TRUE(unprobed.at("health").is_null());
  EXPECT_EQ(unprobed.at("verdict").at("state"), "checking");
}

TEST_F(GuiHostRows, ALocalRowShowsItsApplicationAndState) {
  auto snap = every_host_enabled();
  // A reference into `snap`, so the assignments below change the snapshot that `row_of` reads.
  auto& state = snap.hosts.entry(HostKind::Codex);
  // A probe is marked as running while the result of an earlier one is present. The row has to
  // report both: `probe_in_flight` is true and health still shows the old result.
  state.probing = true;
  state.last_generated = vb::integration::host_app::GeneratedProfile{"/tmp/codex.toml", 120, "p-1", "q-1"};
  // The keys listed in Partial are the ones the profile lacks. They come back as
  // `missing_required`, in the same order, while the profile entry itself only says "partial".
  state.snapshot = probed(ProfileState::Partial{{"model", "base_url"}}, AppInstallState::Installed);
  const auto row = row_of(snap, HostKind::Codex);
  const auto* app = vb::integration::registry::find_host_by_id(HostKind::Codex);
  // Stops the test here, because the next line dereferences the pointer.
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(row.at("display_name"), json::value(std::string(app->display_name())));
  EXPECT_EQ(row.at("kind"), "desktop-app");
  EXPECT_EQ(row.at("config_format"), "toml");
  EXPECT_EQ(row.at("surface"), "local-profile");
  EXPECT_TRUE(row.at("probe_in_flight").as_bool());
  EXPECT_TRUE(row.at("can_verify").as_bool() && row.at("can_repair").as_bool() && row.at("can_remove").as_bool());
  EXPECT_EQ(row.at("last_generated_profile"),
            json::parse(R"({"path":"/tmp/codex.toml","bytes":120,"payload_uuid":"p-1","profile_uuid":"q-1"})"));
  EXPECT_EQ(row.at("health").at("profile"), json::parse(R"({"tone":"warn","code":"partial"})"));
  EXPECT_EQ(row.at("health").at("missing_required"), json::parse(R"(["model","base_url"])"));
  EXPECT_TRUE(row.at("cowork_session").is_null()) << "only Claude Desktop has a Cowork session";
}

TEST_F(GuiHostRows, TheCoworkSessionIsShownAsTextWhateverBytesItsFolderHolds) {
  // The registry does not have to contain Claude Desktop, and without the application there is no
  // row to look at.
  if (vb::integration::registry::find_host_by_id(HostKind::ClaudeDesktop) == nullptr) GTEST_SKIP();
  // The only Cowork session, in a folder whose name is not UTF-8.
  const auto org = home.dir.path() / "config" / "Claude-3p" / "local-agent-mode-sessions" / "org-\xff";
  // The byte 0xE9 opens a three-byte UTF-8 sequence but nothing follows it, and the 0xFF of the
  // parent folder can never occur in UTF-8. Each of the two must turn into exactly one U+FFFD.
  const auto session = org / "caf\xe9";
  // Creates the parent, the session folder and its `cowork_plugins` subfolder in one call. With a
  // single session present, the expected source is "only-session".
  std::filesystem::create_directories(session / "cowork_plugins");
  const auto row = row_of(every_host_enabled(), HostKind::ClaudeDesktop);
  ASSERT_TRUE(row.at("cowork_session").is_object()) << json::serialize(row.at("cowork_session"));
  const auto& cowork = row.at("cowork_session").as_object();
  // The `org` field holds the name of the inner folder, here "caf" and the replacement character,
  // and not the name of the "org-" folder above it.
  EXPECT_EQ(cowork.at("org"), "caf\uFFFD");
  // The path is for display only: once bytes have been replaced, it no longer names the folder on
  // disk.
  EXPECT_EQ(
      std::string(cowork.at("path").as_string()),
      (home.dir.path() / "config" / "Claude-3p" / "local-agent-mode-sessions").string() + "/org-\uFFFD/caf\uFFFD");
  EXPECT_EQ(cowork.at("source"), "only-session");
}

TEST_F(GuiHostRows, ASyncOnlyAgentHasARowWithoutLocalActions) {
  const auto row = row_of(every_host_enabled(), HostKind::ClaudeCode);
  EXPECT_EQ(row.at("display_name"), "Claude Code");
  EXPECT_EQ(row.at("kind"), "cli-tool");
  EXPECT_EQ(row.at("icon"), "claude-code");
  EXPECT_EQ(row.at("config_format"), "json");
  EXPECT_EQ(row.at("surface"), "sync-only");
  // These flags must be present and false, not left out: `at` throws on a missing key, and the
  // page reads the same fields for every row.
  for (const auto* key : {"can_open", "can_verify", "can_repair", "can_open_config", "can_remove", "probe_in_flight"}) {
    EXPECT_FALSE(row.at(key).as_bool()) << key;
  }
  EXPECT_TRUE(row.at("health").is_null());
  EXPECT_TRUE(row.at("last_generated_profile").is_null());
  EXPECT_TRUE(row.at("model_protocols").as_array().empty());
  // A suppressed kind has neither an application nor a sync-only row.
  for (auto kind : {HostKind::ClaudeDesktop, HostKind::Codex, HostKind::CodexCli, HostKind::OpenCode,
                    HostKind::OpenCodeCli, HostKind::Hermes}) {
    // Kinds with a registered application do have a row and are skipped. The others are still in
    // `enabled_hosts`, so this shows that enabling a kind is not enough to give it a row; the
    // payload is then an empty optional.
    if (vb::integration::registry::find_host_by_id(kind) != nullptr) continue;
    EXPECT_FALSE(hosts::single_host_payload(every_host_enabled(), kind));
  }
}

TEST_F(GuiHostRows, TheInstalledModelListIsReadFromTheProfileWithoutFailingTheRow) {
  struct Case {
    std::optional<std::string> value;
    std::string_view models;
    bool error;
  };
  // An absent key and a blank value both mean no list and are not errors. Plain text is not JSON,
  // and {"a":1} is valid JSON but no array; both give an empty list with an error beside it, so
  // the row itself never fails.
  for (const auto& c : {Case{std::nullopt, "[]", false}, Case{"  ", "[]", false},
                        Case{R"(["claude-sonnet","claude-opus"])", R"(["claude-sonnet","claude-opus"])", false},
                        Case{"claude-sonnet", "[]", true}, Case{R"({"a":1})", "[]", true}}) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    auto snap = every_host_enabled();
    auto s = probed(ProfileState::Installed{}, AppInstallState::Installed);
    // For nullopt the key is left out altogether, which keeps the absent case distinct from the
    // blank one.
    if (c.value) s.profile_keys["inferenceModels"] = *c.value;
    snap.hosts.entry(HostKind::Codex).snapshot = s;
    const auto health = row_of(snap, HostKind::Codex).at("health").as_object();
    EXPECT_EQ(health.at("inference_models"), json::parse(c.models));
    if (c.error) {
      // Only the fixed start of the message is compared; what follows the colon is left open.
      EXPECT_THAT(std::string(health.at("inference_models_error").as_string()),
                  ::testing::StartsWith("inferenceModels is not a JSON array: "));
    } else {
      EXPECT_TRUE(health.at("inference_models_error").is_null());
    }
  }
}

TEST_F(GuiHostRows, ARestartIsOfferedOnlyToAnApplicationTheBridgeCanQuit) {
  auto snap = every_host_enabled();
  snap.hosts.proxy.state = vb::verdict::ProxyProbeState::Listening;
  // Both hosts get the same pending step, install state and running process, and the proxy is
  // listening for both, so a difference between the verdicts can only come from the application
  // itself.
  for (auto kind : {HostKind::Codex, HostKind::ClaudeDesktop}) {
    auto& state = snap.hosts.entry(kind);
    state.pending = PendingStep::RestartPending{};
    state.snapshot = probed(ProfileState::Installed{}, AppInstallState::Installed, true);
  }
  // This only rules out the restart for Codex. Which other state it shows is not fixed here.
  EXPECT_NE(row_of(snap, HostKind::Codex).at("verdict").at("state"), "restart-needed");
  EXPECT_EQ(row_of(snap, HostKind::ClaudeDesktop).at("verdict").at("state"), "restart-needed");
}

TEST_F(GuiHostRows, AFailureTheHostsOwnProbeShowsIsLeftOutOfItsVerdict) {
  AppStateSnapshot snap;
  vb::sync::SyncSummary report;
  // Two failures belong to Claude Desktop, one from its own emitter and one from `cowork-plugins`,
  // and one belongs to Codex. The calls below therefore have to filter by kind first and then by
  // what the host's own probe already shows.
  report.host_failures = {{HostKind::ClaudeDesktop, "claude-desktop", "policy write denied", true},
                          {HostKind::ClaudeDesktop, "cowork-plugins", "disk full", false},
                          {HostKind::Codex, "codex", "bad toml", false}};
  snap.last_sync_report = std::make_shared<const vb::sync::SyncSummary>(std::move(report));
  const auto* desktop = vb::integration::registry::find_host_by_id(HostKind::ClaudeDesktop);
  // With a null pointer the next call would silently become the case without an application, which
  // expects two failures and not one.
  ASSERT_NE(desktop, nullptr);
  const auto own = hosts::apply_failures(snap, HostKind::ClaudeDesktop, desktop);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].emitter, "cowork-plugins");
  // Without an application there is no probe that could show the failure, so both Claude Desktop
  // entries are kept and only the Codex one is filtered out.
  EXPECT_EQ(hosts::apply_failures(snap, HostKind::ClaudeDesktop, nullptr).size(), 2u) << "without an application";
  EXPECT_EQ(hosts::apply_failures(snap, HostKind::Codex, nullptr).size(), 1u);
}

TEST_F(GuiHostRows, TheHealthTextNamesTheProfileAndTheProcess) {
  struct Case {
    ProfileState profile;
    std::optional<bool> running;
    std::string_view text;
  };
  // Each text is the profile part, a comma and the process part. A stale profile gets a sentence
  // chosen by its reason, followed by "; differs: " and the keys joined by commas. The cases also
  // cover the three process states: running, not running and undetermined.
  const Case cases[] = {
      {ProfileState::Stale{{"inferenceGatewayBaseUrl", "apiKey"}, StaleReason::ProxyPort}, true,
       "profile points at the wrong proxy port — this proxy is on 4123 (re-apply required); differs: "
       "inferenceGatewayBaseUrl, apiKey, process running"},
      {ProfileState::Absent{}, false, "profile not installed, process not running"},
      {ProfileState::Installed{}, std::nullopt, "profile installed, process state unknown (enumeration failed)"},
      {ProfileState::Partial{{"model", "base_url"}}, true,
       "profile partial (missing: model, base_url), process running"},
      {ProfileState::Unverifiable{"facts unreadable"}, false,
       "profile unverifiable (facts unreadable), process not running"},
      {ProfileState::Stale{{"servers"}, StaleReason::ManagedServers}, false,
       "profile's managed MCP server list is behind the gateway (update required); differs: servers, process not "
       "running"},
  };
  for (const auto& c : cases) {
    // Every case is given port 4123, but only the text for a wrong proxy port mentions it.
    EXPECT_EQ(hosts::profile_health_text(probed(c.profile, AppInstallState::Installed, c.running), 4123), c.text);
  }
  // The code names only the state. The reason and the differing keys, empty here, appear in the
  // health text and not in the code.
  EXPECT_EQ(hosts::profile_state_code(ProfileState::Stale{{}, StaleReason::Settings}), "stale");
}

TEST_F(GuiHostRows, VerdictsListEveryApplicationThenTheSyncOnlyAgents) {
  // The snapshot is empty and enables no host, yet a verdict is expected for every registered
  // application and agent. This differs from the rows of the payload, which list enabled hosts
  // only.
  const auto verdicts = hosts::host_verdicts(AppStateSnapshot{});
  std::vector<HostKind> kinds;
  for (const auto& [kind, verdict] : verdicts) kinds.push_back(kind);
  std::vector<HostKind> expected;
  for (const auto* app : vb::integration::registry::host_apps()) expected.push_back(app->id());
  for (const auto* agent : vb::integration::sync_only::sync_only_agents()) expected.push_back(agent->kind);
  // Comparing vectors fixes the order too: applications in registry order first, then the
  // sync-only agents.
  EXPECT_EQ(kinds, expected);
}

}  // namespace
