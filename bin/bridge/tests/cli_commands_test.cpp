/*
 * Tests the command line below the level of single commands: checked flags turned into install
 * choices, report and usage text, exit statuses from the dispatcher, and the consistency of the
 * command table. Parsing tests pass their arguments through flags_of, so they start from the same
 * checked flags a command receives. Tests that touch configuration point the environment at a
 * temporary directory first and then write a malformed file there.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/cli/credential_helper.hpp>
#include <veltranquist_bridge/cli/dispatch.hpp>
#include <veltranquist_bridge/cli/doctor.hpp>
#include <veltranquist_bridge/cli/install.hpp>
#include <veltranquist_bridge/cli/usage.hpp>
#include <veltranquist_bridge/context.hpp>

#include "fsutil_test_support.hpp"

namespace cli = veltranquist_bridge::cli;
namespace install = veltranquist_bridge::cli::install;
namespace doctor = veltranquist_bridge::cli::doctor;
namespace host = veltranquist_models::bridge::host;
using veltranquist_bridge::fsutil_test::ScopedEnv;
using veltranquist_bridge::fsutil_test::TempDir;
using Args = std::vector<std::string>;

namespace {

// The arguments as the dispatcher's flag check reads them.
cli::Flags flags_of(const Args& args) {
  // The command word must be one that command_flags knows, because its result is dereferenced
  // unchecked.
  auto flags = cli::check_flags(args, *cli::command_flags(args[1]));
  EXPECT_TRUE(flags) << flags.error().message();
  // A refused command line is reported as a failure above, and the caller then continues with
  // empty flags. An ASSERT cannot be used in a function that returns a value.
  return flags.value_or(cli::Flags{});
}

}  // namespace

TEST(InstallArgs, HostSelection) {
  auto both = install::host_selection(flags_of({"b", "install", "--hosts", "all", "--host", "codex"}));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "pass either --hosts all or --host <id>, not both");
  auto not_all = install::host_selection(flags_of({"b", "install", "--hosts", "codex"}));
  ASSERT_FALSE(not_all);
  EXPECT_EQ(not_all.error().message(), "--hosts takes only 'all'; name individual hosts with --host <id>");
  auto unknown = install::host_selection(flags_of({"b", "install", "--host", "codex,Nope"}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "--host Nope: unknown host id; known ids: " + veltranquist_bridge::integration::enrol::known());
  // The result has two layers: the outer one says whether the flags were acceptable, the inner one
  // whether any host was named. No flags is valid and leaves the inner one empty.
  auto none = install::host_selection(flags_of({"b", "install"}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto some = install::host_selection(flags_of({"b", "install", "--host", "hermes, codex", "--host", "codex"}));
  ASSERT_TRUE(some && *some);
  // Order follows the first mention, and the repeated codex is dropped: "hermes, codex" then
  // "codex" gives Hermes, Codex.
  EXPECT_EQ(**some, (veltranquist_bridge::integration::enrol::Selection{
                        std::vector<host::HostKind>{host::HostKind::Hermes, host::HostKind::Codex}}));
  auto all = install::host_selection(flags_of({"b", "install", "--hosts", "all"}));
  ASSERT_TRUE(all && *all);
  EXPECT_TRUE(std::holds_alternative<veltranquist_bridge::integration::enrol::AllHosts>(**all));
}

TEST(InstallArgs, EgressAllowList) {
  // Pieces are trimmed, the blank one is dropped, and the word loopback is replaced by its
  // address.
  auto list = install::parse_egress_allow_list(" a.example , ,loopback");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a.example", "127.0.0.1"}));
  // "loopback" is matched without regard to case, as the environment variable's is.
  auto upper = install::parse_egress_allow_list("LoopBack,b.example");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, (std::vector<std::string>{"127.0.0.1", "b.example"}));
  // The refused text is quoted, so blanks at its ends stay visible.
  auto empty = install::parse_egress_allow_list(" , ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "egress allow-list \" , \" names no host");
  // The same refusal seen through the full option parser, which puts the flag name in front.
  EXPECT_EQ(install::install_options(flags_of({"b", "install", "--egress-allowed-hosts", ",,,"})).error().message(),
            "--egress-allowed-hosts: egress allow-list \",,,\" names no host");
}

TEST(Doctor, ReportFormat) {
  using doctor::Check;
  // Labels are padded to 28 characters and followed by one space. The third label fills the column
  // exactly; the fourth has 30 characters, so it is kept whole and pushes its detail to the right.
  auto text = doctor::render({Check::ok("config", "fine"), Check::warn("manifest pubkey pinned", "none"),
                              Check::fail("exactly twenty-eight chars..", "x"),
                              Check::fail("a label longer than the column", "y")});
  EXPECT_EQ(text,
            "[OK  ] config                       fine\n"
            "[WARN] manifest pubkey pinned       none\n"
            "[FAIL] exactly twenty-eight chars.. x\n"
            "[FAIL] a label longer than the column y\n"
            "\nsummary: 1 ok, 1 warn, 2 fail\n");
  EXPECT_EQ(doctor::render({Check::warn("a", "b")}),
            "[WARN] a                            b\n\nsummary: 0 ok, 1 warn, 0 fail\n");
}

TEST(CredentialHelper, HostArgument) {
  namespace ch = cli::credential_helper;
  EXPECT_EQ(ch::parse_host(flags_of({"b", "credential-helper", "--host=codex"})), "codex");
  EXPECT_EQ(ch::parse_host(flags_of({"b", "credential-helper", "--host", "hermes"})), "hermes");
  EXPECT_FALSE(ch::parse_host(flags_of({"b", "credential-helper"})));
}

TEST(Dispatch, ExitStatuses) {
  TempDir d;
  // HOME and the XDG variables are all redirected, so the commands below work on the temporary
  // directory instead of the home of whoever runs the tests.
  ScopedEnv home("HOME", d.path().string());
  ScopedEnv cfg("XDG_CONFIG_HOME", (d / "cfg").string());
  ScopedEnv state("XDG_STATE_HOME", (d / "state").string());
  ScopedEnv data("XDG_DATA_HOME", (d / "data").string());
  ScopedEnv file("QJ_BRIDGE_CONFIG", (d / "broken.toml").string());
  // The doubled equals sign is invalid TOML. The temporary stream closes at the end of this
  // statement, so the file is complete before any command reads it.
  std::ofstream(d / "broken.toml") << "gateway_url = = \n";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 64 marks a wrong command line, such as a missing value, a surplus word or an unknown
  // command. The cases share one home and run in order.
  const Case cases[] = {
      {{"b", "--version"}, 0},  // even with a broken configuration file
      {{"b", "help"}, 0},
      {{"b", "sync", "--interval"}, 64},
      {{"b", "login", "a", "b"}, 64},
      {{"b", "no-such-word"}, 64},
      {{"b", "__install-claude-policy", "a", "b"}, 1},
      {{"b", "comms-drain"}, 0},
      {{"b", "credential-helper"}, 64},
      {{"b", "install", "--print-mdm", "freebsd"}, 64},
      {{"b", "doctor"}, 11},  // the broken file is a failing check
      {{"b", "-V", "extra"}, 0},
      {{"b", "status", "extra"}, 64},
      {{"b", "dev-web"}, 64},  // flags but never a body: an unknown word
  };
  for (const auto& c : cases) EXPECT_EQ(cli::run_launch(c.args, cli::Launch{false}), c.status) << c.args[1];
}

TEST(CommandTable, EveryWordHasOneRowAndEveryListedCommandIsInTheUsage) {
  std::set<std::string_view> words;
  const std::string usage = cli::usage_text();
  for (const auto& c : cli::commands()) {
    // Names and aliases go into one set, so an alias that equals another command's name fails as
    // well.
    EXPECT_TRUE(words.insert(c.name).second) << c.name;
    for (auto alias : c.aliases) EXPECT_TRUE(words.insert(alias).second) << alias;
    // Compares addresses, so the lookup must return the table's own row and not a copy or an
    // earlier match.
    EXPECT_EQ(cli::find_command(c.name), &c);
    EXPECT_TRUE(c.body) << c.name;
    // Hidden commands still need a unique name and a body; only the usage checks are skipped.
    if (c.block == cli::UsageBlock::Hidden) continue;
    // Stops the test here, since the next line dereferences the first usage entry.
    ASSERT_NE(c.usage.size(), 0u) << c.name;
    EXPECT_TRUE(c.usage.begin()->name.starts_with(c.name)) << c.name;
    // The newline and two spaces tie the match to the start of a usage line, so a mention inside a
    // description does not count.
    EXPECT_NE(usage.find("\n  " + std::string(c.name)), std::string::npos) << c.name;
  }
  EXPECT_FALSE(cli::find_command(""));
}

TEST(Usage, LoginTokenIsShownWithThePersonalTokenPrefix) {
  const std::string usage = cli::usage_text();
  EXPECT_NE(usage.find("\n  login [vqb_pat_...]  "), std::string::npos) << usage;
}

TEST(Context, BrokenConfigurationStillBuildsWithOneFault) {
  TempDir d;
  ScopedEnv cfg("XDG_CONFIG_HOME", (d / "cfg").string());
  ScopedEnv file("QJ_BRIDGE_CONFIG", (d / "broken.toml").string());
  // The table header is never closed, so the file cannot be parsed.
  std::ofstream(d / "broken.toml") << "[drive\n";
  auto ctx = veltranquist_bridge::BridgeContext::start(veltranquist_bridge::ProxyMode::Attach);
  ASSERT_TRUE(ctx);
  std::size_t registry_faults = 0;
  // Adds one for each fault of this component. Faults of other components may be present and are
  // not counted.
  for (const auto& f : (*ctx)->startup_faults()) registry_faults += f.component == "mcp registry cache";
  EXPECT_EQ(registry_faults, 1u);
  // The context still hands out a registry, only with nothing in it.
  EXPECT_TRUE((*ctx)->mcp_registry()->empty());
  EXPECT_TRUE((*ctx)->install_id_established());
}
