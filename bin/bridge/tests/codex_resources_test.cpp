// Codex: the managed marketplace and plugin in the Codex home and the bridge's
// keys in the user's config.toml, checked by the released Codex CLI too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/integration/codex/resources.hpp>
#include <veltranquist_bridge/integration/codex/sync.hpp>

#include "fsutil_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace codex = veltranquist_bridge::integration::codex;
namespace ft = veltranquist_bridge::fsutil_test;
namespace hw = veltranquist_bridge::host_writer_test;
using codex::CodexSync;
using hw::manifest_of;
using hw::server;
using hw::skill;

namespace {

// Codex refuses to run with its home under /tmp, so homes live in /var/tmp.
class CodexHome : public ::testing::Test {
 protected:
  // Must stay the first member. Members are built in the order they are declared, so TMPDIR is
  // already changed when the temporary folder is made, and they are undone in reverse.
  ft::ScopedEnv tmpdir{"TMPDIR", "/var/tmp"};
  ft::TempDir tmp;
  // A subfolder, so that the temporary folder around it is free for other files, such as the
  // output captured from the CLI.
  std::filesystem::path home = tmp.path() / "codex";
  ft::ScopedEnv env{"CODEX_HOME", home.string()};
  std::filesystem::path config = home / "config.toml";
  // The record of the server slugs the bridge itself wrote, which later runs use to tell its
  // servers from the user's.
  std::filesystem::path sidecar = home / ".veltranquist-mcp.json";
  // The port reappears in the expected proxy URLs, so the two must be changed together.
  veltranquist_bridge::proxy::LoopbackEndpoint loopback = hw::loopback(48221);

  // Creates the home but no config.toml; each test writes the one it needs.
  void SetUp() override { std::filesystem::create_directories(home); }
};

// Holds things a careless rewrite would lose: a heading comment, a comment behind a value, a blank
// line and a server of the user's own. It ends in a newline, so tables can be appended to it
// directly.
const std::string kUserConfig =
    "# my settings\n"
    "model = \"o3\"  # keep this\n"
    "\n"
    "[mcp_servers.mine]\n"
    "command = \"my-server\"\n"
    "args = [\"--flag\"]\n";

TEST_F(CodexHome, PathsFollowCodexHome) {
  EXPECT_EQ(codex::codex_home(), home);
  EXPECT_EQ(codex::marketplace_root(home), home / ".veltranquist" / "marketplace");
  EXPECT_EQ(codex::managed_plugin_dir(home),
            home / ".veltranquist" / "marketplace" / "plugins" / "veltranquist-managed");
  // The cache is ordered by marketplace and then plugin, while the plugin key puts them the other
  // way round, as plugin@marketplace.
  EXPECT_EQ(codex::plugin_cache_dir(home), home / "plugins" / "cache" / "veltranquist" / "veltranquist-managed");
  EXPECT_EQ(codex::managed_plugin_key(), "veltranquist-managed@veltranquist");
}

// Applies, applies again, then clears. The user's text must stay byte for byte in front of the
// added tables, and clearing must give back exactly the original file.
TEST_F(CodexHome, ConfigKeepsTheUsersTextAndClearRestoresIt) {
  ft::spit(config, kUserConfig);
  ::chmod(config.c_str(), 0644);
  // The display name is turned into a slug: "Foo Bar!" becomes "foo-bar", which is used in the URL
  // and in the record below.
  const auto manifest = manifest_of({skill("review")}, {server("Foo Bar!")});
  auto applied = CodexSync::apply_in(home, manifest, loopback);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->warnings.empty());
  const std::string written = ft::slurp(config);
  EXPECT_TRUE(written.starts_with(kUserConfig)) << written;
  const std::string bearer = *loopback.host_bearer(veltranquist_models::HostKind::CodexCli);
  for (const std::string& line :
       {"[marketplaces.veltranquist]\nsource_type = \"local\"\nsource = \"" + codex::marketplace_root(home).string() +
            "\"\n",
        std::string("[plugins.\"veltranquist-managed@veltranquist\"]\nenabled = true\n"),
        std::string("url = \"http://127.0.0.1:48221/mcp/foo-bar\"\n"), "Authorization = \"" + bearer + "\"\n"}) {
    EXPECT_NE(written.find(line), std::string::npos) << line << "\n---\n" << written;
  }
  // The file started at 0644, but it now holds a bearer token, so access for group and others is
  // removed.
  EXPECT_EQ(ft::mode_of(config), 0600u);
  // Only the managed slug is listed. The user's server "mine" must not be, or a later cleanup
  // would treat it as the bridge's.
  EXPECT_EQ(ft::slurp(sidecar), "{\n  \"slugs\": [\n    \"foo-bar\"\n  ]\n}");

  // A second run writes nothing.
  const auto before = hw::stamp_of(config);
  ASSERT_TRUE(CodexSync::apply_in(home, manifest, loopback));
  // An unchanged stamp shows that the file was not rewritten with the same content.
  EXPECT_EQ(hw::stamp_of(config), before);

  // Clearing takes out the tables and everything kept beside them: the record, the marketplace and
  // the cached plugin.
  ASSERT_TRUE(CodexSync::clear_in(home, loopback));
  EXPECT_EQ(ft::slurp(config), kUserConfig);
  EXPECT_FALSE(std::filesystem::exists(sidecar));
  EXPECT_FALSE(std::filesystem::exists(codex::marketplace_root(home)));
  EXPECT_FALSE(std::filesystem::exists(codex::plugin_cache_dir(home)));
}

// A server may be removed only if the record names it. The first run sets up a clash over the name
// "taken"; the second drops "one" from the manifest and must remove just that table.
TEST_F(CodexHome, ServersLeaveByTheirRecordAndTheUsersStay) {
  ft::spit(config, kUserConfig + "\n[mcp_servers.taken]\nurl = \"http://users.example\"\n");
  auto applied = CodexSync::apply_in(home, manifest_of({}, {server("one"), server("taken")}), loopback);
  ASSERT_TRUE(applied) << applied.error().message();
  // The clash is a warning and not an error, so "one" is still installed. Because "taken" is left
  // out of the record, the user's table is not at risk in the next run.
  ASSERT_EQ(applied->warnings.size(), 1u);
  EXPECT_NE(applied->warnings[0].message.find("`taken`"), std::string::npos);
  EXPECT_EQ(ft::slurp(sidecar), "{\n  \"slugs\": [\n    \"one\"\n  ]\n}");

  ASSERT_TRUE(CodexSync::apply_in(home, manifest_of({}, {server("two")}), loopback));
  const std::string text = ft::slurp(config);
  EXPECT_EQ(text.find("[mcp_servers.one]"), std::string::npos) << text;
  EXPECT_NE(text.find("[mcp_servers.two]"), std::string::npos);
  EXPECT_NE(text.find("url = \"http://users.example\""), std::string::npos);
  EXPECT_NE(text.find("[mcp_servers.mine]"), std::string::npos);
}

// Covers a file that is not TOML, one that is TOML but has the wrong shape, and one with a narrow
// file mode. The first two must fail with the content untouched.
TEST_F(CodexHome, ConfigsTheBridgeCannotEditStayAsTheyAre) {
  const std::string broken = "model = \n[unclosed\n";
  ft::spit(config, broken);
  auto applied = CodexSync::apply_in(home, manifest_of({}, {server("one")}), loopback);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().message().starts_with("toml parse " + config.string() + ": "))
      << applied.error().message();
  EXPECT_EQ(ft::slurp(config), broken);

  // This parses, but mcp_servers is a string where a table is needed. The failure comes from the
  // edit step, hence a different message from the one above.
  ft::spit(config, "mcp_servers = \"not a table\"\n");
  applied = CodexSync::apply_in(home, manifest_of({}, {server("one")}), loopback);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().message().starts_with("io error in edit " + config.string()))
      << applied.error().message();
  EXPECT_EQ(ft::slurp(config), "mcp_servers = \"not a table\"\n");

  // A narrower mode the user chose is kept.
  ft::spit(config, "model = \"o3\"\n");
  ::chmod(config.c_str(), 0400);
  ASSERT_TRUE(CodexSync::apply_in(home, manifest_of({}, {server("one")}), loopback));
  // Applying narrows the mode but does not widen it: 0644 became 0600 in the earlier test, while
  // 0400 stays 0400 here.
  EXPECT_EQ(ft::mode_of(config), 0400u);
}

// The version decides whether the plugin is rebuilt, so it has to change with whatever goes into
// the plugin and stay the same for skills that Codex does not receive.
TEST_F(CodexHome, BundleVersionTracksSkillsServersAndPort) {
  const auto version_of = [&](const hw::SignedManifest& m, std::uint16_t port = 48221) {
    return codex::bundle_version(hw::loopback(port), m).value();
  };
  // A skill meant only for other hosts adds nothing. With no servers either, what is hashed is the
  // single byte 0x01, and the version is the first 16 hex digits of its SHA-256.
  EXPECT_EQ(version_of(manifest_of({skill("x", "d", "b", {"claude-code", "vim"})})),
            veltranquist_bridge::hash::sha256_hex(std::string("\x01")).substr(0, 16));
  const auto with = manifest_of({skill("x", "d", "b", {"codex-cli"})}, {server("s")});
  EXPECT_NE(version_of(with), version_of(manifest_of({})));
  // The same manifest on another port needs another version, since the server's proxy URL contains
  // the port.
  EXPECT_NE(version_of(with), version_of(with, 48222));
  // A skill that names no hosts is meant for Codex as well. Once hosts are named, one must match,
  // and an unknown name such as "nonsense" does not count.
  EXPECT_TRUE(codex::skill_targets_codex(skill("a")));
  EXPECT_TRUE(codex::skill_targets_codex(skill("a", "d", "b", {"codex"})));
  EXPECT_FALSE(codex::skill_targets_codex(skill("a", "d", "b", {"claude-code", "nonsense"})));
}

// Tracks two copies, the marketplace source and the installed one in the cache, through an
// unchanged run, a port change and a manifest without Codex skills.
TEST_F(CodexHome, ThePluginIsRebuiltOnlyWhenItsVersionChanges) {
  const auto manifest = manifest_of({skill("review"), skill("not-codex", "d", "b", {"hermes"})}, {server("s")});
  ASSERT_TRUE(CodexSync::apply_in(home, manifest, loopback));
  const auto plugin = codex::managed_plugin_dir(home);
  const auto version = codex::bundle_version(loopback, manifest).value();
  EXPECT_EQ(codex::installed_bundle_version(plugin), version);
  EXPECT_TRUE(std::filesystem::exists(plugin / "skills" / "review" / "SKILL.md"));
  EXPECT_FALSE(std::filesystem::exists(plugin / "skills" / "not-codex"));
  EXPECT_EQ(codex::installed_bundle_version(codex::plugin_cache_dir(home) / version), version);
  // The plugin manifest is readable by others at 0644, unlike config.toml, which is kept at 0600.
  EXPECT_EQ(ft::mode_of(plugin / ".codex-plugin" / "plugin.json"), 0644u);

  const auto source_stamp = hw::stamp_of(plugin / ".codex-plugin" / "plugin.json");
  // The installed copy Codex reads stays in place too.
  const auto installed = codex::plugin_cache_dir(home) / version / ".codex-plugin" / "plugin.json";
  const auto installed_stamp = hw::stamp_of(installed);
  ASSERT_TRUE(CodexSync::apply_in(home, manifest, loopback));
  // Both stamps must hold, because either copy could be rewritten without the other.
  EXPECT_EQ(hw::stamp_of(plugin / ".codex-plugin" / "plugin.json"), source_stamp);
  EXPECT_EQ(hw::stamp_of(installed), installed_stamp);

  // A new port is a new version: rebuilt, reinstalled, the old copy pruned.
  const auto moved = hw::loopback(48222);
  ASSERT_TRUE(CodexSync::apply_in(home, manifest, moved));
  const auto next = codex::bundle_version(moved, manifest).value();
  // Comparing the whole set of names proves both that the new version is there and that the old
  // folder is gone.
  EXPECT_EQ(ft::names_in(codex::plugin_cache_dir(home)), std::set<std::string>{next});

  // Servers but no Codex skills: the plugin is still built, with no skills.
  ASSERT_TRUE(
      CodexSync::apply_in(home, manifest_of({skill("hermes-only", "d", "b", {"hermes"})}, {server("s")}), loopback));
  // is_empty throws for a missing path, so this also requires the skills folder to exist.
  EXPECT_TRUE(std::filesystem::is_empty(plugin / "skills"));
  EXPECT_TRUE(std::filesystem::exists(codex::marketplace_root(home) / ".agents" / "plugins" / "marketplace.json"));

  // The skill id becomes a folder name, so one starting with a dot is refused, and the whole run
  // fails instead of skipping that skill.
  auto unsafe = CodexSync::apply_in(home, manifest_of({skill(".hidden")}), loopback);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(), "unsafe skill id in manifest: .hidden");
}

// The released Codex CLI reads what was written: the managed server with its
// proxy URL beside the user's own, and the managed plugin in its marketplace.
TEST_F(CodexHome, TheReleasedCodexCliLoadsTheWrittenConfiguration) {
  const char* bin = std::getenv("QUENVAR_AGENTS_BIN");
  const std::filesystem::path cli = bin ? std::filesystem::path(bin) / "codex" : std::filesystem::path();
  if (!bin || !std::filesystem::exists(cli)) {
    // On CI a missing CLI is a failure, so this check cannot drop out unnoticed; elsewhere the
    // test is only skipped.
    if (std::getenv("CI") != nullptr) FAIL() << "the Codex CLI is missing; run scripts/setup.sh";
    GTEST_SKIP() << "the Codex CLI is not installed";
  }
  ft::spit(config, kUserConfig);
  const auto manifest = manifest_of({skill("review")}, {server("Foo Bar!")});
  ASSERT_TRUE(CodexSync::apply_in(home, manifest, loopback));
  const auto run = [&](const std::string& args) {
    const auto out = tmp.path() / "out.txt";
    // HOME points into the temporary folder so that the developer's own settings are not read, and
    // TMPDIR replaces the fixture's value for this command only. Error output goes to the same
    // file, so a failed run can be shown in the assertion message.
    const std::string cmd = "cd " + tmp.path().string() + " && TMPDIR=/tmp CODEX_HOME=" + home.string() +
                            " HOME=" + tmp.path().string() + " " + cli.string() + " " + args + " > " + out.string() +
                            " 2>&1";
    // Zero means that the shell and the CLI both ended successfully; any other value is only
    // tested for being non-zero.
    const int rc = std::system(cmd.c_str());
    return std::make_pair(rc, ft::slurp(out));
  };
  const auto [rc, servers] = run("mcp list --json");
  ASSERT_EQ(rc, 0) << servers;
  EXPECT_NE(servers.find("\"name\": \"foo-bar\""), std::string::npos) << servers;
  EXPECT_NE(servers.find("\"url\": \"http://127.0.0.1:48221/mcp/foo-bar\""), std::string::npos) << servers;
  EXPECT_NE(servers.find("\"Authorization\": \"Bearer "), std::string::npos) << servers;
  // The user's own server must still be listed, which shows that the CLI accepts both kinds in one
  // file.
  EXPECT_NE(servers.find("\"name\": \"mine\""), std::string::npos) << servers;
  const auto [plugin_rc, plugins] = run("plugin list");
  ASSERT_EQ(plugin_rc, 0) << plugins;
  // Installed from the bridge's copy in Codex's plugin cache, at the bundle version.
  const auto version = codex::bundle_version(loopback, manifest).value();
  // Matches a printed table row, including the two spaces between its columns, so a change in the
  // CLI's layout also fails here.
  EXPECT_NE(plugins.find("veltranquist-managed@veltranquist  installed, enabled  " + version), std::string::npos)
      << plugins;
}

}  // namespace
