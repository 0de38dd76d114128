// Finding agents: commands on the search path, application bundles, the Linux
// stand-ins for bundles, and opening an application.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <veltranquist_bridge/integration/app_launch.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace al = veltranquist_bridge::integration::app_launch;
using al::AppInstallState;
using Path = std::filesystem::path;

namespace {

// Creates the parent folders first, since opening a stream does not. No execute permission is set,
// so the lookups below find a command by its being a regular file.
void touch(const Path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
}

TEST(CommandLocator, RegularFilesInPathOrderThenTheExtraFolders) {
  vb::fsutil_test::TempDir d;
  std::filesystem::create_directories(d / "a/codex");  // a folder named like the tool is not the tool
  // This folder comes before the one with the plain name, so folder order decides over the suffix.
  touch(d / "b/codex.exe");
  touch(d / "c/codex");
  touch(d / "extra/opencode");
  al::LocatorEnv env;
  // The double colon leaves an empty entry in the middle, which the search has to get past to
  // reach the later folders.
  env.path_var = (d / "a").string() + ":" + (d / "b").string() + "::" + (d / "c").string();
  const std::vector<Path> extra{d / "extra"};

  EXPECT_EQ(al::cli_binary("codex", extra, env), d / "b/codex.exe");
  // No PATH folder holds this command, so the search goes on to the extra folders.
  EXPECT_EQ(al::cli_binary("opencode", extra, env), d / "extra/opencode");
  EXPECT_EQ(al::cli_binary("hermes", extra, env), std::nullopt);
  EXPECT_EQ(al::command_install_state("codex", extra, env), AppInstallState::Installed);
  EXPECT_EQ(al::command_install_state("hermes", extra, env), AppInstallState::NotInstalled);

  // Without PATH only the extra folders are searched, and the install state cannot be told.
  env.path_var.reset();
  // The files still exist, but only PATH led to them.
  EXPECT_EQ(al::cli_binary("codex", extra, env), std::nullopt);
  EXPECT_EQ(al::cli_binary("opencode", extra, env), d / "extra/opencode");
  // The command was just found in the extra folder, yet the state is Unknown. Callers must not
  // read Unknown as not installed.
  EXPECT_EQ(al::command_install_state("opencode", extra, env), AppInstallState::Unknown);
}

TEST(ApplicationLocator, BundlesUnderTheRootAndTheHomeFolder) {
  vb::fsutil_test::TempDir d;
  al::LocatorEnv env;
  // Moves the system's Applications folder into the temporary one, so software on the test machine
  // cannot affect the result.
  env.root.root = d / "root";
  env.path_var = (d / "bin").string();
  // Without a home folder there is only the system candidate; setting one appends a second after
  // it.
  EXPECT_EQ(al::bundle_candidates("Codex", env), (std::vector<Path>{d / "root/Applications/Codex.app"}));
  env.home = d / "home";
  EXPECT_EQ(al::bundle_candidates("Codex", env),
            (std::vector<Path>{d / "root/Applications/Codex.app", d / "home/Applications/Codex.app"}));

  EXPECT_EQ(al::application_install_state("Codex", env), AppInstallState::NotInstalled);
  // An empty folder of the right name is enough; the contents of the bundle are not checked.
  std::filesystem::create_directories(d / "home/Applications/Codex.app");
  EXPECT_EQ(al::application_install_state("Codex", env), AppInstallState::Installed);
  EXPECT_TRUE(al::application_bundle_exists("Codex", env));

  // The agent's Linux command stands in for its bundle where the platform asks for it.
  touch(d / "bin/opencode");
  EXPECT_EQ(al::application_install_state("OpenCode", env), AppInstallState::NotInstalled);
  env.command_standins = true;
  EXPECT_EQ(al::application_install_state("OpenCode", env), AppInstallState::Installed);
  EXPECT_FALSE(al::application_bundle_exists("OpenCode", env));
  EXPECT_EQ(al::standin_command("Claude"), std::nullopt);  // no Linux release of Claude Desktop
  EXPECT_EQ(al::application_install_state("Claude", env), AppInstallState::NotInstalled);
}

// Records each command and returns the preset answer without starting a process. Calls add up over
// the whole test, and the answer stays until it is replaced.
class ScriptedRunner : public vb::user_alert::CommandRunner {
 public:
  std::expected<vb::user_alert::ExitStatus, std::error_code> run(const vb::user_alert::Command& command) override {
    calls.push_back(command);
    return answer;
  }
  std::expected<vb::user_alert::ExitStatus, std::error_code> answer;
  std::vector<vb::user_alert::Command> calls;
};

TEST(OpenApplication, RunsTheSystemOpenerAndReportsItsExit) {
  vb::SystemRoot root{"/fake"};
  constexpr auto kMac = vb::install::schedule::Os::MacOs;
  ScriptedRunner runner;
  runner.answer = vb::user_alert::ExitStatus{0, 0, false};
  EXPECT_TRUE(al::open_application("Codex", root, runner, kMac));
  // Stops here if nothing was recorded, because the next lines index the first call.
  ASSERT_EQ(runner.calls.size(), 1u);
  // The opener is looked up under the given root, and the application name travels as an argument
  // of its own, so spaces need no quoting.
  EXPECT_EQ(runner.calls[0].program, "/fake/usr/bin/open");
  EXPECT_EQ(runner.calls[0].args, (std::vector<std::string>{"-a", "Codex"}));

  runner.answer = vb::user_alert::ExitStatus{1, 0, false};
  EXPECT_EQ(al::open_application("Codex", root, runner, kMac).error().message(), "failed to open Codex (exit 1)");
  // The exit code is 0, but the last field marks an abnormal end, so this is still a failure and
  // is reported as -1.
  runner.answer = vb::user_alert::ExitStatus{0, 9, true};
  EXPECT_EQ(al::open_application("Codex", root, runner, kMac).error().message(), "failed to open Codex (exit -1)");
  // Here the command never ran. The error keeps its kind, so callers can tell a missing opener
  // from one that failed.
  runner.answer = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(al::open_application("Codex", root, runner, kMac).error().is_not_found());
}

// Linux's "open" is xdg-open or openvt: an application's name means nothing to either.
TEST(OpenApplication, RunsNothingOffMacOs) {
  vb::SystemRoot root{"/fake"};
  ScriptedRunner runner;
  // The runner would report success, so the failure below can only come from the platform check.
  runner.answer = vb::user_alert::ExitStatus{0, 0, false};
  auto opened = al::open_application("Codex", root, runner, vb::install::schedule::Os::Linux);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "opening Codex: not applicable on this platform");
  EXPECT_TRUE(runner.calls.empty());
  // So no agent offers to be opened here.
  EXPECT_TRUE(al::opens_applications(vb::install::schedule::Os::MacOs));
  EXPECT_FALSE(al::opens_applications(vb::install::schedule::Os::Linux));
}

}  // namespace
