/*
 * Checks how a user alert is turned into a command and launched, from pure argument lists up to a
 * real process. The first tests compare what alert_command builds for the two tools, with quoting
 * and root prefix, and launch nothing. The later ones pass a temporary directory as system root to
 * alert_user_with and look at the outcome, first with a runner that only records, then with the
 * POSIX runner and a small shell script standing in for osascript. The expected script arguments
 * are shared between the command tests and the real launch.
 */
#include <veltranquist_bridge/user_alert.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/debug_quoted.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fsutil_test_support.hpp"

namespace ua = veltranquist_bridge::user_alert;
namespace fs = std::filesystem;
using veltranquist_bridge::SystemRoot;

namespace {

using veltranquist_bridge::fsutil_test::TempDir;

// Starts no process: it stores each command and returns the preset answer, which defaults to the
// plain ExitStatus that the outcome test maps to Launched.
class FakeRunner final : public ua::CommandRunner {
 public:
  std::expected<ua::ExitStatus, std::error_code> answer = ua::ExitStatus{};
  std::vector<ua::Command> seen;
  std::expected<ua::ExitStatus, std::error_code> run(const ua::Command& c) override {
    seen.push_back(c);
    return answer;
  }
};

// The script text is constant and reads its texts through argv, title first and message second, so
// neither is ever parsed as AppleScript source.
const std::vector<std::string> kScript = {
    "-e", "on run argv",
    "-e", "display dialog (item 2 of argv) with title (item 1 of argv) buttons {\"OK\"} with icon stop",
    "-e", "end run"};

// With "sh -c", the word after the script becomes $0 and the rest become "$@", so the shell runs
// osascript with its arguments. The trailing & lets the shell exit at once, so its status says
// nothing about how the tool itself fared.
std::vector<std::string> expected_args(const std::string& osascript, const std::string& title, const std::string& msg) {
  std::vector<std::string> args = {"-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh", osascript};
  args.insert(args.end(), kScript.begin(), kScript.end());
  args.push_back(title);
  args.push_back(msg);
  return args;
}

}  // namespace

TEST(AlertCommand, TextsTravelAsArgumentsNotScript) {
  struct Case {
    const char* title;
    const char* message;
    const char* shown_title;
    const char* shown_message;
  };
  // Both kinds of quote are dropped and everything else is kept: it's becomes its, while the
  // backslash in the last case survives undoubled because no literal surrounds it.
  for (const Case& c : {
           Case{"Quenvar is already running", "It is not responding.", "Quenvar is already running",
                "It is not responding."},
           Case{"Say \"hi\"", "it's", "Say hi", "its"},
           // Would break out of a pasted string literal; as an argument it is inert.
           Case{"x\\", "\\\" & do shell script \"rm -rf ~\" & \"", "x\\", "\\ & do shell script rm -rf ~ & "},
       }) {
    const auto cmd = ua::alert_command(c.title, c.message, {}, ua::AlertTool::AppleScript);
    EXPECT_EQ(cmd.program, "/bin/sh");
    EXPECT_EQ(cmd.args, expected_args("/usr/bin/osascript", c.shown_title, c.shown_message)) << c.title;
  }
}

TEST(AlertCommand, SystemPathsFollowTheRoot) {
  const auto cmd = ua::alert_command("t", "m", SystemRoot{"/fake/root"}, ua::AlertTool::AppleScript);
  EXPECT_EQ(cmd.program, "/fake/root/bin/sh");
  // Index 3 is the tool path, after "-c", the shell line and the $0 word.
  EXPECT_EQ(cmd.args[3], "/fake/root/usr/bin/osascript");
  const auto linux_cmd = ua::alert_command("t", "m", SystemRoot{"/fake/root"}, ua::AlertTool::DesktopNotification);
  EXPECT_EQ(linux_cmd.args[3], "/fake/root/usr/bin/gdbus");
}

TEST(AlertCommand, OnLinuxACriticalNotificationWhoseTextsAreQuotedLiterals) {
  EXPECT_EQ(ua::kPlatformAlertTool, ua::AlertTool::DesktopNotification);
  TempDir dir;
  const SystemRoot root{dir.path()};
  struct Case {
    const char* title;
    const char* message;
    const char* title_literal;
    const char* message_literal;
  };
  for (const Case& c : {
           Case{"Quenvar is already running", "It is not responding.", R"("Quenvar is already running")",
                R"("It is not responding.")"},
           Case{"Say \"hi\"", "it's", R"("Say hi")", R"("its")"},
           // A backslash or a line break cannot end the literal early or start another argument.
           Case{"x\\", "a\\\" <byte 1>\nb\t", R"("x\\")", R"("a\\ <byte 1>\nb\t")"},
           // An option-like text is a quoted literal, never one of gdbus's own options.
           Case{"--system", "-h", R"("--system")", R"("-h")"},
       }) {
    const auto cmd = ua::alert_command(c.title, c.message, root, ua::AlertTool::DesktopNotification);
    EXPECT_EQ(cmd.program, root.resolve("/bin/sh").string());
    // Notify takes its parameters by position, so the order matters. The empty action list carries
    // the type prefix @as because an empty array alone does not reveal its element type.
    const std::vector<std::string> want = {
        "-c",
        "\"$@\" </dev/null >/dev/null 2>&1 &",
        "sh",
        root.resolve("/usr/bin/gdbus").string(),
        "call",
        "--session",
        "--dest",
        "org.freedesktop.Notifications",
        "--object-path",
        "/org/freedesktop/Notifications",
        "--method",
        "org.freedesktop.Notifications.Notify",
        veltranquist_bridge::backslash_quoted(veltranquist_bridge::brand::get().display_name),
        "0",
        R"("dialog-error")",
        c.title_literal,
        c.message_literal,
        "@as []",
        R"({"urgency": <byte 2>})",
        "0"};
    EXPECT_EQ(cmd.args, want) << c.title;
  }
}

TEST(AlertUser, OutcomesOfTheLaunch) {
  TempDir root;
  // Empty files are enough here, since only the tool's presence matters and the fake runner
  // executes nothing. No bin/sh is created either, yet Launched is still expected.
  fs::create_directories(root.path() / "usr/bin");
  std::ofstream(root.path() / "usr/bin/osascript") << "";
  std::ofstream(root.path() / "usr/bin/gdbus") << "";
  struct Case {
    std::expected<ua::ExitStatus, std::error_code> answer;
    ua::AlertOutcome outcome;
  };
  // LauncherFailed means the shell ran but ended badly; LaunchFailed means the runner returned an
  // error instead of a status. The signal case leaves code at its default, so a check of the code
  // alone would take it for success.
  for (const Case& c : {
           Case{ua::ExitStatus{}, ua::AlertOutcome::Launched},
           Case{ua::ExitStatus{.code = 1}, ua::AlertOutcome::LauncherFailed},
           Case{ua::ExitStatus{.signal = 9, .signalled = true}, ua::AlertOutcome::LauncherFailed},
           Case{std::unexpected(std::make_error_code(std::errc::permission_denied)), ua::AlertOutcome::LaunchFailed},
       }) {
    for (auto tool : {ua::AlertTool::AppleScript, ua::AlertTool::DesktopNotification}) {
      // A fresh runner per pass makes the count below cover this one call.
      FakeRunner runner;
      runner.answer = c.answer;
      EXPECT_EQ(ua::alert_user_with("t", "m", SystemRoot{root.path()}, runner, tool), c.outcome);
      ASSERT_EQ(runner.seen.size(), 1u);
      EXPECT_EQ(runner.seen[0].program, (root.path() / "bin/sh").string());
    }
  }
}

TEST(AlertUser, MissingScriptingToolIsReportedWithoutLaunching) {
  TempDir root;  // neither usr/bin/osascript nor usr/bin/gdbus
  for (auto tool : {ua::AlertTool::AppleScript, ua::AlertTool::DesktopNotification}) {
    FakeRunner runner;
    EXPECT_EQ(ua::alert_user_with("t", "m", SystemRoot{root.path()}, runner, tool), ua::AlertOutcome::ToolMissing);
    EXPECT_TRUE(runner.seen.empty());
  }
  // The shipped entry looks below the configured system root (the tests' own, which has no tool).
  ua::alert_user("t", "m");  // must simply return
}

TEST(AlertUser, RealLaunchHandsTitleAndMessageToTheToolAsArguments) {
  TempDir root;
  const fs::path out = root.path() / "args.txt";
  fs::create_directories(root.path() / "bin");
  fs::create_directories(root.path() / "usr/bin");
  // The shell is looked up below the root too, so the temporary root needs a link to the real one.
  fs::create_symlink("/bin/sh", root.path() / "bin/sh");
  const fs::path tool = root.path() / "usr/bin/osascript";
  {
    std::ofstream script(tool);
    // Writes one argument per line to a temporary name, then renames it, so the polling loop below
    // never sees a half-written file.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << ".tmp' && mv '" << out.string() << ".tmp' '"
           << out.string() << "'\n";
  }
  // A newly created file has no execute permission, and the shell could not start the tool without
  // it.
  fs::permissions(tool, fs::perms::owner_all);

  ua::PosixCommandRunner runner;
  EXPECT_EQ(ua::alert_user_with("Quenvar is already running", "Quit it; then \"retry\" $HOME", SystemRoot{root.path()},
                                runner, ua::AlertTool::AppleScript),
            ua::AlertOutcome::Launched);
  // The tool runs in the background; wait for what it wrote.
  for (int i = 0; i < 30000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Up to 30000 waits of one millisecond come before this, so a slow background start does not
  // fail the test.
  ASSERT_TRUE(fs::exists(out));
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The tool sees only what follows its own path, so the shell's arguments are absent. The $HOME
  // and the semicolon arrive literally because "$@" is not expanded a second time; only the quotes
  // around retry are gone.
  std::vector<std::string> want = kScript;
  want.push_back("Quenvar is already running");
  want.push_back("Quit it; then retry $HOME");
  EXPECT_EQ(lines, want);
}
