// A whole sync run against the local test gateway with a signed manifest: the
// plugin is staged, promoted and stamped, the fragments are written, the host
// writers run, and the run ends with its summary or its error and exit status.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/cli/flags.hpp>
#include <veltranquist_bridge/cli/sync.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/feedback/install_lock.hpp>
#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/integration/cowork_artifacts/sync.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/sync.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/apply.hpp>
#include <veltranquist_bridge/sync/provision.hpp>
#include <veltranquist_bridge/sync/stale_retry.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <vq_test_gateway/bridge_content.hpp>
#include <vq_test_gateway/gateway.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "fsutil_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace vs = veltranquist_bridge::sync;
namespace ap = veltranquist_bridge::sync::apply;
namespace hs = veltranquist_bridge::host_sync;
namespace tg = vq_test_gateway::bridge;
namespace fs = std::filesystem;
using vb::fsutil_test::mode_of;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::TempDir;
using veltranquist_models::HostKind;
using vq_test_gateway::Reply;

// Stands in for a host writer and records how it was called. It serves just the one host kind it
// was given, so a test decides through enabled_hosts and absent whether it is applied, cleared or
// skipped.
class FakeWriter : public hs::HostSync {
 public:
  FakeWriter(HostKind kind, std::string emitter, bool fail = false)
      : kind_(kind), emitter_(std::move(emitter)), fail_(fail) {}
  HostKind host_kind() const override { return kind_; }
  std::string_view emitter_id() const override { return emitter_; }
  bool serves(HostKind k) const override { return k == kind_; }
  hs::Task<hs::ApplyResult> apply(const hs::ApplyContext& ctx) const override {
    // Recorded before the failure branch, so a failing writer also shows that it was called. The
    // plugin count proves that the manifest reached the writer.
    calls.push_back("apply " + std::to_string(ctx.manifest.plugins.size()));
    if (fail_)
      co_return std::unexpected(hs::ApplyError(hs::ApplyError::Step{"boom", {"boom\nsecond line", std::nullopt}}));
    co_return hs::HostSyncReport{};
  }
  std::expected<void, hs::ApplyError> clear(const hs::ApplyContext&) const override {
    calls.push_back("clear");
    return {};
  }
  // Mutable because apply and clear are const in the interface.
  mutable std::vector<std::string> calls;

 private:
  HostKind kind_;
  std::string emitter_;
  bool fail_;
};

// The production steps with the apply step's seams filled in by the test.
class SeamSteps : public vs::steps::ContextSteps {
 public:
  SeamSteps(vb::BridgeContext& ctx, const vb::config::ConfigLoad& config, ap::ApplySeams seams)
      : ContextSteps(ctx, config), ctx_(ctx), seams_(std::move(seams)) {}
  // The held lock is accepted but not passed on, since ap::apply_manifest takes no such argument.
  // The seams live in this object, so it must outlast the returned task; run() sees to that by
  // blocking until the task ends.
  vb::runtime::Task<vs::steps::ApplyResult> apply_manifest(const vs::steps::SignedManifest& m,
                                                           const vs::steps::FetchedManifest& f,
                                                           const vs::steps::Path& org, const vs::CancelToken& cancel,
                                                           const vs::steps::Held&) override {
    co_return co_await ap::apply_manifest(ctx_, m, f, org, cancel, seams_);
  }
  // The test process has no log folder of its own; the activity log is another module's.
  std::expected<void, vb::activity::ActivityError> prepare_activity_log() override { return {}; }

 private:
  vb::BridgeContext& ctx_;
  ap::ApplySeams seams_;
};

// Everything the bridge reads or writes is redirected below one temporary folder. Member order
// matters: dir comes first because the environment values are built from it, and the overrides
// precede config, whose initialiser already loads the configuration.
struct SyncFixture : ::testing::Test {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (dir / "cache").string()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (dir / "config").string()};
  ScopedEnv state_home{"XDG_STATE_HOME", (dir / "state").string()};
  ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
  ScopedEnv config_file{vb::brand::get().env("CONFIG"), (dir / "config.toml").string()};
  ScopedEnv pat{vb::brand::get().env("PAT"), std::string("vqb_pat_one")};
  // Points the system plugin folder at the temporary folder too, so a run needs neither
  // administrator rights nor a real Claude Desktop folder.
  ScopedEnv org{vb::brand::get().env("ORG_PLUGINS_SYSTEM"), (dir / "org-plugins").string()};
  vq_test_gateway::Gateway gateway;
  tg::Signer signer;
  tg::ManifestSpec spec;
  std::shared_ptr<vb::BridgeContext> ctx;
  // Loaded before the constructor has written config.toml, so this value is just a start; run()
  // loads it again each time.
  vb::config::ConfigLoad config = vb::config::Config::load();
  fs::path metadata = dir / "state" / std::string(vb::brand::get().data_dir_name) / "metadata";
  fs::path plugins = dir / "org-plugins";

  SyncFixture() {
    spec.version = "2026-01-01T00:00:00Z-00000001";
    tg::PluginSpec plugin{"demo",
                          {{".claude-plugin/plugin.json", R"({"name":"demo"})"},
                           {"skills/greet/SKILL.md", "Say hello.\n"},
                           {"README.md", "demo plugin\n"}}};
    spec.plugins = {plugin};
    // The configuration has to be on disk, and the token and manifest routes in place, before the
    // context is started at the end of the constructor.
    write_config(gateway.origin());
    fs::create_directories(plugins);
    gateway.on("POST", "/v1/auth/bridge/pat",
               Reply::text(200, R"({"token":"bearer-1","ttl":3600,"headers":{}})", "application/json"));
    tg::serve(gateway, signer, spec);
    ctx = vb::BridgeContext::start(vb::ProxyMode::Attach).value();
  }

  // The pin names the test gateway whatever gw is. A test can thus move gateway_url elsewhere
  // while the trust entry stays as it was.
  void write_config(const std::string& gw) {
    spit(dir / "config.toml", "gateway_url = \"" + gw + "\"\n[sync.trust]\ngateway = \"" + gateway.origin() +
                                  "\"\nkey = \"" + signer.public_key() + "\"\nsource = \"operator\"\n");
  }

  // By default the writer list is empty and no host writer runs; nullopt means the registered
  // ones. The configuration is reloaded first because tests rewrite config.toml between runs, and
  // the result includes the retry that run_once makes after a stale manifest.
  vs::attempt::RunResult run(vs::SyncOptions options = {}, std::optional<std::vector<const hs::HostSync*>> writers =
                                                               std::vector<const hs::HostSync*>{}) {
    config = vb::config::Config::load();
    ap::ApplySeams seams;
    seams.writers = std::move(writers);
    // Captures the fixture and looks at absent when asked, so a test has to fill that set before
    // run() and not before the fixture is built.
    seams.app_absent = [this](const hs::HostSync& w) { return absent.contains(w.host_kind()); };
    SeamSteps steps(*ctx, config, std::move(seams));
    return vb::runtime::block_on(ctx->runtime(), vs::stale_retry::run_once(steps, options));
  }

  // Counts by prefix over the whole life of the gateway, not per run. An unchanged count after a
  // second run therefore means that the second run sent no such request.
  std::size_t requests_to(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : gateway.requests()) n += r.target.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // Lists regular files with forward slashes, so empty folders do not show up. The root must
  // exist, or the iterator throws.
  std::set<std::string> files_under(const fs::path& root) const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).generic_string());
    return out;
  }

  std::set<HostKind> absent;
};

TEST_F(SyncFixture, WithoutAPinTrustOnFirstUsePinsTheKeyTheGatewayServes) {
  // Overwrites the configuration of the fixture with one that has no [sync.trust] section, which
  // leaves the key to be learned from the gateway.
  spit(dir / "config.toml", "gateway_url = \"" + gateway.origin() + "\"\n");
  vs::SyncOptions tofu;
  tofu.allow_tofu = true;
  auto first = run(tofu);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(requests_to("/v1/bridge/pubkey"), 1u);
  // The fetched key is written back to config.toml, so the pin lasts beyond this run.
  const std::string written = slurp(dir / "config.toml");
  EXPECT_NE(written.find("key = \"" + signer.public_key() + "\""), std::string::npos) << written;
  EXPECT_NE(written.find("source = \"operator\""), std::string::npos) << written;
}

// Follows one plugin through its life in a single state folder: installed, unchanged, refused as a
// replay and removed. Each step relies on what the one before it left behind, so they can't be
// reordered.
TEST_F(SyncFixture, FirstSyncInstallsThePluginAndTheSameManifestAgainDownloadsNothing) {
  auto first = run({}, std::nullopt);  // every registered writer
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->one_line(),
            "sync ok (dev@quenvar.example): 1 plugins (1 new, 0 updated, 0 removed), 1 skills installed, 0 rules, 0 "
            "agents, 0 hooks, 0 MCP, 0 artifacts \u2014 manifest 2026-01-01T00:00:00Z-00000001");
  // hooks/hooks.json is not among the three files of the plugin; it is added during the sync.
  EXPECT_EQ(files_under(plugins / "demo"), (std::set<std::string>{".claude-plugin/plugin.json", "skills/greet/SKILL.md",
                                                                  "README.md", "hooks/hooks.json"}));
  EXPECT_EQ(slurp(plugins / "demo/README.md"), "demo plugin\n");
  // The served plugin.json holds just a name, so the installed copy differs from the bytes that
  // were verified. The second run must still count the plugin as unchanged, or each sync would
  // download it again.
  EXPECT_NE(slurp(plugins / "demo/.claude-plugin/plugin.json").find("\"installationPreference\": \"required\""),
            std::string::npos);
  // Staging is a transit area: after promotion the folder itself is gone.
  EXPECT_FALSE(fs::exists(dir / "state" / std::string(vb::brand::get().data_dir_name) / "staging"));
  // The files under metadata do not share one mode: the server list, envelope and sync record are
  // for the owner alone, while user.json can be read by everyone.
  EXPECT_EQ(mode_of(metadata / "mcp-servers.json"), 0600u);
  EXPECT_EQ(mode_of(metadata / "manifest-envelope.json"), 0600u);
  EXPECT_EQ(mode_of(metadata / "last-sync.json"), 0600u);
  EXPECT_EQ(mode_of(metadata / "user.json"), 0644u);
  EXPECT_EQ(mode_of(plugins / "demo/hooks/hooks.json"), 0600u);
  EXPECT_TRUE(fs::exists(metadata / "plugin-stamps/demo.json"));
  EXPECT_EQ(requests_to("/v1/bridge/plugins/demo/archive/"), 1u);

  auto again = run();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->one_line().find("1 plugins (0 new, 0 updated, 0 removed)"), std::string::npos) << again->one_line();
  // Still the single archive request of the first run.
  EXPECT_EQ(requests_to("/v1/bridge/plugins/"), 1u);
  // The last manifest request (device enrolment may follow it).
  auto requests = gateway.requests();
  // Searched from the back in a local copy of the requests, so that both iterators belong to the
  // same container.
  const auto last = *std::find_if(requests.rbegin(), requests.rend(),
                                  [](const auto& r) { return r.target == "/v1/bridge/manifest"; });
  EXPECT_EQ(last.target, "/v1/bridge/manifest");
  // An ordinary run sends the version it last applied as a quoted entity tag, which lets the
  // gateway answer that nothing has changed.
  EXPECT_EQ(last.header("if-none-match"), "\"2026-01-01T00:00:00Z-00000001\"");

  // Fetching the same version in full is a replay.
  vs::SyncOptions fresh;
  // Fresh skips that shortcut and takes the manifest in full. The incoming version must then be
  // strictly newer than the applied one; an equal version is rejected with exit status 6.
  fresh.freshness = vs::Freshness::Fresh;
  auto replayed = run(fresh);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().exit_code(), 6);
  EXPECT_EQ(replayed.error().message(),
            "manifest replay rejected: incoming 2026-01-01T00:00:00Z-00000001 is not newer than last applied "
            "2026-01-01T00:00:00Z-00000001");

  // A newer version without the plugin removes it.
  spec.version = "2026-01-02T00:00:00Z-00000002";
  spec.plugins.clear();
  tg::serve(gateway, signer, spec);
  auto removed = run(fresh);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_NE(removed->one_line().find("0 plugins (0 new, 0 updated, 1 removed)"), std::string::npos);
  EXPECT_FALSE(fs::exists(plugins / "demo"));
  EXPECT_FALSE(fs::exists(metadata / "plugin-stamps/demo.json"));
}

TEST_F(SyncFixture, ClaudeCodeModelSettingsSkipAMissingProfileAndStopOnAGatewayFault) {
  // Keeps the model settings out of the real system folders and makes it visible, through dir /
  // "sys", whether anything was written.
  ScopedEnv root{vb::brand::get().env("SYSTEM_ROOT"), (dir / "sys").string()};
  spec.enabled_hosts = {"claude-code"};
  tg::serve(gateway, signer, spec);
  // run() passes no writers, so the profile request does not depend on a host writer being
  // registered.
  auto first = run();  // the gateway has no bridge profile for this user
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(requests_to("/v1/bridge/profile"), 1u);
  EXPECT_FALSE(fs::exists(dir / "sys"));

  // A missing profile is a normal state and is skipped, but a 500 says nothing about whether a
  // profile exists, so the run stops with exit status 3. The raised version gives this run a new
  // manifest to apply.
  gateway.on("GET", "/v1/bridge/profile", Reply::text(500, "down"));
  spec.version = "2026-01-02T00:00:00Z-00000002";
  tg::serve(gateway, signer, spec);
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().exit_code(), 3);
  EXPECT_TRUE(failed.error().message().starts_with("gateway: ")) << failed.error().message();
}

TEST_F(SyncFixture, ManifestFromTheFutureIsClockSkew) {
  // Well past the 300 s tolerance: the gateway writes whole seconds, so 301 would
  // be within it whenever the run crosses into the next second.
  spec.not_before_offset_secs = 310;
  tg::serve(gateway, signer, spec);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exit_code(), 7) << r.error().message();
}

TEST_F(SyncFixture, ArchiveConflictRefetchesTheManifestOnceWithoutCaches) {
  // once() answers just the first archive request with 409 and then gives way to the regular
  // reply. With a lasting 409 the second attempt would meet the same conflict.
  gateway.once("GET", "/v1/bridge/plugins/demo/archive/" + spec.plugins[0].digest(), Reply::text(409, "moved on"));
  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::optional<std::string>> cache_control;
  for (const auto& req : gateway.requests())
    if (req.target == "/v1/bridge/manifest") cache_control.push_back(req.header("cache-control"));
  // Exactly two manifest requests: the first without a cache header, the second with no-cache so
  // that no cache in between can return the stale manifest again.
  EXPECT_EQ(cache_control, (std::vector<std::optional<std::string>>{std::nullopt, "no-cache"}));
  EXPECT_TRUE(fs::exists(plugins / "demo/README.md"));
}

TEST_F(SyncFixture, WithoutArchivesEveryFileIsFetched) {
  tg::serve(gateway, signer, spec, /*archives=*/false);
  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(requests_to("/v1/bridge/plugins/demo/"), 4u);  // the refused archive and three files
  EXPECT_EQ(slurp(plugins / "demo/skills/greet/SKILL.md"), "Say hello.\n");
}

TEST_F(SyncFixture, APluginIdListedTwiceIsRefusedAndTheInstalledPluginStays) {
  // Installs the plugin first, so that there is something a wrongly accepted manifest could
  // damage. The file list and request count are taken now for comparison after the refusal.
  ASSERT_TRUE(run());
  const auto before = files_under(plugins / "demo");
  const auto archives = requests_to("/v1/bridge/plugins/");
  spec.version = "2026-01-02T00:00:00Z-00000002";
  // Both entries would be staged and promoted under the same folder name, demo, so one would
  // overwrite the other. The whole manifest is refused instead of one entry being picked.
  spec.plugins.push_back(tg::PluginSpec{"demo", {{"other.txt", "another entry of the same id\n"}}});
  tg::serve(gateway, signer, spec);
  vs::SyncOptions fresh;
  fresh.freshness = vs::Freshness::Fresh;
  auto r = run(fresh);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unsafe path in manifest: plugin id demo is listed twice"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(requests_to("/v1/bridge/plugins/"), archives);  // refused before anything is staged
  EXPECT_EQ(files_under(plugins / "demo"), before);
  EXPECT_EQ(slurp(plugins / "demo/README.md"), "demo plugin\n");
}

TEST_F(SyncFixture, GatewayChangedBeforePromotionStopsTheRun) {
  // The hook fires on the archive request, after the manifest has been accepted but before the
  // plugin is promoted. The configuration on disk now names another gateway, and the run must
  // notice this and stop with exit status 13, leaving nothing installed.
  gateway.on_request([this](const vq_test_gateway::CapturedRequest& r) {
    if (r.target.find("/archive/") != std::string::npos) write_config("https://other.example");
  });
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exit_code(), 13) << r.error().message();
  EXPECT_FALSE(fs::exists(plugins / "demo"));
}

// Covers the four outcomes for a host: enabled and working is applied, enabled and failing is
// reported, not enabled is cleared, and enabled with its app absent is left alone. One failing
// host does not keep the others from being handled.
TEST_F(SyncFixture, HostPassAppliesClearsSkipsAndReportsFailures) {
  spec.enabled_hosts = {"claude-code", "opencode-cli", "hermes"};
  tg::serve(gateway, signer, spec);
  FakeWriter ok(HostKind::ClaudeCode, "fake-ok");
  FakeWriter failing(HostKind::OpenCodeCli, "fake-fail", /*fail=*/true);
  FakeWriter disabled(HostKind::Codex, "fake-off");
  FakeWriter missing(HostKind::Hermes, "fake-missing");
  absent = {HostKind::Hermes};
  // The capture must exist before the run, since the skipped host is visible just through its log
  // message.
  vb::obs::capture::Capture cap;
  auto r = run({}, std::vector<const hs::HostSync*>{&ok, &failing, &disabled, &missing});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exit_code(), 1);
  const std::string line = r.error().message();
  EXPECT_TRUE(line.starts_with("sync PARTIAL (dev@quenvar.example): 1 plugins (1 new")) << line;
  // The error text of the writer has two lines, "boom" and "second line", but the summary keeps
  // the first so that it stays on one line.
  EXPECT_TRUE(line.ends_with(" \u2014 1 host(s) failed: fake-fail (boom: boom) \u2014 see bridge.log")) << line;
  EXPECT_EQ(ok.calls, std::vector<std::string>{"apply 1"});
  EXPECT_EQ(disabled.calls, std::vector<std::string>{"clear"});
  EXPECT_TRUE(missing.calls.empty());
  auto skipped = cap.with_message("host app not installed; settings not written");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("host"), "hermes");
  // The record of a partial run keeps the version last applied in full (none yet).
  auto record = vb::last_sync::read_last_sync(metadata / "last-sync.json");
  ASSERT_TRUE(record && *record);
  // The plugin was installed, yet no version is recorded. Recording it would make the next run
  // treat this manifest as fully applied, and the failed host would not be tried again.
  EXPECT_FALSE((*record)->manifest_version);
  EXPECT_EQ((*record)->host_failures, std::vector<std::string>{"opencode-cli: fake-fail: boom: boom"});
}

// Servers without a tool policy are kept out of Claude Desktop's policy; that is
// said once per server, and only in a run that governs Claude Desktop.
TEST_F(SyncFixture, AServerWithoutToolPolicyIsWarnedOfOnlyForClaudeDesktop) {
  // Two servers, of which just "bare" lacks a tool_policy, so a count of 1 shows that "ruled" is
  // not warned of.
  spec.managed_mcp_servers = R"([{"name":"bare","url":"https://mcp.example/bare"},)"
                             R"({"name":"ruled","url":"https://mcp.example/ruled","tool_policy":{"*":"allow"}}])";
  FakeWriter code(HostKind::ClaudeCode, "fake-code");
  FakeWriter desktop(HostKind::ClaudeDesktop, "fake-desktop");
  const struct {
    std::vector<std::string> enabled;
    std::size_t warnings;
  } cases[] = {{{"claude-code"}, 0}, {{"claude-code", "claude-desktop"}, 1}, {{}, 0}};
  int version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.enabled));
    // The cases share one state folder, so each needs a newer version than the last: 2026-01-01,
    // then 01-02, then 01-03.
    spec.version = "2026-01-0" + std::to_string(version++) + "T00:00:00Z-00000001";
    spec.enabled_hosts = c.enabled;
    tg::serve(gateway, signer, spec);
    // A new capture for each case, so warnings from an earlier case are not counted again.
    vb::obs::capture::Capture cap;
    auto r = run({}, std::vector<const hs::HostSync*>{&code, &desktop});
    ASSERT_TRUE(r) << r.error().message();
    const auto said = cap.with_message("managed MCP server has no tool policy; withheld from the desktop policy");
    ASSERT_EQ(said.size(), c.warnings);
    if (!said.empty()) {
      EXPECT_EQ(said[0].field("slug"), "bare");
    }
  }
}

TEST_F(SyncFixture, CoworkReceivesThePluginEnablesAndTheArtifacts) {
  namespace cowork = vb::integration::cowork_plugins;
  namespace artifacts = vb::integration::cowork_artifacts;
  spec.enabled_hosts = {"claude-desktop"};
  // Gives the plugin governance hooks, so that the hooks.json written for it can be checked for
  // the host name further down.
  spec.plugins[0].hooks = R"({"governance":true})";
  spec.extra_members = R"("artifacts":[{"id":"brief","name":"Brief","description":"A brief","version":"1",)"
                       R"("mcp_tools":[],"content":"<p>brief</p>","starred":true,"sha256":")" +
                       std::string(64, 'e') +
                       R"("},{"id":"../x","name":"X","description":"","version":"1",)"
                       R"("mcp_tools":[],"content":"x","starred":false,"sha256":")" +
                       std::string(64, 'f') + R"("}])";
  tg::serve(gateway, signer, spec);
  // Cowork keeps its data per session folder. The session is created by hand here, with one
  // organisation plugin that is no longer in the manifest and one setting from another
  // marketplace.
  const fs::path session = dir / "config/Claude-3p/local-agent-mode-sessions/org/00000000-0000-4000-8000-000000000001";
  const fs::path market = session / "cowork_plugins/marketplaces/org-provisioned";
  fs::create_directories(market / "old");
  spit(session / "cowork_settings.json", R"({"enabledPlugins":{"old@org-provisioned":true,"mine@other":false}})");

  auto r = run({}, std::vector<const hs::HostSync*>{&cowork::CoworkSync::instance(),
                                                    &artifacts::CoworkArtifactsSync::instance()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->one_line().find("2 artifacts"), std::string::npos) << r->one_line();
  // Just the entries of the org-provisioned marketplace are managed: old@ is dropped and demo@
  // added, while mine@other stays, including its value false.
  EXPECT_EQ(slurp(session / "cowork_settings.json"),
            "{\n  \"enabledPlugins\": {\n    \"mine@other\": false,\n    \"demo@org-provisioned\": true\n  }\n}");
  EXPECT_FALSE(fs::exists(market / "old"));
  EXPECT_NE(slurp(plugins / "demo/hooks/hooks.json").find("\"x-veltranquist-host\": \"claude-desktop\""),
            std::string::npos);
  const fs::path store = session / "cowork_artifacts";
  // The id "../x" is kept as data in library.json and counts towards the two artifacts, but no
  // file name is made from it: neither the staging folder nor the workspace holds a file for it.
  EXPECT_EQ(files_under(store), (std::set<std::string>{"library.json", "staging/brief.json", "version.json"}));
  EXPECT_NE(slurp(store / "library.json").find("\"../x\""), std::string::npos);
  const fs::path workspace = vb::config::paths::workspace_artifacts_dir().value();
  EXPECT_EQ(files_under(workspace), (std::set<std::string>{"brief.html", "manifest.json"}));
  EXPECT_EQ(slurp(workspace / "brief.html"), "<p>brief</p>");
}

TEST_F(SyncFixture, InstallationLockHeldElsewhereMakesTheApplyWait) {
  // Two levels of result: the outer one says whether the attempt worked, the inner one whether the
  // lock was obtained.
  auto held = vb::feedback::try_installation_lock();
  ASSERT_TRUE(held && *held);
  vs::SyncOptions options;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // run() takes its options by value, so the cancellation reaches it through state that the
    // copied token shares with this one.
    options.cancel.cancel();
  });
  auto r = run(options);
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  // Exit status 14 reports the cancelled wait, and no plugin folder shows that nothing was applied
  // without the lock.
  EXPECT_EQ(r.error().exit_code(), 14);
  EXPECT_FALSE(fs::exists(plugins / "demo"));
  held->reset();
  // Runs with new options, since the token used above stays cancelled. It succeeds once the lock
  // has been released.
  EXPECT_TRUE(run());
}

TEST_F(SyncFixture, SyncCommandLogsAFailedRunAndPrintsNothing) {
  const std::vector<std::string> words;
  const auto flag_spec = vb::cli::command_flags("sync");
  auto flags = vb::cli::check_flags(words, *flag_spec);
  ASSERT_TRUE(flags);
  vb::cli::Invocation in{"sync", *flags, ctx};
  // This test process has no log folder, so the run fails where it makes the
  // activity log persistent.
  vb::obs::capture::Capture cap;
  testing::internal::CaptureStdout();
  // Goes through the real command and not through SeamSteps, so the activity log step that the
  // fixture replaces elsewhere is active here.
  auto status = vb::cli::sync::cmd_sync(in);
  // A failed run goes to the log and to the exit status, and standard output stays empty, so
  // scripts reading it do not mistake an error for a summary.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(static_cast<int>(status), 1);
  auto failed = cap.with_message("sync failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, vb::obs::Level::Error);
  EXPECT_EQ(failed[0].field("error"), "persist sync state at activity.jsonl: activity log path unresolvable");
}

// The same flag is given in both passes; what differs is whether the configuration already pins a
// key for the gateway. With a pin there is nothing to trust on first use, and the warning would be
// noise.
TEST(SyncUnsafeFlags, TrustOnFirstUseWarnsOnlyWithoutAPin) {
  for (bool pinned : {false, true}) {
    TempDir d;
    ScopedEnv config_file{vb::brand::get().env("CONFIG"), (d / "config.toml").string()};
    ScopedEnv state_home{"XDG_STATE_HOME", (d / "state").string()};
    ScopedEnv home{"HOME", d.path().string()};
    spit(d / "config.toml", std::string("gateway_url = \"http://127.0.0.1:9\"\n") +
                                (pinned ? "[sync.trust]\ngateway = \"http://127.0.0.1:9\"\nkey = \"" +
                                              tg::Signer().public_key() + "\"\nsource = \"operator\"\n"
                                        : ""));
    auto ctx = vb::BridgeContext::start(vb::ProxyMode::Attach).value();
    const std::vector<std::string> words{"quenvar-bridge", "sync", "--allow-tofu"};
    const auto spec = vb::cli::command_flags("sync");
    auto flags = vb::cli::check_flags(words, *spec);
    ASSERT_TRUE(flags);
    vb::obs::capture::Capture cap;
    testing::internal::CaptureStdout();
    (void)vb::cli::sync::cmd_sync(vb::cli::Invocation{"sync", *flags, ctx});
    testing::internal::GetCapturedStdout();
    const auto warned = cap.with_message(
        "--allow-tofu enables trust-on-first-use pubkey fetch over the gateway channel; this is insecure if the "
        "gateway is not authenticated yet");
    EXPECT_EQ(warned.size(), pinned ? 0u : 1u) << "pinned " << pinned;
  }
}

TEST(SyncProvision, TheSystemFolderIsProvisionedOncePerProcessForTheRealUser) {
  auto rt = vb::runtime::Runtime::build({.workers = 1, .blocking_threads = 1}).value();
  const fs::path system = vb::config::paths::org_plugins_system_default();
  std::vector<std::pair<std::string, std::string>> asked;
  // Replaces the administrator prompt for the scope of the object. It records the script and
  // reports success without running it, so the folder is not created.
  vb::install::elevation::ScopedPrivilegedRunner approve([&](std::string_view script, std::string_view prompt) {
    asked.emplace_back(script, prompt);
    return std::expected<void, vb::install::elevation::ElevationError>{};
  });
  std::atomic<bool> attempted{false};
  // The account name contains a quote to test the shell quoting: o'brien becomes 'o'\''brien',
  // which closes the string, adds an escaped quote and opens it again. Unquoted, the name would
  // break the script that runs with administrator rights.
  auto account = [] { return std::optional<std::string>("o'brien"); };
  auto first = vb::runtime::block_on(*rt, vs::provision::provision_system_org_plugins(*rt, attempted, system, account));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first,
            "set -e\n/bin/mkdir -p '" + system.string() + "'\nchown -R 'o'\\''brien' '" + system.string() + "'\n");
  EXPECT_EQ(asked[0].second, "Bridge needs administrator privileges to create the Claude Desktop org-plugins folder.");
  // An approved prompt is not taken as proof: the folder is looked for afterwards, and its absence
  // is an error.
  ASSERT_FALSE(first);  // the scripted approval created nothing
  EXPECT_EQ(first.error().exit_code(), 12);

  // Uses the same attempted flag as the first call, which is what keeps the user from being asked
  // a second time. The call still fails with 12, so a caller can't mistake the skipped prompt for
  // success.
  auto second =
      vb::runtime::block_on(*rt, vs::provision::provision_system_org_plugins(*rt, attempted, system, account));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().exit_code(), 12);
  EXPECT_EQ(asked.size(), 1u);

  // Root, a folder the environment chose, and a refused prompt.
  std::atomic<bool> fresh{false};
  auto as_root = vb::runtime::block_on(*rt, vs::provision::provision_system_org_plugins(
                                                *rt, fresh, system, [] { return std::optional<std::string>(); }));
  EXPECT_EQ(as_root.error().exit_code(), 12);
  std::atomic<bool> other{false};
  auto elsewhere =
      vb::runtime::block_on(*rt, vs::provision::provision_system_org_plugins(*rt, other, "/tmp/x", account));
  EXPECT_EQ(elsewhere.error().exit_code(), 12);
  EXPECT_EQ(asked.size(), 1u);
  vb::install::elevation::ScopedPrivilegedRunner refuse([](std::string_view, std::string_view) {
    return std::expected<void, vb::install::elevation::ElevationError>(
        std::unexpected(vb::install::elevation::ElevationError::UserCancelled{}));
  });
  std::atomic<bool> cancelled{false};
  auto refused =
      vb::runtime::block_on(*rt, vs::provision::provision_system_org_plugins(*rt, cancelled, system, account));
  ASSERT_FALSE(refused);
  // A refusal by the user gives 1, not 12, so it can be told apart from a folder that is still
  // missing after the attempt.
  EXPECT_EQ(refused.error().exit_code(), 1);
  EXPECT_EQ(refused.error().message(),
            "provision " + system.string() + ": user cancelled the administrator authorization prompt");
  rt->shutdown();
}

// Claude Desktop has no Linux release: without its files under the system
// root the plugins go to the per-user folder, and nothing asks for the
// administrator; with them (or a folder the environment names), its system
// folder as before.
TEST(SyncProvision, OnLinuxOnlyClaudeDesktopsOwnFilesCallForItsSystemFolder) {
  namespace paths = vb::config::paths;
  auto rt = vb::runtime::Runtime::build({.workers = 1, .blocking_threads = 1}).value();
  int asked = 0;
  vb::install::elevation::ScopedPrivilegedRunner count([&](std::string_view, std::string_view) {
    ++asked;
    return std::expected<void, vb::install::elevation::ElevationError>{};
  });
  struct Case {
    const char* present;  // under the system root; a name with a dot is a file
    bool desktop;
  };
  // An empty name means no files of Claude Desktop at all. Either its support folder or its
  // managed preferences file is enough on its own to count as present.
  for (const auto& c : {Case{"", false}, Case{"Library/Application Support/Claude", true},
                        Case{"Library/Managed Preferences/com.anthropic.claudefordesktop.plist", true}}) {
    TempDir d;
    ScopedEnv root(vb::brand::get().env("SYSTEM_ROOT"), (d / "sys").string());
    // Unset for the start of each case, because a folder named in the environment takes precedence
    // and would hide the detection being tested.
    ScopedEnv org(vb::brand::get().env("ORG_PLUGINS_SYSTEM"), std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", (d / "data").string());
    const std::string present = c.present;
    if (present.ends_with(".plist")) {
      fs::create_directories((d / "sys" / present).parent_path());
      spit(d / "sys" / present, "<plist/>");
    } else if (!present.empty()) {
      fs::create_directories(d / "sys" / present);
    }
    EXPECT_EQ(paths::claude_desktop_files_present(), c.desktop) << present;
    const auto effective = paths::org_plugins_effective();
    EXPECT_EQ(effective.path, c.desktop ? paths::org_plugins_system_default() : d / "data/Claude/org-plugins")
        << present;
    EXPECT_EQ(effective.scope, c.desktop ? paths::OrgPluginsScope::System : paths::OrgPluginsScope::User) << present;

    asked = 0;
    // A new flag for each case, or the prompt of the second case would suppress that of the third.
    std::atomic<bool> attempted{false};
    vb::obs::capture::Capture cap;
    auto folder = vb::runtime::block_on(*rt, vs::provision::resolve_org_plugins(*rt, attempted));
    // Root is never prompted: it is told to provision the folder by hand.
    EXPECT_EQ(asked, c.desktop && ::geteuid() != 0 ? 1 : 0) << present;
    // The notice is logged just where the per-user folder is used, so the log explains why no
    // system folder was asked for.
    EXPECT_EQ(cap.with_message("claude desktop org-plugins provisioning: not applicable on this platform (no Linux "
                               "release)")
                  .size(),
              c.desktop ? 0u : 1u);
    if (c.desktop) {
      ASSERT_FALSE(folder) << present;
      EXPECT_EQ(folder.error().exit_code(), 12);  // the scripted approval created nothing
    } else {
      ASSERT_TRUE(folder) << folder.error().message();
      EXPECT_EQ(*folder, d / "data/Claude/org-plugins");
    }
    // Overrides the variable that was unset above. The named folder wins in each case, with or
    // without Claude Desktop files, and counts as system scope although it lies in a temporary
    // folder.
    ScopedEnv named(vb::brand::get().env("ORG_PLUGINS_SYSTEM"), (d / "named").string());
    EXPECT_EQ(paths::org_plugins_effective().path, d / "named");
    EXPECT_EQ(paths::org_plugins_effective().scope, paths::OrgPluginsScope::System);
  }
  rt->shutdown();
}

}  // namespace
