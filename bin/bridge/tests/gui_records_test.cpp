// The page's small status records and the desktop's records in the
// metadata folder.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <veltranquist_bridge/gui/first_run/record.hpp>
#include <veltranquist_bridge/gui/onboarding.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>
#include <veltranquist_bridge/update.hpp>
#include <veltranquist_bridge/validate/report.hpp>
#include <veltranquist_bridge/wire/payloads.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_json/codec.hpp>

#include "fsutil_test_support.hpp"
#include "gui_app_test_support.hpp"
#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace record = vb::gui::first_run::record;
using testing::ElementsAre;
using vb::proxy::mcp_probe::McpServerAuth;
using vb::update::UpdateUiState;
using vb::verdict::McpAuthState;
using vb::verdict::Tone;
using vb::wire::payloads::McpServerAuthPayload;
using vb::wire::payloads::UpdatePayload;

json::value written(const auto& record) { return json::parse(veltranquist_json::to_string(record)); }

std::vector<std::string> keys_of(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

TEST(GuiUpdatePayload, FollowsThePhaseTable) {
  struct Row {
    UpdateUiState state;
    Tone tone;
    bool can_install, can_restart, in_progress;
  };
  const std::vector<Row> rows = {
      {UpdateUiState::Unknown{}, Tone::Unknown, false, false, false},
      {UpdateUiState::Current{}, Tone::Ok, false, false, false},
      {UpdateUiState::Available{"2.0.0", std::nullopt}, Tone::Warn, true, false, false},
      {UpdateUiState::Downloading{"2.0.0", 40}, Tone::Probing, false, false, true},
      {UpdateUiState::Installing{"2.0.0"}, Tone::Probing, false, false, true},
      {UpdateUiState::Ready{"2.0.0"}, Tone::Warn, false, true, false},
      {UpdateUiState::Failed{"disk full"}, Tone::Err, false, false, false},
  };
  for (const auto& row : rows) {
    const auto p = UpdatePayload::from(row.state);
    EXPECT_EQ(p.tone, row.tone);
    EXPECT_EQ(p.can_install, row.can_install);
    EXPECT_EQ(p.can_restart, row.can_restart);
    EXPECT_EQ(p.in_progress, row.in_progress);
  }
}

TEST(GuiUpdatePayload, WritesThePhaseKeysFirst) {
  const auto v = written(UpdatePayload::from(UpdateUiState::Downloading{"2.0.0", 40}));
  EXPECT_THAT(keys_of(v),
              ElementsAre("phase", "version", "percent", "tone", "can_install", "can_restart", "in_progress"));
  EXPECT_EQ(v.at("phase"), "downloading");
  EXPECT_EQ(v.at("tone"), "probing");
  EXPECT_EQ(v.at("in_progress"), true);
}

TEST(GuiUpdatePayload, IsNeverReadBack) {
  EXPECT_FALSE(veltranquist_json::from_str<UpdatePayload>(R"({"phase": "current"})").has_value());
}

TEST(GuiMcpServerPayload, FollowsTheStateTable) {
  struct Row {
    McpAuthState state;
    bool needs_sign_in, conclusive, shows_tools;
  };
  const std::vector<Row> rows = {
      {McpAuthState::Unknown, false, false, false},           {McpAuthState::NoServers, false, true, false},
      {McpAuthState::Authenticated, false, true, true},       {McpAuthState::LoopbackMismatch, false, true, false},
      {McpAuthState::GatewayUnauthorized, true, true, false}, {McpAuthState::NotRegistered, true, true, false},
      {McpAuthState::UpstreamError, false, true, false},      {McpAuthState::ProxyUnreachable, false, false, false},
      {McpAuthState::ProbeTimeout, false, false, false},      {McpAuthState::LocalError, false, false, false},
      {McpAuthState::ProtocolError, false, true, false},
  };
  for (const auto& row : rows) {
    McpServerAuth record;
    record.id = "files";
    record.state = row.state;
    const auto p = McpServerAuthPayload::from(record);
    EXPECT_EQ(p.needs_sign_in, row.needs_sign_in) << veltranquist_json::to_string(row.state);
    EXPECT_EQ(p.conclusive, row.conclusive) << veltranquist_json::to_string(row.state);
    EXPECT_EQ(p.shows_tools, row.shows_tools) << veltranquist_json::to_string(row.state);
    EXPECT_FALSE(p.desktop_tools_unlisted);
    EXPECT_EQ(p.verdict.code, row.state);
  }
}

TEST(GuiMcpServerPayload, WritesTheRecordKeysThenTheVerdict) {
  McpServerAuth record;
  record.id = "files";
  record.url = "http://127.0.0.1:1/mcp/files";
  record.state = McpAuthState::NotRegistered;
  const auto v = written(McpServerAuthPayload::from(record));
  EXPECT_THAT(keys_of(v), ElementsAre("id", "url", "state", "tools", "http_status", "latency_ms", "error", "session_id",
                                      "probed_at_unix", "verdict", "needs_sign_in", "conclusive", "shows_tools",
                                      "desktop_tools_unlisted"));
  EXPECT_TRUE(v.at("http_status").is_null());
  EXPECT_EQ(v.at("verdict").at("code"), "not-registered");
  EXPECT_EQ(v.at("needs_sign_in"), true);
}

TEST(GuiValidationPayload, AnInfoLineCarriesAnUnknownTone) {
  vb::validate::report::Report checks;
  checks.ok("config", "present");
  checks.info("version", "1.0");
  checks.fail("gateway", "unreachable");
  const auto report = std::move(checks).finish();
  const auto p = vb::wire::payloads::ValidationPayload::from(report);
  ASSERT_EQ(p.lines.size(), 3u);
  EXPECT_EQ(p.lines[0].tone, Tone::Ok);
  EXPECT_EQ(p.lines[1].tone, Tone::Unknown);
  EXPECT_EQ(p.lines[2].tone, Tone::Err);
  EXPECT_TRUE(p.any_failed);
  const auto v = written(p);
  EXPECT_THAT(keys_of(v), ElementsAre("lines", "any_failed", "verdict"));
  EXPECT_THAT(keys_of(v.at("lines").at(1)), ElementsAre("tone", "level", "label", "value"));
  EXPECT_EQ(v.at("lines").at(1).at("level"), "info");
}

TEST(GuiProxyStatsPayload, AnAttachedProcessCarriesZeros) {
  vb::gui_test::AppFixture f;
  const auto stats = vb::wire::payloads::ProxyStatsPayload::current(f.context->proxy());
  EXPECT_EQ(stats, vb::wire::payloads::ProxyStatsPayload{});
  EXPECT_THAT(keys_of(written(stats)),
              ElementsAre("forwarded_total", "messages_total", "tokens_in_total", "tokens_out_total", "last_status",
                          "last_latency_ms", "last_forwarded_at_unix"));
}

// ---- records in the metadata folder ----

struct RecordsTest : testing::Test {
  vb::home_test::TempHome home{false};
  fs::path dir() const { return home.metadata_dir(); }
  void put(std::string_view name, const std::string& text) const {
    fs::create_directories(dir());
    vb::fsutil_test::spit(dir() / std::string(name), text);
  }
};

TEST_F(RecordsTest, FirstRunRoundTripsWithTheRunsHosts) {
  vb::gui::first_run::state::FirstRunState state;
  state.hosts.push_back(
      {veltranquist_models::HostKind::ClaudeCode, "Claude Code", vb::gui::first_run::state::StepStatus::Done, {}});
  state.hosts.push_back({veltranquist_models::HostKind::CodexCli, "Codex CLI",
                         vb::gui::first_run::state::StepStatus::Failed, std::string("boom")});
  state.sync = vb::gui::first_run::state::StepStatus::Done;
  record::write(state);
  const auto text = vb::fsutil_test::slurp(dir() / "first-run.json");
  EXPECT_NE(text.find("\n  \"completed_at\""), std::string::npos) << text;
  const auto back = record::read();
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->sync_ok);
  EXPECT_EQ(back->app_version, vb::brand::get().version);
  EXPECT_EQ(back->completed_at.substr(back->completed_at.size() - 6), "+00:00");
  const auto hosts = back->known_host_outcomes();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[1].host_id, veltranquist_models::HostKind::CodexCli);
  EXPECT_EQ(hosts[1].error, std::optional<std::string>("boom"));
}

TEST_F(RecordsTest, FirstRunDropsUnknownHostsAndDefaultsTheRest) {
  put("first-run.json", R"({"completed_at": "2026-12-16T10:00:00+00:00", "app_version": "1.0",
       "hosts": [{"host_id": "future-agent", "status": "done"},
                 {"host_id": "codex-cli", "status": "skipped", "error": null, "extra": 1}]})");
  const auto back = record::read();
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->sync_ok);
  EXPECT_EQ(back->hosts.size(), 2u);
  const auto hosts = back->known_host_outcomes();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].host_id, veltranquist_models::HostKind::CodexCli);

  put("first-run.json", R"({"completed_at": "2026-12-16T10:00:00+00:00", "app_version": "1.0"})");
  const auto bare = record::read();
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->hosts.empty());
  EXPECT_FALSE(bare->sync_ok);
}

TEST_F(RecordsTest, FirstRunWithoutCompletedAtIsCorruptAndLeftInPlace) {
  put("first-run.json", R"({"app_version": "1.0"})");
  vb::obs::capture::Capture capture;
  EXPECT_FALSE(record::read().has_value());
  EXPECT_EQ(capture.with_message("first-run sentinel is corrupt; treating as absent").size(), 1u);
  EXPECT_TRUE(fs::exists(dir() / "first-run.json"));
}

TEST_F(RecordsTest, AHostIdThatIsNoStringFailsAsAnUntaggedVariant) {
  const auto parsed = veltranquist_json::from_str<record::StoredHostId>("5");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().message().find("data did not match any variant of untagged enum StoredHostId"),
            std::string::npos)
      << parsed.error().message();
}

TEST_F(RecordsTest, AbsentFirstRunIsSilent) {
  vb::obs::capture::Capture capture;
  EXPECT_FALSE(record::read().has_value());
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(RecordsTest, OnboardingIsCompleteOnlyWhenTheRecordParses) {
  EXPECT_FALSE(vb::gui::onboarding::is_complete());
  vb::gui::onboarding::mark_complete();
  EXPECT_TRUE(vb::gui::onboarding::is_complete());
  const auto v = json::parse(vb::fsutil_test::slurp(dir() / "onboarded.json"));
  EXPECT_THAT(keys_of(v), ElementsAre("completed_at", "app_version"));
  put("onboarded.json", "{not json");
  vb::obs::capture::Capture capture;
  EXPECT_FALSE(vb::gui::onboarding::is_complete());
  EXPECT_EQ(capture.with_message("onboarding sentinel is corrupt; treating as absent").size(), 1u);
}

TEST_F(RecordsTest, TrayNoticeCountsAnyObjectOfThatName) {
  EXPECT_FALSE(record::tray_notice_shown());
  record::mark_tray_notice_shown();
  EXPECT_EQ(vb::fsutil_test::slurp(dir() / "tray-notice.json"), "{}");
  put("tray-notice.json", "");
  EXPECT_TRUE(record::tray_notice_shown());
  fs::remove(dir() / "tray-notice.json");
  fs::create_directories(dir() / "tray-notice.json");
  EXPECT_TRUE(record::tray_notice_shown());
}

}  // namespace
