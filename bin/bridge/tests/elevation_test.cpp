// The administrator prompt: how a script reaches sudo or the dialog, what the
// answers mean, and the words a privileged script is built from.
#include <gtest/gtest.h>

#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/install/elevation/polkit.hpp>
#include <veltranquist_bridge_testing/config/store/fake_tools.hpp>

#include <veltranquist_bridge_testing/matchers.hpp>

namespace vb = veltranquist_bridge;
namespace el = vb::install::elevation;
namespace tl = vb::config::store::tools;
using vb::testing::HoldsError;
using vb::testing::IsOk;

namespace {

// Reads an AppleScript string literal back the way the dialog does.
std::string applescript_unescape(std::string_view literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] != '\\' || i + 1 == literal.size()) {
      out += literal[i];
      continue;
    }
    const char next = literal[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

TEST(Elevation, WordsOfAPrivilegedScript) {
  // A single-quoted shell word cannot hold a single quote, so the word is closed, an escaped quote
  // is added, and a new quoted part is opened: 'don' then \' then 't'.
  EXPECT_EQ(el::shell_quote("don't"), "'don'\\''t'");
  // Without the pair of quotes an empty argument would vanish from the command line and shift the
  // ones after it.
  EXPECT_EQ(el::shell_quote(""), "''");
  EXPECT_EQ(el::applescript_escape("a\nb\rc\"d\\e"), "a\\nb\\rc\\\"d\\\\e");
  const std::string path = "/Library/a \"b\" \\c";
  EXPECT_EQ(applescript_unescape(el::applescript_escape(path)), path);
}

TEST(Elevation, TheDialogWhenNoTerminalAndSudoAtOne) {
  tl::FakeToolRunner tools;
  // The script mixes newlines, double quotes, a backslash and single quotes, so a layer that
  // escapes too little or too much changes the text compared below.
  const std::string script = "set -e\n/bin/rm -f '/x \"y\" \\z'\n";
  ASSERT_THAT(el::ask_with_tools(tools, false, script, "Bridge needs \"rights\"."), IsOk());
  ASSERT_THAT(el::ask_with_tools(tools, true, script, "ignored at a terminal"), IsOk());
  const auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "/usr/bin/osascript");
  ASSERT_EQ(calls[0].args.size(), 2u);
  EXPECT_EQ(calls[0].args[0], "-e");
  const std::string line = calls[0].args[1];
  // The AppleScript line is taken apart as head, escaped script, mid, escaped prompt, tail. The
  // first match of mid is the real boundary, because a quote inside the escaped script has a
  // backslash before it and so cannot complete this pattern.
  const std::string head = "do shell script \"", mid = "\" with prompt \"", tail = "\" with administrator privileges";
  ASSERT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
  const auto split = line.find(mid);
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(applescript_unescape(line.substr(head.size(), split - head.size())), script);
  // The length of the prompt is what remains of the line after everything up to split, the mid
  // text and the tail are taken off.
  EXPECT_EQ(applescript_unescape(line.substr(split + mid.size(), line.size() - split - mid.size() - tail.size())),
            "Bridge needs \"rights\".");
  EXPECT_EQ(calls[1].program, "/usr/bin/sudo");
  // At a terminal the script travels as one argument with no AppleScript around it, so it arrives
  // unescaped, and the prompt text is not passed on.
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"/bin/sh", "-c", script}));
}

TEST(Elevation, AnswersOfThePrompt) {
  // In the dialog the code (-128) alone is enough to mean a cancel, whatever words surround it.
  // The same text from sudo is an ordinary failure.
  const struct {
    const char* name;
    bool terminal;
    int status;
    // Standard error is kept whole, including a final newline. A byte that is not valid UTF-8,
    // such as 0xFF, shows up as the replacement character U+FFFD, encoded EF BF BD.
    std::string err;
    std::string text;
  } cases[] = {
      {"dialog cancelled", false, 1, "execution error: User canceled. (-128)",
       "user cancelled the administrator authorization prompt"},
      {"dialog cancel code alone", false, 1, "error (-128)", "user cancelled the administrator authorization prompt"},
      {"sudo cancel is a failure", true, 1, "User canceled (-128)",
       "privileged command failed (exit Some(1)): User canceled (-128)"},
      {"script exit 3", false, 3, "boom\n", "privileged command failed (exit Some(3)): boom\n"},
      {"lossy standard error", true, 2, "bad \xff", "privileged command failed (exit Some(2)): bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    tl::FakeToolRunner tools([&](const tl::FakeToolRunner::Call&) {
      return tl::ToolResult(tl::ToolOutput{c.status, "out", c.err});
    });
    auto r = el::ask_with_tools(tools, c.terminal, "true", "p");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    // The command did start in these cases, so there is no underlying tool error to report; the
    // Spawn case below is the one that has a source.
    EXPECT_EQ(r.error().source_message(), std::nullopt) << c.name;
  }
  EXPECT_EQ(el::ElevationError(el::ElevationError::CommandFailed{std::nullopt, "killed"}).message(),
            "privileged command failed (exit None): killed");

  // No such tool on this system: a command that could not be started.
  tl::UnavailableToolRunner none;
  auto spawn = el::ask_with_tools(none, true, "true", "p");
  ASSERT_THAT(spawn, HoldsError<el::ElevationError::Spawn>());
  EXPECT_EQ(spawn.error().message(),
            "failed to spawn privileged command: /usr/bin/sudo is not available on this system");
  EXPECT_EQ(spawn.error().source_message(), "/usr/bin/sudo is not available on this system");
}

TEST(Elevation, LinuxAsksPkexecAwayFromATerminalAndSudoAtOne) {
  const std::string script = "set -e\n/bin/rm -f '/etc/x y'\n";
  const struct {
    const char* name;
    bool terminal;
    // The answer is a whole ToolResult, not just an output, so that a row can also stand for a
    // tool that could not be started.
    tl::ToolResult answer;
    std::string program;
    std::optional<std::string> text;  // none: success
  } cases[] = {
      {"approved", false, tl::ToolOutput{0, "", ""}, "pkexec", std::nullopt},
      {"dialog dismissed", false, tl::ToolOutput{126, "", "Error executing command as another user: Request dismissed"},
       "pkexec", "user cancelled the administrator authorization prompt"},
      {"not authorised", false, tl::ToolOutput{127, "", "Not authorized"}, "pkexec",
       "privileged command failed (exit Some(127)): Not authorized"},
      {"126 at a terminal is the script's", true, tl::ToolOutput{126, "", "denied"}, "sudo",
       "privileged command failed (exit Some(126)): denied"},
      {"ended by a signal", false, tl::ToolOutput{-1, "", ""}, "pkexec", "privileged command failed (exit None): "},
      {"no polkit", false, std::unexpected(tl::tool_unavailable("pkexec")), "pkexec",
       "failed to spawn privileged command: pkexec is not available on this system"},
  };
  // Exit 126 counts as a cancel when it comes from pkexec, while from sudo it belongs to the
  // script. 127 remains a failure in both readings, and a status of -1 is reported as no exit
  // code, hence "exit None".
  for (const auto& c : cases) {
    tl::FakeToolRunner tools([&](const tl::FakeToolRunner::Call&) { return c.answer; });
    auto r = el::polkit::ask(tools, c.terminal, script);
    if (c.text) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), *c.text) << c.name;
    } else {
      EXPECT_THAT(r, IsOk()) << c.name;
    }
    ASSERT_EQ(tools.calls().size(), 1u) << c.name;
    EXPECT_EQ(tools.calls()[0].program, c.program) << c.name;
    EXPECT_EQ(tools.calls()[0].args, (std::vector<std::string>{"/bin/sh", "-c", script})) << c.name;
  }
}

TEST(Elevation, AScopedRunnerAnswersAndTheNextOneIsRestored) {
  // Declared before the runner whose lambda refers to it, so it is still alive when that runner is
  // destroyed.
  std::vector<std::string> asked;
  el::ScopedPrivilegedRunner outer([&](std::string_view script, std::string_view) {
    asked.emplace_back(script);
    return std::expected<void, el::ElevationError>{};
  });
  {
    // While this runner is in scope it answers in place of the outer one; the end of the block
    // brings the outer one back.
    el::ScopedPrivilegedRunner inner([](std::string_view, std::string_view) {
      return std::expected<void, el::ElevationError>(std::unexpected(el::ElevationError::UserCancelled{}));
    });
    EXPECT_THAT(el::run_privileged("a", "p"), HoldsError<el::ElevationError::UserCancelled>());
  }
  EXPECT_THAT(el::run_privileged("b", "p"), IsOk());
  // Script "a" is missing because the inner runner answered it alone and did not pass it outwards.
  EXPECT_EQ(asked, (std::vector<std::string>{"b"}));
}

}  // namespace
