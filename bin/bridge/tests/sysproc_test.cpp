/*
 * Tests how running processes are listed, matched to an agent and labelled, plus the lookups for
 * the running executable, a program on a search path and the host name. A process table yields
 * entries of name, path and optional script, and the classifier turns matching entries into hits
 * holding a lowercased label and a standalone flag. The rules are checked first on made-up tables
 * and on /proc trees built in a temporary folder, then on real child processes. Tests with
 * children spawn, poll or inspect, then kill and reap, so the process must outlive the checks made
 * on it.
 */
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/sysproc/classify.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <veltranquist_bridge_testing/matchers.hpp>
#include "fsutil_test_support.hpp"

using veltranquist_bridge::testing::IsOk;

namespace sp = veltranquist_bridge::sysproc;
namespace cl = veltranquist_bridge::sysproc::classify;
namespace fs = std::filesystem;
using veltranquist_bridge::SystemRoot;

// POSIX leaves this declaration to the program; it is handed to posix_spawn so that children
// inherit the test's environment.
extern char** environ;

namespace {

using veltranquist_bridge::fsutil_test::TempDir;

// Stands in for the system's process table, so find_processes can be run on a chosen list,
// duplicates and all, whatever runs on the machine.
class FakeTable final : public sp::ProcessTable {
 public:
  std::vector<sp::ProcInfo> procs;
  // Returns a copy on each call and never an error, so procs can be refilled between calls.
  std::expected<std::vector<sp::ProcInfo>, sp::SysprocError> list() const override { return procs; }
};

}  // namespace

namespace veltranquist_bridge::sysproc {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProcInfo. Elsewhere a failed comparison would no longer print these fields.
void PrintTo(const ProcInfo& p, std::ostream* os) {
  *os << "{" << p.name << ", " << p.path.value_or("<none>") << ", " << p.script.value_or("<none>") << "}";
}
namespace classify {
// Lives in the nested namespace for the same lookup reason, since ProcessHit is declared there.
void PrintTo(const ProcessHit& h, std::ostream* os) { *os << "{" << h.label << ", " << h.standalone << "}"; }
}  // namespace classify
}  // namespace veltranquist_bridge::sysproc

TEST(ClassifyProcess, AgentRules) {
  struct Case {
    const char* agent;
    const char* name;
    std::optional<std::string> path;
    // Path fragments that mark an install as not standalone. The "@OpenCodeDesktop" row matches a
    // lowercase path, so case must not matter.
    std::vector<std::string> markers;
    // Empty when the process is not the agent at all, which differs from a hit with standalone set
    // to false.
    std::optional<cl::ProcessHit> hit;
  };
  // The label is the lowercased path, or the lowercased name when there is no path: "OpenCode"
  // without one gives "opencode" and counts as standalone, marker or not. A longer name such as
  // "hermesx", or a folder called hermes above another program, is no hit. In the Codex row the
  // marker is not in the path, so the .app bundle alone makes the flag false.
  const std::vector<Case> cases = {
      {"hermes", "hermes", "/usr/local/bin/hermes", {}, cl::ProcessHit{"/usr/local/bin/hermes", true}},
      {"hermes",
       "hermes",
       "/Applications/hermes.app/Contents/MacOS/hermes",
       {},
       cl::ProcessHit{"/applications/hermes.app/contents/macos/hermes", false}},
      {"codex",
       "Codex",
       "/Applications/Codex.app/Contents/MacOS/Codex",
       {"\\programs\\codex\\"},
       cl::ProcessHit{"/applications/codex.app/contents/macos/codex", false}},
      {"opencode",
       "opencode",
       "/Users/a/.npm/@opencodedesktop/bin/opencode",
       {"@OpenCodeDesktop"},
       cl::ProcessHit{"/users/a/.npm/@opencodedesktop/bin/opencode", false}},
      {"opencode", "OpenCode", std::nullopt, {"@opencodedesktop"}, cl::ProcessHit{"opencode", true}},
      {"hermes", "hermesx", "/usr/bin/hermesx", {}, std::nullopt},
      {"hermes", "tool", "/opt/hermes/bin/tool", {}, std::nullopt},
      {"codex", "codex-helper", "/opt/codex.app.bak/codex-helper", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cl::classify_process(c.agent, c.name, c.path, c.markers), c.hit) << c.agent << " " << c.name;
  }
}

TEST(FindProcesses, SortedByLabelWithoutDuplicates) {
  FakeTable table;
  // The input is neither sorted nor unique: the two equal hermes rows must merge into one hit, and
  // bash must drop out.
  table.procs = {
      {"hermes", "/usr/local/bin/hermes"},
      {"hermes", "/Applications/Hermes.app/Contents/MacOS/hermes"},
      {"hermes", "/usr/local/bin/hermes"},
      {"bash", "/bin/bash"},
  };
  auto hits = cl::find_processes(table, "hermes", {});
  ASSERT_TRUE(hits);
  // Order follows the lowercased label, so "/applications" comes before "/usr".
  EXPECT_EQ(*hits, (std::vector<cl::ProcessHit>{{"/applications/hermes.app/contents/macos/hermes", false},
                                                {"/usr/local/bin/hermes", true}}));
}

// A script started through its shebang line shows as its interpreter; the
// script's path, the interpreter's first argument, names the agent.
TEST(FindProcesses, AScriptRunByItsInterpreterIsTheAgent) {
  struct Case {
    const char* agent;
    sp::ProcInfo proc;
    std::vector<cl::ProcessHit> hits;
  };
  // Just the last part of the script path is compared: "hermes-other" and "Hermes/tool" give
  // nothing, while "opencode-ai/bin/opencode" matches. The hit is labelled with the script, not
  // the interpreter, and markers are tried on that same path, which turns the "@OpenCodeDesktop"
  // row to false. The codex row has no script and matches by its own executable.
  const std::vector<Case> cases = {
      {"hermes",
       {"python3.11", "/usr/bin/python3.11", "/home/u/.local/bin/hermes"},
       {{"/home/u/.local/bin/hermes", true}}},
      {"hermes", {"python3.11", "/usr/bin/python3.11", "/home/u/.local/bin/hermes-other"}, {}},
      {"hermes", {"python3.11", "/usr/bin/python3.11", "/home/u/Hermes/tool"}, {}},
      {"hermes", {"python3.11", "/usr/bin/python3.11", std::nullopt}, {}},
      {"opencode",
       {"node", "/usr/bin/node", "/usr/lib/node_modules/opencode-ai/bin/opencode"},
       {{"/usr/lib/node_modules/opencode-ai/bin/opencode", true}}},
      {"opencode",
       {"node", "/usr/bin/node", "/home/u/.npm/@OpenCodeDesktop/bin/opencode"},
       {{"/home/u/.npm/@opencodedesktop/bin/opencode", false}}},
      {"codex",
       {"codex", "/usr/lib/node_modules/@openai/codex/vendor/codex"},
       {{"/usr/lib/node_modules/@openai/codex/vendor/codex", true}}},
  };
  for (const auto& c : cases) {
    FakeTable table;
    table.procs = {c.proc};
    // Wrapping one side in std::string compares the text; two const char pointers would compare
    // addresses.
    auto hits = cl::find_processes(
        table, c.agent,
        c.agent == std::string("opencode") ? std::vector<std::string>{"@opencodedesktop"} : std::vector<std::string>{});
    ASSERT_THAT(hits, IsOk());
    EXPECT_EQ(*hits, c.hits) << c.agent << " " << c.proc.script.value_or("<none>");
  }
}

TEST(ClaudeDesktop, RecognisesTheAppButNotTheCommandLineAgent) {
  struct Case {
    sp::ProcInfo proc;
    bool hit;
  };
  // The bundle path does not decide alone: "Claude Code" lies inside Claude.app and is no hit,
  // while "claude" in /usr/local/bin lies outside and is one.
  for (const auto& c : std::vector<Case>{
           {{"Claude", "/Applications/Claude.app/Contents/MacOS/Claude"}, true},
           {{"Claude Helper (Renderer)", "/Applications/Claude.app/Contents/Frameworks/Claude Helper (Renderer).app/x"},
            true},
           {{"claude", "/usr/local/bin/claude"}, true},
           {{"Claude Code", "/Applications/Claude.app/Contents/Resources/claude code"}, false},
           {{"node", "/usr/bin/node"}, false},
       }) {
    auto hit = cl::claude_desktop_hit(c.proc);
    EXPECT_EQ(hit.has_value(), c.hit) << c.proc.name;
    if (hit) {
      // Holds for each hit, including the one outside an app bundle.
      EXPECT_FALSE(hit->standalone);
    }
  }
}

TEST(ProcfsTable, ReadsAFakeProcTreeInIdOrder) {
  TempDir root;
  const fs::path proc = root.path() / "proc";
  // A symlink stores just its target's text, so the targets need not exist on the test machine.
  // Without exe the folder has no link, as when the process may not be inspected.
  auto add = [&](const std::string& id, const std::optional<std::string>& exe) {
    fs::create_directories(proc / id);
    if (exe) fs::create_symlink(*exe, proc / id / "exe");
  };
  // Added out of order on purpose. By number the listed ids run 1, 7, 20, 100, where sorting as
  // text would give 1, 100, 20, 7. Entries "self" and "0" must be skipped although they have
  // links.
  add("20", "/opt/App/bin/Tool");
  add("3", std::nullopt);  // not inspectable
  add("1", "/usr/lib/systemd/systemd");
  add("self", "/ignored");
  add("0", "/ignored/too");
  // The byte 0xFF never occurs in UTF-8; the listing must hold U+FFFD (EF BF BD) in its place, in
  // both name and path.
  add("100", std::string("/opt/bad\xff") + "name");
  // Still listed, with an empty name, unlike id 3, which has no link and is dropped.
  add("7", "/");  // no file name

  auto listed = sp::ProcfsProcessTable(SystemRoot{root.path()}).list();
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(*listed, (std::vector<sp::ProcInfo>{
                         {"systemd", "/usr/lib/systemd/systemd"},
                         {"", "/"},
                         {"Tool", "/opt/App/bin/Tool"},
                         {"bad\xEF\xBF\xBDname", "/opt/bad\xEF\xBF\xBDname"},
                     }));
}

TEST(ProcfsTable, ReadsTheScriptAnInterpreterRuns) {
  TempDir root;
  const fs::path proc = root.path() / "proc";
  // Streaming a std::string writes its full length, so the NULs between arguments reach the file.
  auto add = [&](const std::string& id, const std::string& exe, const std::optional<std::string>& cmdline) {
    fs::create_directories(proc / id);
    fs::create_symlink(exe, proc / id / "exe");
    if (cmdline) std::ofstream(proc / id / "cmdline", std::ios::binary) << *cmdline;
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal would be cut at the first one. Argument
  // zero is skipped, the next is the script, and "chat" is ignored. Take care when editing: an
  // octal digit right after \0 would join the escape.
  add("1", "/usr/bin/python3.11", "/home/u/.venv/bin/python3\0/home/u/.local/bin/hermes\0chat\0"s);
  add("2", "/usr/bin/node", "node\0/usr/lib/node_modules/opencode-ai/bin/opencode\0"s);
  add("3", "/usr/bin/python3.11", std::nullopt);          // ended before its arguments were read: left out
  add("4", "/usr/bin/python3.11", "python3\0"s);          // an interactive interpreter
  add("5", "/usr/bin/dash", "/bin/sh\0/opt/bad\xff\0"s);  // arguments are not always UTF-8
  add("6", "/usr/bin/codex", std::nullopt);               // not an interpreter: arguments unread
  add("7", "/usr/bin/bash", "bash\0/home/u/bin/run"s);    // rewritten, without the last NUL

  auto listed = sp::ProcfsProcessTable(SystemRoot{root.path()}).list();
  ASSERT_THAT(listed, IsOk());
  // Id 3 is missing, so the third row is id 4, which is kept with no script because its command
  // line was readable but held one argument.
  EXPECT_EQ(*listed, (std::vector<sp::ProcInfo>{
                         {"python3.11", "/usr/bin/python3.11", "/home/u/.local/bin/hermes"},
                         {"node", "/usr/bin/node", "/usr/lib/node_modules/opencode-ai/bin/opencode"},
                         {"python3.11", "/usr/bin/python3.11", std::nullopt},
                         {"dash", "/usr/bin/dash", "/opt/bad\xEF\xBF\xBD"},
                         {"codex", "/usr/bin/codex", std::nullopt},
                         {"bash", "/usr/bin/bash", "/home/u/bin/run"},
                     }));
}

// A root without a proc folder must give an error, not an empty list, so a caller can tell
// "nothing runs" from "could not look".
TEST(ProcfsTable, MissingTableIsAnEnumerationError) {
  TempDir root;
  auto listed = sp::ProcfsProcessTable(SystemRoot{root.path()}).list();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, sp::SysprocError::Kind::Enumeration);
  EXPECT_THAT(listed.error().message(), ::testing::StartsWith("process enumeration failed: "));
  EXPECT_EQ((sp::SysprocError{sp::SysprocError::Kind::Unsupported, {}}).message(),
            "process enumeration is not supported on this platform");
}

TEST(ProcfsTable, FindsOurOwnChildProcess) {
  TempDir dir;
  // A private copy of sleep, so that its path is unique to this test.
  const fs::path exe = dir.path() / "vq-probe-sleeper";
  fs::copy_file("/bin/sleep", exe);
  fs::permissions(exe, fs::perms::owner_all);
  // posix_spawn takes pointers to non-const char, hence named strings with writable buffers. The
  // 300 seconds far outlast the polling below.
  std::string a0 = exe.string(), a1 = "300";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, a0.c_str(), nullptr, nullptr, argv, environ), 0);

  // The exec may not have happened yet when spawn returns.
  bool found = false;
  // Up to 2000 tries with a 1 ms pause each, so about two seconds plus the time spent listing.
  for (int attempt = 0; attempt < 2000 && !found; ++attempt) {
    auto listed = sp::list_processes();
    ASSERT_THAT(listed, IsOk());
    found = std::any_of(listed->begin(), listed->end(),
                        [&](const sp::ProcInfo& p) { return p.path == exe.string() && p.name == "vq-probe-sleeper"; });
    if (!found) ::usleep(1000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked after the child is killed and reaped, so a failed search leaves no sleeper behind.
  EXPECT_TRUE(found);
}

// The kernel starts a script's interpreter with the script's path as its
// first argument; the probe sees our own script named like the agent.
TEST(FindProcesses, SeesOurOwnScriptRunThroughItsShebang) {
  TempDir dir;
  const fs::path script = dir.path() / "bin" / "hermes";
  fs::create_directories(script.parent_path());
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is run. Its endless loop keeps the process alive until the kill.
  std::ofstream(script) << "#!/bin/sh\nwhile :; do sleep 1; done\n";
  fs::permissions(script, fs::perms::owner_all);
  std::string a0 = script.string(), a1 = "chat";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  // Its own process group, so that the loop's sleep ends with it.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  // Process group 0 in the attributes means the child's own pid becomes its group id, which is why
  // the later kill takes the negated pid.
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, a0.c_str(), nullptr, &attr, argv, environ), 0);
  ::posix_spawnattr_destroy(&attr);

  // Labels are lowercased, and the temporary folder's name may hold capitals, so the expected path
  // is folded the same way.
  std::string label = script.string();
  for (char& c : label) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool found = false;
  for (int attempt = 0; attempt < 2000 && !found; ++attempt) {
    auto hits = cl::find_processes("hermes", {});
    ASSERT_THAT(hits, IsOk());
    // The live system may run other processes that match, so one hit is searched for instead of
    // comparing the whole list.
    found = std::ranges::find(*hits, cl::ProcessHit{label, true}) != hits->end();
    if (!found) ::usleep(1000);
  }
  ::kill(-child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(found);
}

// A program replaced while it runs, as a self-update does: /proc's link then
// names the old file "{path} (deleted)", and the path holds the new program.
TEST(RunningExecutable, AProgramReplacedWhileItRunsIsNamedByItsPath) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  // The child is started through "via", but the kernel's link names the resolved file, so the
  // expected path is the one under "real".
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  const fs::path exe = dir.path() / "real/vq-replaced";
  fs::copy_file("/bin/sleep", exe);
  fs::permissions(exe, fs::perms::owner_all);
  std::string a0 = (dir.path() / "via/vq-replaced").string(), a1 = "300";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t child = 0;
  // glibc's posix_spawn returns once the child has run exec.
  ASSERT_EQ(::posix_spawn(&child, a0.c_str(), nullptr, nullptr, argv, environ), 0);
  const fs::path link = "/proc/" + std::to_string(child) + "/exe";
  EXPECT_EQ(sp::executable_behind(link), exe);

  fs::copy_file("/bin/sleep", dir.path() / "real/vq-replaced.new");
  // Renaming over the old file unlinks it while the child keeps running it. Writing into it in
  // place would be refused as busy and would not produce the "(deleted)" name.
  fs::rename(dir.path() / "real/vq-replaced.new", exe);
  // Confirms the kernel did add the suffix; otherwise the next check would prove nothing.
  ASSERT_EQ(fs::read_symlink(link), exe.string() + " (deleted)");
  EXPECT_EQ(sp::executable_behind(link), exe);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // A link that does not exist gives an empty result.
  EXPECT_FALSE(sp::executable_behind(dir.path() / "no-link"));
  EXPECT_EQ(sp::running_executable(), fs::canonical("/proc/self/exe"));
}

TEST(BinaryOnPath, SearchRules) {
  TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  for (const auto& p : {a, b, c}) fs::create_directories(p);
  std::ofstream(b / "tool.cmd") << "x";  // not executable: still found
  std::ofstream(c / "tool") << "x";
  fs::create_directories(a / "tool");  // a folder is not a hit

  const std::string path_var = a.string() + ":" + b.string() + ":" + c.string();
  EXPECT_EQ(sp::binary_on_path_in("tool", path_var), b / "tool.cmd");
  EXPECT_EQ(sp::binary_on_path_in("tool", c.string() + ":" + b.string()), c / "tool");
  EXPECT_EQ(sp::binary_on_path_in("missing", path_var), std::nullopt);
  // An unset variable and an empty one both end in no result.
  EXPECT_EQ(sp::binary_on_path_in("tool", std::nullopt), std::nullopt);
  EXPECT_EQ(sp::binary_on_path_in("tool", ""), std::nullopt);
}

TEST(HostName, TrimmedAndValidated) {
  // Blanks and the newline are trimmed at both ends; a name of blanks alone, or one that is not
  // valid UTF-8, yields nothing, while the two-byte é passes unchanged.
  EXPECT_EQ(sp::clean_host_name("  box.local \n"), std::optional<std::string>("box.local"));
  EXPECT_EQ(sp::clean_host_name(" \t "), std::nullopt);
  EXPECT_EQ(sp::clean_host_name("bad\xff"), std::nullopt);
  EXPECT_EQ(sp::clean_host_name("caf\xC3\xA9"), std::optional<std::string>("caf\xC3\xA9"));
  auto h = sp::host_name();
  // The machine may have no usable name, so an empty result is accepted, but an empty string is
  // not.
  if (h) {
    EXPECT_FALSE(h->empty());
  }
}
