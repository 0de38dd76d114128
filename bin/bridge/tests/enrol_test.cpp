// Host enrolment and re-application: selections, targets, the sibling rule,
// the runs over fake and real hosts, and the fixed-column report texts.
#include <gtest/gtest.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/enrol.hpp>
#include <veltranquist_bridge/integration/enrol/run.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/opencode/config.hpp>
#include <veltranquist_bridge/integration/opencode/hosts.hpp>
#include <veltranquist_bridge/integration/reapply.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/integration/sync_only.hpp>

#include "fsutil_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace enrol = veltranquist_bridge::integration::enrol;
namespace reapply = veltranquist_bridge::integration::reapply;
namespace pi = veltranquist_bridge::install::profile_inputs;
namespace ft = veltranquist_bridge::fsutil_test;
namespace hw = veltranquist_bridge::host_writer_test;
namespace fs = std::filesystem;
using veltranquist_bridge::integration::HostApp;
using veltranquist_bridge::integration::host_app::HostAppError;
using veltranquist_models::HostKind;

namespace {

// Wraps the facts in the shared pointer that EnrolEnv carries. The pointer leads to an expected
// value, so the same field can hold either usable facts or the reason there are none, as the
// foreign proxy test shows.
std::shared_ptr<const std::expected<pi::ProfileFacts, enrol::ProfileInputsError>> device_facts() {
  return std::make_shared<const std::expected<pi::ProfileFacts, enrol::ProfileInputsError>>(hw::device_facts());
}

// Stands in for the Claude Code run, which EnrolEnv receives as a callback. The empty braces after
// the outcome are the list of warnings.
enrol::Report claude_code_ok() {
  return {enrol::outcome::Installed{},
          {},
          "Claude Code",
          "gateway keys merged into Claude Code's settings file",
          HostKind::ClaudeCode};
}

// A host whose installation the administrator refuses.
class RefusingHost final : public veltranquist_bridge::integration::host_app::HostApp {
 public:
  // The kind is a real one, so reports can name the id 'hermes' in their advice while the display
  // name "Refusing" fills the host column.
  HostKind id() const override { return HostKind::Hermes; }
  std::string_view display_name() const override { return "Refusing"; }
  std::unique_ptr<veltranquist_bridge::integration::HostAppSnapshot> probe(const enrol::ProbeEnv&) const override {
    return std::make_unique<veltranquist_bridge::integration::HostAppSnapshot>();
  }
  std::expected<veltranquist_bridge::drift::DesiredProfile, HostAppError> desired(
      const pi::HostProfileInputs&) const override {
    return veltranquist_bridge::drift::DesiredProfile{};
  }
  veltranquist_bridge::verdict::AppInstallState app_installed(const enrol::ProbeEnv&) const override {
    return veltranquist_bridge::verdict::AppInstallState::Installed;
  }
  std::expected<veltranquist_bridge::integration::host_app::GeneratedProfile, HostAppError> generate_profile(
      const pi::HostProfileInputs&) const override {
    // Generation succeeds so that a run gets as far as install_profile. The path does not have to
    // exist, because install_profile here ignores its argument.
    return veltranquist_bridge::integration::host_app::GeneratedProfile{"/nonexistent", 0, "", ""};
  }
  std::expected<veltranquist_bridge::integration::host_app::ProfileInstalled, HostAppError> install_profile(
      const std::filesystem::path&) const override {
    // A refusal from the host becomes the Declined outcome with its own "[declined]" line, and is
    // not reported as a failure.
    return std::unexpected(HostAppError::Declined{});
  }
  std::string_view install_action_label() const override { return "asked for approval"; }
  std::expected<veltranquist_bridge::integration::host_app::ProfileRemoval, HostAppError> remove_profile()
      const override {
    return std::unexpected(HostAppError::Declined{});
  }
  std::string_view description() const override { return ""; }
  std::string_view icon_id() const override { return ""; }
  veltranquist_bridge::integration::host_app::ConfigFormat config_format() const override {
    return veltranquist_bridge::integration::host_app::ConfigFormat::Json;
  }
  std::string_view download_url() const override { return ""; }
};

// The brand's own ids and suppressions are checked with the brand.
TEST(EnrolSelection, IdsAndTargets) {
  // One unknown id fails the whole list, although "opencode" is valid; the message names the
  // offending id and lists the known ones.
  const std::vector<std::string> nope{"opencode", "nope"};
  auto parsed = enrol::parse_ids(nope);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "--host nope: unknown host id; known ids: " + enrol::known());

  // Targets keep the order of the selection. A host with an application behind it resolves to
  // Local, while Claude Code resolves to SyncOnly; std::get throws if the wrong alternative is
  // held.
  auto targets = enrol::resolve(enrol::Selection{std::vector{HostKind::OpenCodeCli, HostKind::ClaudeCode}});
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ(std::get<enrol::Local>((*targets)[0]).app->id(), HostKind::OpenCodeCli);
  EXPECT_EQ(std::get<enrol::SyncOnly>((*targets)[1]).agent->kind, HostKind::ClaudeCode);
}

TEST(EnrolSelection, SiblingsShareTheirProfile) {
  using K = HostKind;
  const std::vector<K> none;
  const std::vector<K> cli{K::OpenCodeCli};
  // The arguments are the host to remove, all hosts being removed, and the hosts still enabled.
  // The result is the sibling that still needs the shared profile: removing OpenCode alone must
  // spare it for OpenCodeCli.
  EXPECT_EQ(enrol::retained_for_sibling(K::OpenCode, std::vector{K::OpenCode}, cli), K::OpenCodeCli);
  // With both siblings in the removal nobody is left to keep the profile for, even though
  // OpenCodeCli is still listed as enabled.
  EXPECT_EQ(enrol::retained_for_sibling(K::OpenCode, std::vector{K::OpenCode, K::OpenCodeCli}, cli), std::nullopt);
  EXPECT_EQ(enrol::retained_for_sibling(K::Codex, none, std::vector{K::CodexCli}), K::CodexCli);
  // A host is not its own sibling, so Hermes being enabled does not hold back its own removal.
  EXPECT_EQ(enrol::retained_for_sibling(K::Hermes, none, std::vector{K::Hermes}), std::nullopt);
}

TEST(EnrolReports, RenderedLines) {
  // An empty list gives a single sentence without a line break, whereas a filled one gives a
  // heading and ends each of its lines with a newline.
  EXPECT_EQ(enrol::render::render({}), "host enrolment: no hosts selected");
  EXPECT_EQ(reapply::render({}), "host profiles: all installed profiles are current");

  // Varies the outcome and holds the rest steady, so a difference between lines comes from the
  // outcome. The label "merged" appears in the Installed and Pending lines, and not in the others
  // below.
  const auto report = [](enrol::Outcome o, HostKind kind = HostKind::Hermes) {
    return enrol::Report{std::move(o), {}, "Hermes", "merged", kind};
  };
  struct Case {
    enrol::Outcome outcome;
    std::string line;
  };
  // The word in brackets is padded to eight characters, the length of "declined", which keeps the
  // host names in one column. Skipped and Kept name hosts by id, in contrast to the display name
  // in front.
  const Case cases[] = {
      {enrol::outcome::Installed{}, "  [ok      ] Hermes — profile installed (merged)"},
      {enrol::outcome::Pending{}, "  [pending ] Hermes — handed to the OS; approve it to finish (merged)"},
      {enrol::outcome::Declined{}, "  [declined] Hermes — administrator approval refused; re-run to retry"},
      {enrol::outcome::Governed{},
       "  [ok      ] Hermes — governed through the gateway; skills and plugins arrive via sync"},
      {enrol::outcome::Skipped{},
       "  [skipped ] Hermes — the instance does not enable this host for you; ask an administrator to enable 'hermes'"},
      {enrol::outcome::Removed{}, "  [ok      ] Hermes — bridge-owned settings removed"},
      {enrol::outcome::NothingToRemove{}, "  [ok      ] Hermes — nothing of ours left to remove"},
      {enrol::outcome::Manual{"do it"}, "  [pending ] Hermes — finish by hand: do it"},
      {enrol::outcome::Kept{HostKind::OpenCodeCli},
       "  [kept    ] Hermes — shares its configuration with 'opencode-cli', which is still enabled"},
      {enrol::failed(enrol::ProfileFailure::Host{HostAppError::Declined{}}),
       "  [failed  ] Hermes — administrator approval was declined; the change was not made"},
  };
  for (const auto& c : cases) EXPECT_EQ(report(c.outcome).line(), c.line);

  auto warned = report(enrol::outcome::Installed{});
  // Warnings follow the line of their own report in the order given, each on a line of its own
  // that repeats the host name, so it can be read without the line above.
  warned.warnings = {"first", "second"};
  EXPECT_EQ(enrol::render::render(std::vector{warned}),
            "host enrolment:\n  [ok      ] Hermes — profile installed (merged)\n"
            "  [warning ] Hermes — first\n  [warning ] Hermes — second\n");

  // In a re-application the label belongs to the outcome itself, unlike in an enrolment report,
  // where it is a field next to the outcome.
  const reapply::Report refreshed{reapply::outcome::Pending{"label"}, {"w"}, "OpenCode"};
  EXPECT_EQ(reapply::render(std::vector{refreshed}),
            "host profiles re-applied:\n  [pending ] OpenCode — handed to the OS; approve it to finish (label)\n"
            "  [warning ] OpenCode — w\n");
}

TEST(EnrolRun, AForeignProxyFailsEveryApplicationButClaudeCodeStillRuns) {
  veltranquist_bridge::proxy::identity::WhoAmI who;
  who.config_dir = "/Users/other/.config/quenvar";
  // Turns what was found on the port into an optional error: another install yields one that names
  // its configuration folder, and a port with no listener yields nothing.
  const auto foreign = enrol::run::foreign_proxy(veltranquist_bridge::proxy::peer::OtherInstall{who}, 48217);
  ASSERT_TRUE(foreign);
  const std::string text = "127.0.0.1:48217 is served by a different " +
                           std::string(veltranquist_bridge::brand::get().app_name) +
                           " install (/Users/other/.config/quenvar); a profile written now would authenticate against "
                           "the wrong proxy";
  EXPECT_EQ(foreign->message(), text);
  EXPECT_FALSE(enrol::run::foreign_proxy(veltranquist_bridge::proxy::peer::NoListener{}, 48217));

  enrol::EnrolEnv env;
  // The error takes the place of the facts, so the hosts that need a profile cannot get one and
  // report this text instead.
  env.facts =
      std::make_shared<const std::expected<pi::ProfileFacts, enrol::ProfileInputsError>>(std::unexpected(*foreign));
  int claude_runs = 0;
  env.claude_code = [&] {
    ++claude_runs;
    return claude_code_ok();
  };
  auto targets =
      enrol::resolve(enrol::Selection{std::vector{HostKind::OpenCode, HostKind::Hermes, HostKind::ClaudeCode}});
  ASSERT_TRUE(targets);
  const auto reports = enrol::enrol_targets(*targets, std::nullopt, env);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].line(), "  [failed  ] OpenCode — " + text);
  EXPECT_EQ(reports[1].line(), "  [failed  ] Hermes — " + text);
  // Claude Code is a sync-only target with its own callback, so the missing facts do not stop it,
  // and it runs exactly once.
  EXPECT_EQ(claude_runs, 1);
}

class EnrolHome : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers below call tmp.path(), and members are built in
  // declaration order. They are destroyed in reverse, so the folder object outlives the variables
  // that point into it.
  ft::TempDir tmp;
  ft::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  // Unset rather than redirected, so that a value from the developer's own shell does not reach
  // the tests.
  ft::ScopedEnv hermes_home{"HERMES_HOME", std::nullopt};
  ft::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "config").string()};
  ft::ScopedEnv data_home{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  ft::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  // Comes last so that it is built after the variables above are in place.
  veltranquist_bridge::integration::host_app::ProbeEnv probe = hw::probe_env();
};

TEST_F(EnrolHome, OpenCodeIsEnrolledThenCurrentThenRemovedWithItsSibling) {
  enrol::EnrolEnv env;
  env.facts = device_facts();
  env.probe = &probe;
  const RefusingHost refusing;
  // The targets hold plain pointers to the hosts, so the refusing host has to outlive this list.
  const std::vector<enrol::Target> targets{
      enrol::Local{&veltranquist_bridge::integration::opencode::hosts::OpenCodeAppHost::instance()},
      enrol::Local{&refusing}};
  // Hermes is left out of the enabled set, so the refusing host is skipped before its installation
  // is tried; otherwise its line would say "declined".
  const auto enabled = veltranquist_models::bridge::host::HostSet{HostKind::OpenCode};
  const auto reports = enrol::enrol_targets(targets, enabled, env);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].line(),
            "  [ok      ] OpenCode — profile installed (merged into ~/.config/opencode/opencode.json)");
  EXPECT_EQ(reports[1].line(),
            "  [skipped ] Refusing — the instance does not enable this host for you; ask an administrator to enable "
            "'hermes'");
  // The label in the report mentions ~/.config, but the file is looked for in the folder that
  // XDG_CONFIG_HOME names for this test.
  EXPECT_TRUE(fs::exists(tmp.path() / "config" / "opencode" / "opencode.json"));
  // Without an enabled set no host is filtered out, so the same host now reaches install_profile
  // and its refusal shows.
  EXPECT_EQ(enrol::enrol_targets(std::vector<enrol::Target>{enrol::Local{&refusing}}, std::nullopt, env)[0].line(),
            "  [declined] Refusing — administrator approval refused; re-run to retry");

  const auto& apps = veltranquist_bridge::integration::registry::host_apps();
  // A profile just written must compare as current, or each check would ask for another
  // re-application.
  EXPECT_TRUE(reapply::stale_hosts(apps, probe).empty());

  // The CLI host counts as enabled although only the OpenCode host was enrolled: it reads the same
  // file, and that is enough to keep the file in place.
  const std::vector<HostKind> still{HostKind::OpenCodeCli};
  auto kept = enrol::remove_host_profiles(enrol::Selection{std::vector{HostKind::OpenCode}}, still);
  ASSERT_TRUE(kept);
  EXPECT_EQ(enrol::render::render(*kept),
            "host enrolment:\n  [kept    ] OpenCode — shares its configuration with 'opencode-cli', which is still "
            "enabled\n");
  EXPECT_TRUE(fs::exists(tmp.path() / "config" / "opencode" / "opencode.json"));

  // Selecting both siblings lifts the protection. The first removal deletes the shared file, so
  // the second finds nothing left, and both count as success.
  auto both =
      enrol::remove_host_profiles(enrol::Selection{std::vector{HostKind::OpenCode, HostKind::OpenCodeCli}}, still);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].line(), "  [ok      ] OpenCode — bridge-owned settings removed");
  EXPECT_EQ((*both)[1].line(), "  [ok      ] OpenCode CLI — nothing of ours left to remove");
  EXPECT_FALSE(fs::exists(tmp.path() / "config" / "opencode" / "opencode.json"));
}

TEST_F(EnrolHome, AStaleProfileIsReappliedAndReportedOnce) {
  enrol::EnrolEnv env;
  env.facts = device_facts();
  env.probe = &probe;
  const auto& app = veltranquist_bridge::integration::opencode::hosts::OpenCodeCliHost::instance();
  ASSERT_TRUE(std::holds_alternative<enrol::outcome::Installed>(
      enrol::enrol_targets(std::vector<enrol::Target>{enrol::Local{&app}}, std::nullopt, env)[0].outcome));
  // A token from an earlier secret: the credential drifted.
  ft::spit(tmp.path() / "config" / "opencode" / "veltranquist.token", "an-older-token");
  const auto stale = reapply::stale_hosts(veltranquist_bridge::integration::registry::host_apps(), probe);
  ASSERT_EQ(stale.size(), 2u);  // both OpenCode hosts read the one profile
  // One of the two stale hosts is enough: refreshing the shared profile makes the other current as
  // well, which the empty list below confirms.
  const auto report = reapply::reapply_host(*stale[0], env, true);
  EXPECT_EQ(report.line(), "  [ok      ] OpenCode — profile refreshed");
  EXPECT_TRUE(reapply::stale_hosts(veltranquist_bridge::integration::registry::host_apps(), probe).empty());
}

}  // namespace
