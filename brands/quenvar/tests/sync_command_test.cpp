// `quenvar-bridge sync`, the program itself, against the local test gateway
// with a signed manifest that enables Claude Code: the marketplace and its
// plugin land in Claude Code's own files, the bridge profile's default model
// and gateway models are seeded, a second identical sync writes nothing, and
// the released Claude Code CLI lists the plugin until the manifest drops it.
// On a fresh Linux machine, `login` then `sync` ask for no administrator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <vq_test_gateway/bridge_content.hpp>
#include <vq_test_gateway/gateway.hpp>

#include "fsutil_test_support.hpp"
#include "program_run_support.hpp"
#include "quenvar_brand.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace pt = vb::program_test;
namespace tg = vq_test_gateway::bridge;
namespace fs = std::filesystem;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::TempDir;
using vq_test_gateway::Reply;

boost::json::object json_at(const fs::path& p) { return boost::json::parse(slurp(p)).as_object(); }

std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.emplace_back(k);
  return keys;
}

// The files' modification times, each first set an hour back.
std::vector<fs::file_time_type> aged(const std::vector<fs::path>& files) {
  std::vector<fs::file_time_type> out;
  for (const auto& f : files) {
    fs::last_write_time(f, fs::last_write_time(f) - std::chrono::hours(1));
    out.push_back(fs::last_write_time(f));
  }
  return out;
}

std::vector<fs::file_time_type> mtimes(const std::vector<fs::path>& files) {
  std::vector<fs::file_time_type> out;
  for (const auto& f : files) out.push_back(fs::last_write_time(f));
  return out;
}

struct SyncCommand : ::testing::Test {
  TempDir dir;
  fs::path cc = dir / "claude";
  fs::path plugins = cc / "plugins";
  fs::path managed = dir / "system" / "etc" / "claude-code" / "managed-settings.json";
  vq_test_gateway::Gateway gateway;
  tg::Signer signer;
  tg::ManifestSpec spec;
  int served = 0;

  SyncCommand() {
    fs::create_directories(dir / "home");
    fs::create_directories(cc);
    fs::create_directories(dir / "org-plugins");
    spit(dir / "config.toml", "gateway_url = \"" + gateway.origin() + "\"\n[sync.trust]\ngateway = \"" +
                                  gateway.origin() + "\"\nkey = \"" + signer.public_key() +
                                  "\"\nsource = \"operator\"\n");
    // The bearer names its user, so the profile is cached as the bridge would.
    gateway.on("POST", "/v1/auth/bridge/pat",
               Reply::text(200, R"({"token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyLTEifQ.","ttl":3600,"headers":{}})",
                           "application/json"));
    gateway.on("GET", "/v1/bridge/profile",
               Reply::text(200,
                           R"({"inference_gateway_base_url":")" + gateway.origin() +
                               R"(","auth_scheme":"bearer","default_model":"gw-large","providers":[)"
                               R"({"name":"gw","credential":"c","clients":["claude"],"configured":true,)"
                               R"("models":["gw-large","claude-sonnet-4"]}]})",
                           "application/json"));
    serve({"p"});
  }

  // One marketplace "m" listing `ids`, each a plugin of its own.
  void serve(const std::vector<std::string>& ids) {
    std::string listed;
    spec.plugins.clear();
    for (const auto& id : ids) {
      spec.plugins.push_back(
          {id,
           {{".claude-plugin/plugin.json", R"({"name":")" + id + R"(","description":"Plugin )" + id + R"("})"},
            {"skills/greet/SKILL.md", "---\nname: greet\n---\nSay hello.\n"}}});
      listed += (listed.empty() ? "\"" : ",\"") + id + "\"";
    }
    spec.version = "2026-01-01T00:00:00Z-0000000" + std::to_string(++served);
    spec.enabled_hosts = {"claude-code"};
    spec.extra_members = R"("marketplaces":[{"id":"m","name":"M","plugin_ids":[)" + listed + "]}]";
    tg::serve(gateway, signer, spec);
  }

  // The program's environment: a home and a system root of the test's own.
  std::vector<std::string> environment() const {
    const auto& brand = quenvar::brand();
    return {"HOME=" + (dir / "home").string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(),
            "XDG_STATE_HOME=" + (dir / "state").string(),
            "XDG_DATA_HOME=" + (dir / "data").string(),
            "XDG_CACHE_HOME=" + (dir / "cache").string(),
            "CLAUDE_CONFIG_DIR=" + cc.string(),
            brand.env("CONFIG") + "=" + (dir / "config.toml").string(),
            brand.env("SYSTEM_ROOT") + "=" + (dir / "system").string()};
  }

  pt::ProgramRun sync() const {
    const auto& brand = quenvar::brand();
    auto env = environment();
    env.insert(env.end(),
               {brand.env("PAT") + "=vqb_pat_one",
                brand.env("ORG_PLUGINS_SYSTEM") + "=" + (dir / "org-plugins").string(), "PATH=/usr/bin:/bin"});
    return pt::run_program(dir.path(), {QUENVAR_BRIDGE_PROGRAM, "sync"}, env);
  }

  pt::ProgramRun claude(const fs::path& bin) const {
    return pt::run_program(dir.path(), {(bin / "claude").string(), "plugin", "list", "--json"},
                           pt::claude_env(dir / "home", cc));
  }
};

TEST_F(SyncCommand, MirrorsThePluginIntoClaudeCodeOnceAndWithdrawsItWhenDropped) {
  const auto first = sync();
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  auto market = json_at(plugins / "marketplaces" / "m" / ".claude-plugin" / "marketplace.json");
  EXPECT_EQ(keys_of(market),
            (std::vector<std::string>{"$schema", "name", "description", "owner", "metadata", "plugins"}));
  EXPECT_EQ(json_at(plugins / "known_marketplaces.json").at("m").at("source").at("source"), "directory");
  const auto installed = json_at(plugins / "installed_plugins.json");
  EXPECT_EQ(installed.at("version"), 2);
  EXPECT_EQ(installed.at("plugins").at("p@m").as_array().at(0).at("scope"), "user");
  EXPECT_EQ(boost::json::serialize(json_at(plugins / ".veltranquist-marketplaces.json").at("marketplaces")),
            R"(["m"])");
  EXPECT_EQ(json_at(cc / "settings.json").at("enabledPlugins").at("p@m"), true);
  // Routed through the proxy, with the profile's default model and its one non-Claude model.
  const auto routed = json_at(managed);
  EXPECT_TRUE(routed.at("apiKeyHelper").as_string().ends_with("claude-key-helper.sh"));
  EXPECT_EQ(routed.at("model"), "gw-large");
  EXPECT_EQ(boost::json::serialize(routed.at("modelPicker")),
            R"({"options":[{"model":"gw-large","label":"Gw Large"}]})");

  // The same manifest again: none of Claude Code's documents is rewritten.
  const std::vector<fs::path> documents{plugins / "marketplaces" / "m" / ".claude-plugin" / "marketplace.json",
                                        plugins / "known_marketplaces.json",
                                        plugins / "installed_plugins.json",
                                        plugins / ".veltranquist-marketplaces.json",
                                        cc / "settings.json",
                                        managed};
  const auto before = aged(documents);
  const auto second = sync();
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(mtimes(documents), before);

  const auto bin = pt::agent_bin("claude");
  if (bin) {
    const auto list = claude(*bin);
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(pt::listed_plugin(list, "p@m"), std::optional<bool>(true)) << list.out;
    EXPECT_EQ(list.err, "");
  }

  serve({});
  const auto dropped = sync();
  ASSERT_EQ(dropped.status, 0) << dropped.out << dropped.err;
  const auto after = json_at(cc / "settings.json");
  const auto* enabled = after.if_contains("enabledPlugins");
  EXPECT_TRUE(enabled == nullptr || !enabled->as_object().contains("p@m")) << boost::json::serialize(after);
  EXPECT_FALSE(fs::exists(plugins / "marketplaces" / "m" / "plugins" / "p"));
  if (bin) {
    const auto list = claude(*bin);
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(pt::listed_plugin(list, "p@m"), std::nullopt) << list.out;
  } else if (std::getenv("CI") != nullptr) {
    FAIL() << "the Claude Code CLI is missing; run scripts/setup.sh";
  } else {
    GTEST_SKIP() << "the Claude Code CLI is not installed; its listing was not checked";
  }
}

}  // namespace

namespace {

// A fresh Linux machine: no org-plugins folder and no Claude Desktop (it has no
// Linux release). `login` then `sync` need no administrator: the plugins go to
// the per-user folder, Claude Code gets them, and the run succeeds.
TEST_F(SyncCommand, FirstSyncOnAFreshLinuxMachineAsksForNoAdministrator) {
  fs::remove_all(dir / "org-plugins");
  // Either administrator prompt, were it asked for, leaves a mark.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  for (const auto* tool : {"sudo", "pkexec"}) {
    spit(bin / tool, "#!/bin/sh\ntouch \"" + (dir / "elevation-asked").string() + "\"\nexit 1\n");
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  auto env = environment();
  env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
  const auto login = pt::run_program(
      dir.path(), {QUENVAR_BRIDGE_PROGRAM, "login", "vqb_pat_first.0123456789abcdef0123456789abcdef"}, env);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  const auto first = pt::run_program(dir.path(), {QUENVAR_BRIDGE_PROGRAM, "sync"}, env);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_FALSE(fs::exists(dir / "elevation-asked"));
  EXPECT_FALSE(fs::exists(dir / "system" / "Library"));
  EXPECT_TRUE(fs::is_directory(dir / "data" / "Claude" / "org-plugins" / "p")) << first.out << first.err;
  EXPECT_EQ(json_at(cc / "settings.json").at("enabledPlugins").at("p@m"), true);
  EXPECT_EQ(json_at(managed).at("model"), "gw-large");

  // Where Claude Desktop's files are on the machine, its system folder is
  // provisioned as before: root is told to provision it by hand (exit 12), a
  // user is asked for the administrator's approval, here refused.
  fs::create_directories(dir / "system" / "Library" / "Application Support" / "Claude");
  const auto desktop = pt::run_program(dir.path(), {QUENVAR_BRIDGE_PROGRAM, "sync"}, env);
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(desktop.status, root ? 12 : 1) << desktop.out << desktop.err;
  EXPECT_EQ(fs::exists(dir / "elevation-asked"), !root);
}

}  // namespace
