// Installation and removal: the install record, the launch agents and their
// templates, `install` step by step, `uninstall` with its checked removals,
// and the texts both print. Everything runs in a temporary home with the
// system folders redirected, launchctl and the other system tools scripted.
#include <gtest/gtest.h>

// Before the bridge's own `testing` namespace is declared.
#include "cli_run_support.hpp"

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <veltranquist_bridge/auth/plugin_oauth/secret_store.hpp>
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/status.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/install/bootstrap.hpp>
#include <veltranquist_bridge/install/install.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_bridge/install/summary.hpp>
#include <veltranquist_bridge/install/uninstall.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/enrol.hpp>
#include <veltranquist_bridge/integration/uninstall.hpp>
#include <veltranquist_bridge/proxy/identity.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_bridge/sync/process_lock.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge_testing/config/store/fake_tools.hpp>
#include <veltranquist_bridge_testing/install/fake_elevation.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

#include "home_test_support.hpp"
#include "host_writer_test_support.hpp"
#include "proxy_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace inst = vb::install;
namespace sch = vb::install::schedule;
namespace el = vb::install::elevation;
namespace tools = vb::config::store::tools;
namespace fs = std::filesystem;
using inst::InstallError;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::slurp;

namespace {
// The file with its folders.
void spit(const fs::path& p, const std::string& bytes) {
  // Most files the tests place lie in folders a fresh home does not have yet.
  fs::create_directories(p.parent_path());
  vb::fsutil_test::spit(p, bytes);
}
}  // namespace
using vb::testing::HoldsError;
using vb::testing::IsOk;

namespace {

// Tests mostly need just the text of this path, since launchctl and systemctl are scripted. Those
// that have the program checked or run put a real script elsewhere.
constexpr std::string_view kBinary = "/opt/bridge/bin/veltranquist-bridge";
const std::string kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// launchctl and profiles answer like a Mac with nothing of ours installed.
tools::ToolResult mac_tools(const tools::FakeToolRunner::Call& call) {
  // Status 3 is the answer for a job that is not loaded. Registering starts with a bootout, so
  // this status has to count as nothing to unload; a later test shows that status 5 is an error.
  // The empty success below makes the profiles listing name nothing.
  if (call.program == "/bin/launchctl" && call.args.at(0) == "bootout") return tools::ToolOutput{3, "", "not loaded"};
  return tools::ToolOutput{0, "", ""};
}

// A home, a system root holding the org-plugins folder, Claude Code's policy
// folder and the managed preferences, and scripted system tools.
struct InstallHome {
  // The order of these members matters: each is built from ones above it, and they are destroyed
  // in reverse, so the environment variables are given back before the home they point into goes
  // away.
  vb::home_test::TempHome home{false};
  fs::path root = home.dir.path() / "sys";
  ScopedEnv system_root{vb::brand::get().env("SYSTEM_ROOT"), root.string()};
  ScopedEnv org{vb::brand::get().env("ORG_PLUGINS_SYSTEM"),
                (root / "Library/Application Support/Claude/org-plugins").string()};
  // These two get no value, so settings of the person running the tests cannot change the results.
  ScopedEnv egress{vb::brand::get().env("EGRESS_ALLOWED_HOSTS"), std::nullopt};
  ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
  // Shared with the platform made below. A test that sets a new responder through this pointer
  // changes what the code under test gets too.
  std::shared_ptr<tools::FakeToolRunner> runner = std::make_shared<tools::FakeToolRunner>(mac_tools);
  // Remembers the schedule and login item status. Tests create a second cache where they want the
  // answer a new process would get.
  sch::StatusCache cache;
  inst::Platform platform = make_platform();
  inst::InstallInputs inputs{std::make_shared<const vb::mcp_registry::McpRegistry>(), vb::host_writer_test::loopback(),
                             &cache};
  // The second value is the secret store. It is null here because only a purge test supplies one.
  inst::UninstallInputs uninputs{&cache, nullptr};

  inst::Platform make_platform() {
    inst::Platform p;
    p.os = sch::Os::MacOs;  // a Linux test says so
    p.tools = runner;
    // A callable, so a test can make the installed program another path by replacing it.
    p.executable = [] { return vb::fsutil::IoResult<fs::path>(fs::path(kBinary)); };
    // The user name selects the per-user folder below the managed preferences, so alice's
    // preference file ends up in alice/.
    p.prefs = {vb::SystemRoot{root}, [] { return std::optional<std::string>("alice"); }};
    // A fixed clock makes the install record repeatable: 1,800,000,000 seconds after the epoch is
    // 2027-01-15T08:00:00Z. Two installs can then be compared byte for byte.
    p.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
    return p;
  }
  // Worked out anew at each call and not stored, because tests change the environment these paths
  // come from.
  fs::path org_plugins() const { return vb::config::paths::org_plugins_effective().path; }
  fs::path meta() const { return vb::config::paths::dirs::bridge_metadata_dir().value(); }
  fs::path agents() const { return home.dir.path() / "Library/LaunchAgents"; }
  fs::path agent_file() const { return agents() / (std::string(vb::brand::get().sync_job_label) + ".plist"); }
  fs::path prefs() const { return root / "Library/Managed Preferences"; }
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    // Keeps the program and its first argument, enough to check which steps ran and in what order.
    // command_lines below gives the whole line.
    for (const auto& c : runner->calls()) out.push_back(c.program + " " + c.args.at(0));
    return out;
  }
};

// Every regular file below `dir` with its bytes.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  // A map keyed by relative path compares equal whatever order the folder walk takes, so two
  // snapshots can be checked with ==.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders themselves are not recorded; a comparison speaks about files and their bytes.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
  }
  return out;
}

// The administrator prompt of a Mac: the profile inspection writes its two
// listings (the profile mentioned before, when `installed`), preference files
// named by "rm -f" are deleted.
el::FakeElevation::Answer mac_admin(bool installed, bool removal_lands = true) {
  // Both flags are captured by value, since the answer is called long after this function
  // returned. An empty optional reports that the script succeeded.
  return [installed, removal_lands](const el::FakeElevation::Request& r) -> std::optional<el::ElevationError> {
    std::istringstream lines(r.script);
    // Counted anew for each request: the first plutil line of a script is the listing before the
    // removal, a later one the listing after it.
    int listing = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("/usr/bin/plutil -convert json -o ")) {
        // Split as a shell would, which also takes the quotes off. The words are plutil, -convert,
        // json, -o and the output file, so index 4 is where the listing goes.
        auto words = el::FakeElevation::shell_words(line).value();
        // With installed true and removal_lands false the profile shows up in both listings, which
        // is the case of a profile that would not go. With the default it is in the first only.
        const bool mention = listing == 0 ? installed : (installed && !removal_lands);
        spit(words.at(4), mention ? R"([{"ProfileIdentifier":"io.veltranquist.bridge.mdm"}])" : "[]");
        ++listing;
      } else if (line.starts_with("rm -f ")) {
        // Index 2 follows rm and -f. The file is really deleted, because the uninstall looks
        // afterwards whether it is gone.
        fs::remove(el::FakeElevation::shell_words(line).value().at(2));
      }
    }
    return std::nullopt;
  };
}

// A success becomes a text no error has, so a test that expects a failure prints a readable
// difference instead of reading an error that is not there.
std::string error_text(const auto& result) { return result ? std::string("<ok>") : result.error().message(); }

}  // namespace

TEST(InstallRecord, SentinelKeysTimeAndNullGateway) {
  vb::fsutil_test::TempDir d;
  using std::chrono::system_clock;
  const auto whole = system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // The fraction of a second is left out when zero and otherwise takes three, six or nine digits,
  // whichever is the least that loses nothing: 120 ms gives .120, 120,001 us gives .120001 and 5
  // ns gives .000000005.
  const std::pair<system_clock::duration, std::string> times[] = {
      {{}, "2027-01-15T08:00:00Z"},
      {std::chrono::milliseconds(120), "2027-01-15T08:00:00.120Z"},
      {std::chrono::microseconds(120'001), "2027-01-15T08:00:00.120001Z"},
      {std::chrono::nanoseconds(5), "2027-01-15T08:00:00.000000005Z"},
  };
  for (const auto& [extra, text] : times) EXPECT_EQ(inst::bootstrap::install_time(whole + extra), text);

  auto path =
      inst::bootstrap::write_version_sentinel(d.path(), {"/bin/b", "1.2.3", "2027-01-15T08:00:00Z", std::nullopt});
  ASSERT_THAT(path, IsOk());
  // The whole text is compared, which also fixes the order of the keys, the null for a missing
  // gateway and the lack of a final line feed.
  EXPECT_EQ(
      slurp(*path),
      "{\n  \"binary\": \"/bin/b\",\n  \"binary_version\": \"1.2.3\",\n  \"installed_at\": \"2027-01-15T08:00:00Z\",\n"
      "  \"gateway_url\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits; what remains says that only the owner can read and write
  // the record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = inst::bootstrap::read_install_record_at(*path);
  // The result has two layers: a read can fail, and a read that worked can still find no record.
  // Both have to be checked before the fields are used.
  ASSERT_THAT(back, IsOk());
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->binary, "/bin/b");
  EXPECT_FALSE((*back)->gateway_url);
}

TEST(Schedule, OsWordsLabelsAndTemplates) {
  // Upper and lower case do not matter and short forms are accepted, but blanks are not trimmed:
  // "macos " is refused below.
  for (auto word : {"MacOS", "DARWIN", "mac"}) EXPECT_EQ(sch::parse_os(word), sch::Os::MacOs) << word;
  for (auto word : {"Win", "windows"}) EXPECT_EQ(sch::parse_os(word), sch::Os::Windows) << word;
  EXPECT_EQ(sch::parse_os("Linux"), sch::Os::Linux);
  for (auto word : {"freebsd", "", "macos "}) EXPECT_FALSE(sch::parse_os(word)) << word;

  // The path holds the characters XML reserves, and they must come out escaped or launchd could
  // not read the file. The interval of 1800 seconds is the same half hour that the Windows task
  // writes as PT30M.
  EXPECT_EQ(
      sch::template_text(sch::Os::MacOs, "/Apps/B&B <1>/bridge"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "    <key>Label</key>\n    <string>io.veltranquist.bridge-sync</string>\n"
      "    <key>ProgramArguments</key>\n    <array>\n"
      "        <string>/Apps/B&amp;B &lt;1&gt;/bridge</string>\n        <string>sync</string>\n    </array>\n"
      "    <key>RunAtLoad</key>\n    <true/>\n"
      "    <key>StartInterval</key>\n    <integer>1800</integer>\n"
      "    <key>StandardOutPath</key>\n    <string>/tmp/io.veltranquist.bridge-sync.log</string>\n"
      "    <key>StandardErrorPath</key>\n    <string>/tmp/io.veltranquist.bridge-sync.err</string>\n"
      "</dict>\n</plist>\n");
  // The path itself contains {label}. It must come through as it is, so the label may not be
  // filled into text that the path brought in.
  const std::string login = sch::autostart_template(sch::Os::MacOs, "/b/{label}");
  EXPECT_NE(login.find("<string>io.veltranquist.bridge-gui</string>"), std::string::npos);
  EXPECT_NE(login.find("<string>/b/{label}</string>\n        <string>gui</string>"), std::string::npos) << login;
  EXPECT_NE(login.find("<key>ProcessType</key>\n    <string>Interactive</string>"), std::string::npos);

  const std::string task = sch::template_text(sch::Os::Windows, "C:\\b.exe");
  EXPECT_TRUE(task.starts_with("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.4\""));
  EXPECT_NE(task.find("<Interval>PT30M</Interval>"), std::string::npos);
  EXPECT_NE(task.find("<Command>C:\\b.exe</Command>\n      <Arguments>sync</Arguments>"), std::string::npos);

  const std::string units = sch::template_text(sch::Os::Linux, "/usr/bin/b");
  // Linux needs two units, but the template is one file. Each unit follows a heading line that is
  // a comment in systemd's syntax, and the hint tells the user to split them.
  EXPECT_TRUE(units.starts_with("# === veltranquist-bridge-sync.service ===\n[Unit]\n"));
  EXPECT_NE(units.find("ExecStart=/usr/bin/b sync\n"), std::string::npos);
  EXPECT_NE(units.find("\n\n# === veltranquist-bridge-sync.timer ===\n"), std::string::npos);
  EXPECT_EQ(sch::template_filename(sch::Os::Linux), "veltranquist-bridge-sync.service+timer");
  EXPECT_EQ(sch::install_hint(sch::Os::Windows),
            "Save as veltranquist-bridge-sync.xml, then: schtasks /Create /TN \"VeltranquistBridgeSync\" /XML "
            "veltranquist-bridge-sync.xml");
  EXPECT_EQ(sch::install_hint(sch::Os::Linux),
            "Split into ~/.config/systemd/user/veltranquist-bridge-sync.{service,timer}, then: systemctl --user "
            "daemon-reload && systemctl --user enable --now veltranquist-bridge-sync.timer");
}

TEST(Schedule, RegisterTwiceThenRemoveThroughLaunchctl) {
  InstallHome h;
  // Registering again has to work the same as the first time, since a user may run the install
  // repeatedly.
  for (int round = 0; round < 2; ++round) {
    auto applied = sch::apply_schedule(h.cache, *h.runner, sch::Os::MacOs, fs::path(kBinary));
    ASSERT_THAT(applied, IsOk());
    EXPECT_EQ(applied->path, h.agent_file());
    // gui/ and the user id name the login session's launchd domain, so the expected text depends
    // on who runs the test.
    EXPECT_EQ(applied->lines.at(1),
              "launchd agent: io.veltranquist.bridge-sync (loaded in gui/" + std::to_string(::getuid()) + ")");
  }
  EXPECT_EQ(slurp(h.agent_file()), sch::template_text(sch::Os::MacOs, fs::path(kBinary)));
  // Each registration unloads before it loads, even the first. launchd refuses to load a label
  // that is already loaded, so without the bootout the second round would fail on a real Mac.
  EXPECT_EQ(h.programs(), (std::vector<std::string>{"/bin/launchctl bootout", "/bin/launchctl bootstrap",
                                                    "/bin/launchctl bootout", "/bin/launchctl bootstrap"}));
  EXPECT_EQ(sch::schedule_registered(h.cache, *h.runner, sch::Os::MacOs), sch::ScheduleStatus::Installed);

  auto removed = sch::remove_schedule(h.cache, *h.runner, sch::Os::MacOs);
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(removed->outcome, sch::ScheduleRemoval::Outcome::Removed);
  EXPECT_FALSE(fs::exists(h.agent_file()));
  // Remembered so that the second removal can be shown to run no tool.
  const auto calls = h.runner->calls().size();
  auto again = sch::remove_schedule(h.cache, *h.runner, sch::Os::MacOs);
  ASSERT_THAT(again, IsOk());
  // A job that is not there is a normal outcome and not an error, which lets an uninstall be
  // repeated.
  EXPECT_EQ(again->outcome, sch::ScheduleRemoval::Outcome::NotInstalled);
  EXPECT_EQ(h.runner->calls().size(), calls);  // nothing to unload, no launchctl
  EXPECT_EQ(sch::schedule_registered(h.cache, *h.runner, sch::Os::MacOs), sch::ScheduleStatus::NotInstalled);
}

TEST(Schedule, LaunchctlFailuresAndAMissingLaunchctl) {
  InstallHome h;
  h.runner->set_responder([](const tools::FakeToolRunner::Call& c) -> tools::ToolResult {
    // Unlike status 3, this failure stops the registration. The message is given with its
    // surrounding blanks and line feed so that the expected text shows them trimmed.
    if (c.args.at(0) == "bootout") return tools::ToolOutput{5, "", "  Boot-out failed: 5: Input/output error\n"};
    return tools::ToolOutput{0, "", ""};
  });
  auto refused = sch::apply_schedule(h.cache, *h.runner, sch::Os::MacOs, fs::path(kBinary));
  EXPECT_EQ(error_text(refused),
            "registering the scheduled sync job failed: launchctl bootout gui/" + std::to_string(::getuid()) +
                "/io.veltranquist.bridge-sync exited with 5: Boot-out failed: 5: Input/output error");
  // The template for Windows can be written anywhere, but registering it needs the system itself.
  EXPECT_EQ(error_text(sch::apply_schedule(h.cache, *h.runner, sch::Os::Windows, fs::path(kBinary))),
            "--apply-schedule can only register a job for the OS it runs on");

  // This platform's runner: there is no launchd, so nothing is loaded to
  // unload, and loading fails with the tool named.
  tools::UnavailableToolRunner none;
  EXPECT_EQ(
      error_text(sch::apply_schedule(h.cache, none, sch::Os::MacOs, fs::path(kBinary))),
      "registering the scheduled sync job failed: launchctl bootstrap: /bin/launchctl is not available on this system");
  // The agent file is written before launchctl is called, so it is still there after the failed
  // load and the removal has something to take away.
  ASSERT_TRUE(fs::exists(h.agent_file()));
  // With no launchctl there is nothing to unload, so deleting the file is the whole removal and
  // counts as Removed.
  auto removed = sch::remove_schedule(h.cache, none, sch::Os::MacOs);
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(removed->outcome, sch::ScheduleRemoval::Outcome::Removed);
  EXPECT_FALSE(fs::exists(h.agent_file()));
}

namespace {

// A user manager that enables what it is asked to; `refuse` names the
// command that fails as systemctl does without a session bus.
struct RecordingSystemctl {
  // When empty, no command is refused. Otherwise it is compared with the verb, for example
  // daemon-reload or enable.
  std::optional<std::string> refuse;
  // Stands for the timer's state in the user manager, so a later is-enabled answers according to
  // what was asked before.
  bool enabled = false;
  tools::ToolResult operator()(const tools::FakeToolRunner::Call& c) {
    if (c.program != "systemctl") return tools::ToolOutput{0, "", ""};
    // The first argument is --user; the verb comes second.
    const std::string verb = c.args.at(1);
    // Checked before the state changes, so a refused enable leaves the timer disabled.
    if (refuse && verb == *refuse) return tools::ToolOutput{1, "", "Failed to connect to bus: No medium found\n"};
    if (verb == "enable") enabled = true;
    if (verb == "disable") enabled = false;
    // Answers with both the word and the exit status, as systemctl does: 0 for enabled, 1 for
    // disabled.
    if (verb == "is-enabled")
      return enabled ? tools::ToolOutput{0, "enabled\n", ""} : tools::ToolOutput{1, "disabled\n", ""};
    return tools::ToolOutput{0, "", ""};
  }
};

std::vector<std::string> command_lines(const tools::FakeToolRunner& runner) {
  // The words are joined with single blanks and no quoting. That is enough for comparing, but a
  // path with a blank would not be told apart from two arguments.
  std::vector<std::string> out;
  for (const auto& c : runner.calls()) {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    out.push_back(line);
  }
  return out;
}

// systemd's own reading of unit files, when the system has it.
void expect_systemd_accepts(const std::vector<fs::path>& units) {
  auto analyze = vb::sysproc::binary_on_path("systemd-analyze");
  if (!analyze) {
    // On a build server a missing tool is a failure, or the check could drop out without anyone
    // noticing. Elsewhere the test is marked as skipped.
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
      FAIL() << "systemd-analyze is missing";
    // This returns from the helper and not from the test that called it, so the caller's remaining
    // checks still run.
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  std::vector<std::string> args{"verify"};
  for (const auto& u : units) args.push_back(u.string());
  // Uses the system's real runner and not the scripted one, as the point is systemd's own
  // judgement.
  auto ran = tools::system_tool_runner()->run(analyze->string(), args);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->status, 0) << ran->out << ran->err;
  // Complaints can come on the error stream with a status of 0, so the stream has to be empty as
  // well.
  EXPECT_EQ(ran->err, "");
}

}  // namespace

TEST(Schedule, LinuxWritesTwoUserUnitsAndEnablesTheTimer) {
  InstallHome h;
  RecordingSystemctl manager;
  // Passed by reference, so the test can read manager.enabled afterwards. A copy would keep its
  // state to itself.
  h.runner->set_responder(std::ref(manager));
  // systemd checks that the command exists and can be run.
  const fs::path binary = h.home.dir.path() / "opt bin" / "quenvar-bridge";
  // The folder name "opt bin" holds a blank on purpose, and the file is made runnable below
  // because the real systemd check looks at it.
  spit(binary, "#!/bin/sh\n");
  fs::permissions(binary, fs::perms::owner_all);
  const fs::path units = h.home.dir.path() / "config/systemd/user";
  const fs::path service = units / "veltranquist-bridge-sync.service";
  const fs::path timer = units / "veltranquist-bridge-sync.timer";

  // With no unit files in place the answer comes without asking systemctl: the list of commands
  // below starts with daemon-reload. A separate cache then serves the registration.
  EXPECT_EQ(sch::schedule_registered(h.cache, *h.runner, sch::Os::Linux), sch::ScheduleStatus::NotInstalled);
  sch::StatusCache fresh;
  auto applied = sch::apply_schedule(fresh, *h.runner, sch::Os::Linux, binary);
  ASSERT_THAT(applied, IsOk());
  EXPECT_EQ(applied->label, "veltranquist-bridge-sync");
  // The lines tell the user both files and the state, in the order in which the steps were taken.
  EXPECT_EQ(applied->lines, (std::vector<std::string>{
                                "wrote: " + service.string(), "wrote: " + timer.string(),
                                "systemd user timer: veltranquist-bridge-sync.timer (enabled in systemctl --user)"}));
  // The template file is the two units, each after its heading.
  EXPECT_EQ(sch::template_text(sch::Os::Linux, binary),
            "# === veltranquist-bridge-sync.service ===\n" + slurp(service) +
                "\n# === veltranquist-bridge-sync.timer ===\n" + slurp(timer));
  // The reload comes first so that the manager knows the new files when it is asked to enable the
  // timer. Only the timer is enabled, and it starts the service.
  EXPECT_EQ(command_lines(*h.runner),
            (std::vector<std::string>{"systemctl --user daemon-reload",
                                      "systemctl --user enable --now veltranquist-bridge-sync.timer"}));
  // A blank in the path is quoted, or systemd would run "{home}/opt".
  EXPECT_NE(slurp(service).find("\nExecStart=\"" + binary.string() + "\" sync\n"), std::string::npos) << slurp(service);
  expect_systemd_accepts({service, timer});

  // A new process asks the user manager.
  sch::StatusCache later;
  // Neither earlier cache is used here, so the answer has to come from an is-enabled call, which
  // is the first of the last three commands checked below.
  EXPECT_EQ(sch::schedule_registered(later, *h.runner, sch::Os::Linux), sch::ScheduleStatus::Installed);

  auto removed = sch::remove_schedule(later, *h.runner, sch::Os::Linux);
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(removed->outcome, sch::ScheduleRemoval::Outcome::Removed);
  // Both files have to go. A service without its timer would still be a leftover in the user's
  // folder.
  EXPECT_FALSE(fs::exists(service));
  EXPECT_FALSE(fs::exists(timer));
  EXPECT_FALSE(manager.enabled);
  // Taken as one copy, so that the range below starts and ends in the same vector. The last three
  // entries leave out the two commands of the registration.
  const auto lines = command_lines(*h.runner);
  // The timer is disabled while its file still exists, and the reload then makes the manager
  // forget the unit.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"systemctl --user is-enabled veltranquist-bridge-sync.timer",
                                      "systemctl --user disable --now veltranquist-bridge-sync.timer",
                                      "systemctl --user daemon-reload"}));
  auto again = sch::remove_schedule(later, *h.runner, sch::Os::Linux);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->outcome, sch::ScheduleRemoval::Outcome::NotInstalled);
  EXPECT_EQ(command_lines(*h.runner).size(), lines.size());  // nothing there, no systemctl
}

TEST(Schedule, LinuxUnitsRunABinaryWhosePathHoldsShellAndSystemdCharacters) {
  InstallHome h;
  RecordingSystemctl manager;
  h.runner->set_responder(std::ref(manager));
  const fs::path service = h.home.dir.path() / "config/systemd/user/veltranquist-bridge-sync.service";
  const fs::path timer = service.parent_path() / "veltranquist-bridge-sync.timer";
  // Each case gives the folder name that holds the binary and the command line expected in the
  // service. A percent sign starts a specifier in unit files, so "100%" has to be written "100%%".
  const struct {
    std::string folder;
    std::string exec_start;  // with {dir} for the folder's parent
  } cases[] = {
      // systemd expands no "$" in the command itself, so "$$" would name another file.
      {"$tools 100%", "ExecStart=\"{dir}/$tools 100%%/quenvar-bridge\" sync\n"},
      // It refuses a quote or a backslash in the command; env's argument can hold them.
      {"Bob's \"$x\" a\\b", "ExecStart=/usr/bin/env \"{dir}/Bob's \\\"$$x\\\" a\\\\b/quenvar-bridge\" sync\n"},
  };
  // Both cases use the same home, so the second registration also has to replace the units of the
  // first.
  for (const auto& c : cases) {
    const fs::path binary = h.home.dir.path() / c.folder / "quenvar-bridge";
    // A real file that can be run is needed, since systemd's check looks for the command.
    spit(binary, "#!/bin/sh\n");
    fs::permissions(binary, fs::perms::owner_all);
    ASSERT_THAT(sch::apply_schedule(h.cache, *h.runner, sch::Os::Linux, binary), IsOk()) << c.folder;
    std::string want = c.exec_start;
    // The temporary home is known only at run time, so the five characters of {dir} are replaced
    // here.
    want.replace(want.find("{dir}"), 5, h.home.dir.path().string());
    // The leading line feed makes sure that the match begins a line and is not the tail of another
    // setting.
    EXPECT_NE(slurp(service).find("\n" + want), std::string::npos) << slurp(service);
    expect_systemd_accepts({service, timer});
  }
}

TEST(Schedule, LinuxUnitsTheUserManagerDidNotTakeAreWrittenNotActive) {
  // The start of the error text, which goes on with both file paths. The user needs them to
  // activate the units by hand.
  const std::string units_of = "scheduler units written (";
  const struct {
    const char* name;
    std::optional<std::string> refuse;  // none: no systemctl at all
    std::string reason;
  } cases[] = {
      {"no session bus", "daemon-reload",
       "systemctl --user daemon-reload exited with 1: Failed to connect to bus: No medium found"},
      {"enable refused", "enable",
       "systemctl --user enable --now veltranquist-bridge-sync.timer exited with 1: Failed to connect to bus: No "
       "medium found"},
      {"no systemd", std::nullopt, "systemctl --user daemon-reload: systemctl is not available on this system"},
  };
  // A new home per case keeps the units and the cache of one failure out of the next.
  for (const auto& c : cases) {
    InstallHome h;
    RecordingSystemctl manager{c.refuse};
    if (c.refuse) {
      h.runner->set_responder(std::ref(manager));
    } else {
      // Here the tool itself cannot be started, which gives an error instead of an exit status and
      // so another wording of the reason.
      h.runner->set_responder([](const tools::FakeToolRunner::Call& call) -> tools::ToolResult {
        return std::unexpected(tools::tool_unavailable(call.program));
      });
    }
    const fs::path units = h.home.dir.path() / "config/systemd/user";
    auto applied = sch::apply_schedule(h.cache, *h.runner, sch::Os::Linux, fs::path(kBinary));
    // This has its own error type because the work is half done: the units are on disk and only
    // the activation is missing.
    ASSERT_THAT(applied, HoldsError<InstallError::ScheduleActivation>()) << c.name;
    EXPECT_EQ(applied.error().message(),
              units_of + (units / "veltranquist-bridge-sync.service").string() + ", " +
                  (units / "veltranquist-bridge-sync.timer").string() + ") but not activated: " + c.reason +
                  "; activate them by hand or re-run --apply-schedule where systemd --user is available")
        << c.name;
    // The cache used for the failed registration must not claim that the job is installed.
    EXPECT_EQ(sch::schedule_registered(h.cache, *h.runner, sch::Os::Linux), sch::ScheduleStatus::NotInstalled)
        << c.name;
    // A new cache has to ask again, and the manager still does not have the timer, so written
    // files alone do not count as installed.
    sch::StatusCache later;
    EXPECT_EQ(sch::schedule_registered(later, *h.runner, sch::Os::Linux), sch::ScheduleStatus::NotInstalled) << c.name;
    // Looks at the files, while the status above is about the manager. Together the two tell
    // "written, not active" from "not installed".
    EXPECT_TRUE(sch::schedule_written(sch::Os::Linux)) << c.name;
    EXPECT_EQ(vb::cli::status::schedule_text(sch::ScheduleStatus::NotInstalled, true, "veltranquist-bridge-sync"),
              "written, not active (veltranquist-bridge-sync)");
    // Written units are only files: removing them needs no user manager.
    auto removed = sch::remove_schedule(later, *h.runner, sch::Os::Linux);
    ASSERT_THAT(removed, IsOk()) << c.name;
    EXPECT_EQ(removed->outcome, sch::ScheduleRemoval::Outcome::Removed) << c.name;
    EXPECT_FALSE(fs::exists(units / "veltranquist-bridge-sync.timer")) << c.name;
    // After the removal the two questions agree again: no files and no active job.
    EXPECT_FALSE(sch::schedule_written(sch::Os::Linux)) << c.name;
  }
  EXPECT_EQ(vb::cli::status::schedule_text(sch::ScheduleStatus::NotInstalled, false, "x"), "not installed");
  // Once the job is installed, the text does not mention that its files were written.
  EXPECT_EQ(vb::cli::status::schedule_text(sch::ScheduleStatus::Installed, true, "x"), "installed (x)");
}

TEST(Schedule, LinuxLoginItemIsAnAutostartEntry) {
  InstallHome h;
  const fs::path entry = h.home.dir.path() / "config/autostart/io.veltranquist.bridge-gui.desktop";
  // Asked through h.cache first, so the registration below has to replace this remembered answer.
  EXPECT_EQ(sch::autostart_status(h.cache, sch::Os::Linux), sch::ScheduleStatus::NotInstalled);
  auto applied = sch::apply_gui_autostart(h.cache, *h.runner, "/opt/My Apps/100%/bridge", sch::Os::Linux);
  ASSERT_THAT(applied, IsOk());
  EXPECT_EQ(*applied, (std::vector<std::string>{"login agent: io.veltranquist.bridge-gui (loaded in " +
                                                entry.parent_path().string() + ")"}));
  // The path has a blank, so it is quoted, and its percent sign is doubled because a single one
  // starts a field code in a desktop entry.
  EXPECT_EQ(slurp(entry),
            "[Desktop Entry]\nType=Application\nName=" + std::string(vb::brand::get().display_name) +
                "\nComment=Start " + std::string(vb::brand::get().display_name) +
                " at login\nExec=\"/opt/My Apps/100%%/bridge\" gui\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(sch::autostart_status(h.cache, sch::Os::Linux), sch::ScheduleStatus::Installed);
  sch::StatusCache later;
  // A new cache finds the entry on disk. No manager is involved, which is why the runner has no
  // calls either.
  EXPECT_EQ(sch::autostart_status(later, sch::Os::Linux), sch::ScheduleStatus::Installed);
  EXPECT_TRUE(h.runner->calls().empty());

  auto removed = sch::remove_gui_autostart(later, *h.runner, sch::Os::Linux);
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(removed->outcome, sch::ScheduleRemoval::Outcome::Removed);
  EXPECT_FALSE(fs::exists(entry));
  // The removal has to update the cache it was given, which held Installed a moment ago.
  EXPECT_EQ(sch::autostart_status(later, sch::Os::Linux), sch::ScheduleStatus::NotInstalled);
  auto again = sch::remove_gui_autostart(later, *h.runner, sch::Os::Linux);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->outcome, sch::ScheduleRemoval::Outcome::NotInstalled);
}

TEST(Install, NoFlagsRecordsFolderSentinelAndSnippetThenRunsAgainTheSame) {
  InstallHome h;
  inst::InstallOptions options;
  auto first = inst::install(options, h.inputs, h.platform);
  ASSERT_THAT(first, IsOk());
  // Even without flags the folder is created and the record written. The policy is only shown as a
  // snippet for the user to copy.
  EXPECT_TRUE(fs::is_directory(h.org_plugins()));
  EXPECT_EQ(first->org_plugins, h.org_plugins());
  EXPECT_FALSE(first->per_user);
  EXPECT_FALSE(first->schedule);
  // The policy is a variant that tells what was done about it. Without --apply or
  // --apply-mobileconfig it holds the text to be printed.
  const auto* snippet = std::get_if<inst::mdm_display::Snippet>(&first->policy);
  ASSERT_TRUE(snippet);
  EXPECT_EQ(snippet->os, sch::Os::MacOs);
  // The snippet has to name the loopback address that the inputs carry, where the local proxy
  // listens.
  EXPECT_NE(snippet->snippet.find("http://127.0.0.1:48217"), std::string::npos);
  auto record = inst::bootstrap::read_install_record_at(h.meta() / "version.json");
  ASSERT_THAT(record, IsOk());
  ASSERT_TRUE(*record);
  EXPECT_EQ((*record)->binary, kBinary);
  EXPECT_EQ((*record)->binary_version, vb::brand::get().version);
  EXPECT_EQ((*record)->installed_at, "2027-01-15T08:00:00Z");
  // A plain install starts no system tool, so it needs no administrator.
  EXPECT_TRUE(h.runner->calls().empty());

  // The snapshot covers the record too. It stays equal because the clock is fixed, and the rest
  // has to be written the same way again.
  const auto before = files_under(h.home.dir.path());
  auto second = inst::install(options, h.inputs, h.platform);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(files_under(h.home.dir.path()), before);
}

TEST(Install, FlagsAreEachAStep) {
  InstallHome h;
  inst::InstallOptions options;
  options.gateway = "https://gw.example";
  options.pubkey = kKey;
  options.apply_schedule = true;
  options.emit_schedule_template = sch::Os::Windows;  // the registration wins
  // The second round goes through the same steps over existing files and a registered job.
  for (int round = 0; round < 2; ++round) {
    auto report = inst::install(options, h.inputs, h.platform);
    ASSERT_THAT(report, IsOk());
    ASSERT_TRUE(report->schedule);
    EXPECT_TRUE(std::holds_alternative<sch::ScheduleApplied>(*report->schedule));
  }
  // The gateway goes to two places, the user's configuration and the install record.
  EXPECT_NE(slurp(h.home.config_file()).find("gateway_url = \"https://gw.example\""), std::string::npos);
  EXPECT_NE(slurp(h.meta() / "version.json").find("\"gateway_url\": \"https://gw.example\""), std::string::npos);
  EXPECT_TRUE(fs::exists(h.agent_file()));
  // A template would be written under this relative name in the current folder, so its absence
  // shows that the registration took its place.
  EXPECT_FALSE(fs::exists("veltranquist-bridge-sync.xml"));
}

TEST(Install, ConfigurationProfileWinsOverManagedPreferences) {
  struct Case {
    int open_status;
    std::string third_line;
  };
  const Case cases[] = {
      {0,
       "opened System Settings \xE2\x80\xBA Device Management \xE2\x80\x94 approve the profile within 8 minutes, then "
       "relaunch Bridge."},
      {1, "could not auto-open System Settings; double-click {path} manually."},
  };
  for (const auto& c : cases) {
    InstallHome h;
    // One status answers both calls to open. The responder refers to the loop's case, which
    // outlives the install below.
    h.runner->set_responder([&](const tools::FakeToolRunner::Call&) -> tools::ToolResult {
      return tools::ToolOutput{c.open_status, "", ""};
    });
    // Not handed to the install: while it exists it answers administrator prompts and keeps them,
    // so an empty list shows that none was made.
    el::FakeElevation admin;
    inst::InstallOptions options;
    options.apply_mobileconfig = true;
    // Both ways of applying the policy are asked for at once. The profile is the one taken, and no
    // managed preferences are written.
    options.apply = true;
    auto report = inst::install(options, h.inputs, h.platform);
    ASSERT_THAT(report, IsOk());
    EXPECT_TRUE(admin.requests().empty());  // no managed preferences
    // A profile is only prepared. Approving it is left to the user, so the report says what to do
    // next and not that the policy is active.
    const auto* prepared = std::get_if<inst::mdm_display::MobileconfigPrepared>(&report->policy);
    ASSERT_TRUE(prepared);
    const fs::path profile = h.meta() / "profiles/veltranquist-bridge.mobileconfig";
    EXPECT_TRUE(fs::exists(profile));
    std::string third = c.third_line;
    // The file's place is known only at run time. Only the second case has the mark, as its text
    // tells the user which file to open.
    if (auto at = third.find("{path}"); at != std::string::npos) third.replace(at, 6, profile.string());
    EXPECT_EQ(prepared->lines, (std::vector<std::string>{"wrote mobileconfig: " + profile.string(),
                                                         "payload identifier: io.veltranquist.bridge.mdm", third,
                                                         "For fleet deployment, distribute this file via "
                                                         "Jamf/Intune/Mosyle instead."}));
    // The settings page is opened even when opening the profile failed, so both cases expect the
    // same two calls.
    EXPECT_EQ(h.programs(), (std::vector<std::string>{
                                "/usr/bin/open " + profile.string(),
                                "/usr/bin/open x-apple.systempreferences:com.apple.Profiles-Settings.extension"}));
  }
}

TEST(Install, AFailingStepListsWhatWasDone) {
  InstallHome h;
  inst::InstallOptions options;
  options.apply = true;
  // Applying the Linux form on a Mac is refused. That happens late enough for the folder and the
  // record to be finished, and they have to be listed.
  options.print_mdm = sch::Os::Linux;
  auto report = inst::install(options, h.inputs, h.platform);
  // The outer error holds the finished steps and wraps the one that failed, so a user can see what
  // is already in place.
  ASSERT_THAT(report, HoldsError<InstallError::Partial>());
  const std::string org = h.org_plugins().string();
  const std::string sentinel = (h.meta() / "version.json").string();
  EXPECT_EQ(report.error().message(), "installation partially completed [Directory(\"" + org + "\"), Sentinel(\"" +
                                          sentinel +
                                          "\")]; apply failed: --apply on Linux must be run from a Linux binary");

  // The org-plugins folder cannot be created: nothing is done yet.
  {
    // A plain file where a parent folder should be makes the creation fail for root too, which a
    // permission would not.
    spit(h.root / "blocker", "");
    // The variable returns to its earlier value at the end of this block, so the last case uses
    // the normal folder again.
    ScopedEnv blocked(vb::brand::get().env("ORG_PLUGINS_SYSTEM"), (h.root / "blocker/org-plugins").string());
    auto bootstrap = inst::install({}, h.inputs, h.platform);
    EXPECT_EQ(error_text(bootstrap), "installation partially completed []; directory bootstrap failed: create " +
                                         (h.root / "blocker/org-plugins").string() + ": " +
                                         std::make_error_code(std::errc::not_a_directory).message());
  }

  // The install record cannot be written: the error names it.
  const auto record = h.meta() / "version.json";
  // A folder in place of the file makes writing the record fail, while the step before it still
  // works.
  fs::remove(record);
  fs::create_directories(record);
  auto unwritten = inst::install({}, h.inputs, h.platform);
  // Only the folder is listed as done this time. The end of the message is the system's own and is
  // not compared.
  EXPECT_TRUE(error_text(unwritten).starts_with("installation partially completed [Directory(\"" + org +
                                                "\")]; version sentinel write failed: write " + record.string() + ": "))
      << error_text(unwritten);
}

TEST(Install, PermissionDeniedOnTheSystemFolderTellsHowToRerun) {
  // Built by hand, because a real refusal depends on who runs the tests. The list of finished
  // steps is empty, since creating this folder comes first, and the message has to give the
  // complete command for running again as root.
  const InstallError denied =
      InstallError::Partial{{},
                            std::make_shared<const InstallError>(InstallError::SystemOrgPluginsDenied{
                                "/Library/Application Support/Claude/org-plugins", "/usr/local/bin/b",
                                vb::fsutil::IoError::from_errno(EACCES)})};
  EXPECT_EQ(
      denied.message(),
      "installation partially completed []; permission denied creating /Library/Application Support/Claude/org-plugins"
      " \xE2\x80\x94 Claude Desktop only reads org plugins from the system path. Re-run as root: `sudo "
      "/usr/local/bin/b "
      "install --apply` (or use the install script). Underlying error: " +
          vb::fsutil::IoError::from_errno(EACCES).message());
}

TEST(Install, FoldersGoBackToTheSudoUserOnce) {
  // Files can only be given to another user by root, and the scripted chown below does that for
  // real.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  InstallHome h;
  h.platform.sudo_user = "alice";
  h.platform.sudo_home = h.home.dir.path();
  // These answers stand in for id and chown. The ownership really changes, because the second
  // install has to see from the files that nothing is left to do.
  h.runner->set_responder([](const tools::FakeToolRunner::Call& c) -> tools::ToolResult {
    if (c.program == "/usr/bin/id") return tools::ToolOutput{0, "4242\n", ""};
    if (c.program == "/usr/sbin/chown") {
      // The third argument is the path. Its contents are changed first and the path itself after
      // that, and lchown changes a link and not what it points to.
      if (fs::is_directory(c.args.at(2))) {
        for (const auto& e : fs::recursive_directory_iterator(c.args.at(2))) ::lchown(e.path().c_str(), 4242, 4242);
      }
      ::lchown(c.args.at(2).c_str(), 4242, 4242);
    }
    return tools::ToolOutput{0, "", ""};
  });
  ASSERT_THAT(inst::install({}, h.inputs, h.platform), IsOk());
  // The user and the group are checked apart, because id is asked for both and the script gives
  // 4242 each time.
  for (const auto& dir : {h.org_plugins(), h.meta()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u) << dir;
    EXPECT_EQ(st.st_gid, 4242u) << dir;
  }
  // The install record, written after the folders were handed back, is theirs too.
  struct stat record {};
  ASSERT_EQ(::stat((h.meta() / "version.json").c_str(), &record), 0);
  EXPECT_EQ(record.st_uid, 4242u);
  auto chowns_of = [&](const fs::path& path) {
    int n = 0;
    // The comparison counts as 0 or 1, so n is the number of chown calls for exactly this path.
    for (const auto& c : h.runner->calls()) n += c.program == "/usr/sbin/chown" && c.args.at(2) == path.string();
    return n;
  };
  // One call per folder is enough, as it covers what lies in it.
  EXPECT_EQ(chowns_of(h.org_plugins()), 1);
  EXPECT_EQ(chowns_of(h.meta()), 1);
  ASSERT_THAT(inst::install({}, h.inputs, h.platform), IsOk());
  EXPECT_EQ(chowns_of(h.org_plugins()), 1);  // already theirs: no chown
  EXPECT_EQ(chowns_of(h.meta()), 1);

  // Root has no other user to give the files to, and an empty name counts as no user. Both are a
  // success without any tool being run.
  for (const auto* user : {"root", ""}) {
    h.platform.sudo_user = user;
    const auto calls = h.runner->calls().size();
    ASSERT_THAT(inst::hand_back_to_sudo_user(h.org_plugins(), h.platform), IsOk());
    EXPECT_EQ(h.runner->calls().size(), calls) << user;
  }
  h.platform.sudo_user = "alice";
  // Now id itself fails. The error names the command and its status, and no owner is changed on a
  // guess.
  h.runner->set_responder([](const tools::FakeToolRunner::Call&) -> tools::ToolResult {
    return tools::ToolOutput{1, "", "no such user"};
  });
  EXPECT_EQ(error_text(inst::hand_back_to_sudo_user(h.org_plugins(), h.platform)), "id -u alice exited 1");
}

TEST(Install, OnLinuxTheSystemsOwnIdAndChownHandTheFoldersBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  // The account's numbers differ from system to system, so they are read from the user database
  // and not written down.
  const passwd* user = ::getpwnam("nobody");
  ASSERT_NE(user, nullptr);
  InstallHome h;
  h.platform.os = sch::Os::Linux;
  // Replaces the scripted runner, so the system's own tools do the work. Running as root is
  // therefore a condition and not a convenience.
  h.platform.tools = tools::system_tool_runner();
  h.platform.sudo_user = "nobody";
  h.platform.sudo_home = h.home.dir.path();
  inst::InstallOptions apply;
  apply.apply = true;
  ASSERT_THAT(inst::install(apply, h.inputs, h.platform), IsOk());
  const fs::path env = vb::basedirs::bridge_config_dir().value() / "env.sh";
  // The list covers the folders as well as the files written by --apply, the environment file and
  // the profile. One left to root could not be changed by the user afterwards.
  for (const auto& path : {h.org_plugins(), h.meta(), h.meta() / "version.json", env, h.home.dir.path() / ".profile"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->pw_uid) << path;
    EXPECT_EQ(st.st_gid, user->pw_gid) << path;
  }
}

// Only a path in the sudo user's own home is theirs to have: one in root's
// home, or reached from theirs through a link, is not even looked up.
TEST(Install, OnlyWhatLiesInTheSudoUsersHomeIsHandedBack) {
  InstallHome h;
  const fs::path alice = h.home.dir.path() / "alice";
  const fs::path root_home = h.home.dir.path() / "root";
  // Both homes lie side by side in the temporary folder, so a path can lead from one to the other.
  spit(alice / ".config/quenvar/env.sh", "x");
  spit(root_home / ".profile", "x");
  // By its name this lies in alice's home, but it leads to root's. Comparing the text of the paths
  // would be fooled by it.
  fs::create_directory_symlink(root_home, alice / "escape");
  h.platform.sudo_user = "alice";
  // id answers this test's own ids, so a path it is asked about is already "theirs".
  h.runner->set_responder([](const tools::FakeToolRunner::Call& c) -> tools::ToolResult {
    // With the test's own ids the ownership already matches, so no chown is needed and the test
    // runs without root. Whether id was asked at all is what tells a path that was considered from
    // one that was turned away.
    return tools::ToolOutput{0, std::to_string(c.args.at(0) == "-u" ? ::getuid() : ::getgid()) + "\n", ""};
  });
  // The home itself counts, also when written with a slash at its end. A link or ".." that leads
  // out does not, and neither does anything when the home is unknown or is "/", which would
  // contain the whole system.
  const struct {
    fs::path path;
    std::optional<fs::path> home;
    bool handed;
  } cases[] = {
      {alice / ".config/quenvar", alice, true},  {alice, alice / "", true},
      {root_home / ".profile", alice, false},    {alice / "escape", alice, false},
      {alice / "../root", alice, false},         {alice / ".config", std::nullopt, false},
      {alice / ".config", fs::path("/"), false},
  };
  for (const auto& c : cases) {
    h.platform.sudo_home = c.home;
    const auto before = h.runner->calls().size();
    // A path that is not the user's is left alone quietly; it is no error.
    ASSERT_THAT(inst::hand_back_to_sudo_user(c.path, h.platform), IsOk()) << c.path;
    // More calls than before means that the ids were looked up.
    EXPECT_EQ(h.runner->calls().size() > before, c.handed) << c.path;
  }
  // calls() hands out a copy: one, so that both ends are of the same vector.
  const auto calls = h.runner->calls();
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const auto& c) { return c.program.ends_with("chown"); }));

  // A folder the run made itself (the system org plugins folder) goes to the
  // user wherever it lies.
  h.platform.sudo_home = alice;
  const auto before = h.runner->calls().size();
  // The last argument says that this run made the folder. It sets the test for the home aside, so
  // the same root_home is now looked up.
  ASSERT_THAT(inst::hand_back_to_sudo_user(root_home, h.platform, true), IsOk());
  EXPECT_GT(h.runner->calls().size(), before);
}

// Under sudo the system org-plugins folder goes to the user only when this run
// made it: one that was there may hold what an administrator put in it.
TEST(Install, UnderSudoASystemPluginsFolderThatWasThereStaysTheAdministrators) {
  InstallHome h;
  const fs::path alice = h.home.dir.path() / "alice";
  fs::create_directories(alice);
  h.platform.sudo_user = "alice";
  h.platform.sudo_home = alice;
  h.runner->set_responder([](const tools::FakeToolRunner::Call& c) -> tools::ToolResult {
    return tools::ToolOutput{0, std::to_string(c.args.at(0) == "-u" ? ::getuid() : ::getgid()) + "\n", ""};
  });
  // Whether the install asked the scripted runner for the user's ids; nothing is run.
  auto looked_up = [&] {
    // One copy, so that both ends of the search belong to the same vector.
    const auto calls = h.runner->calls();
    return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.program == "/usr/bin/id"; });
  };
  // The rule is about the system-wide folder, so the test stops if the environment leads to a
  // per-user one.
  ASSERT_EQ(vb::config::paths::org_plugins_effective().scope, vb::config::paths::OrgPluginsScope::System);
  // The folder exists before the install and holds something of the administrator's.
  spit(h.org_plugins() / "admins-plugin" / "plugin.json", "{}");
  ASSERT_THAT(inst::install({}, h.inputs, h.platform), IsOk());
  // The metadata folder does not cause a lookup either, because it lies outside alice's home here.
  EXPECT_FALSE(looked_up());

  // With the folder gone the install makes it itself. Nothing was looked up before this, so the
  // later true comes from this second install.
  fs::remove_all(h.org_plugins());
  ASSERT_THAT(inst::install({}, h.inputs, h.platform), IsOk());
  EXPECT_TRUE(looked_up());
}

// sudo on Debian: HOME and the base folders name root's home. With the
// environment the program takes for the user who ran sudo, install --apply
// wires that user's ~/.profile and folders, and root's home is left untouched.
TEST(Install, UnderSudoOnLinuxApplyWiresTheInvokingUsersHomeAndNotRoots) {
  InstallHome h;
  h.platform.os = sch::Os::Linux;
  const fs::path alice = h.home.dir.path() / "alice";
  const fs::path root_home = h.home.dir.path() / "root";
  fs::create_directories(alice);
  fs::create_directories(root_home);
  spit(alice / ".profile", "export EDITOR=vi\n");
  // A copy of the current environment, changed to what sudo leaves behind: the home and the base
  // folders are root's while the user's name is still known.
  vb::environment::Environment sudo_env = *vb::environment::current();
  sudo_env.home = root_home.string();
  sudo_env.xdg_config_home = (root_home / ".config").string();
  sudo_env.xdg_data_home = (root_home / ".local/share").string();
  sudo_env.xdg_state_home = (root_home / ".local/state").string();
  sudo_env.xdg_cache_home = (root_home / ".cache").string();
  // Names the user who ran sudo, with an account entry that gives the home. That entry is where
  // alice's folder comes from, as the environment itself speaks of root.
  const vb::environment::SudoInvoker who{0, "alice", "4242", root_home.string(),
                                         vb::environment::Account{"alice", 4242, 4242, alice.string()}};
  // The environment belongs to the whole process. Putting it back in a destructor also covers an
  // assertion that leaves the test early.
  struct Restore {
    std::shared_ptr<const vb::environment::Environment> before = vb::environment::current();
    ~Restore() { vb::environment::install(before); }
  } restore;
  // From here on the path functions answer for alice, so the folders asked for below are hers as
  // well.
  vb::environment::install(vb::environment::for_sudo_invoker(sudo_env, who));
  h.platform.sudo_user = "alice";
  h.platform.sudo_home = alice;
  h.runner->set_responder([](const tools::FakeToolRunner::Call& c) -> tools::ToolResult {
    // The ids are the test's own, so the files already belong to the right user and nothing has to
    // be changed.
    return tools::ToolOutput{0, std::to_string(c.args.at(0) == "-u" ? ::getuid() : ::getgid()) + "\n", ""};
  });

  inst::InstallOptions apply;
  apply.apply = true;
  ASSERT_THAT(inst::install(apply, h.inputs, h.platform), IsOk());
  // Checked as a whole: any file or folder made in root's home would show, whatever its name.
  EXPECT_TRUE(fs::is_empty(root_home)) << "root's home is not written";
  // The user's own line was there before, so this shows that the block was added to an existing
  // profile.
  EXPECT_NE(slurp(alice / ".profile").find("managed block"), std::string::npos);
  const fs::path env = vb::basedirs::bridge_config_dir().value() / "env.sh";
  // Compares the places and not the beginnings of the texts, so a folder with a similar name would
  // not pass.
  EXPECT_TRUE(vb::environment::lies_within(env.string(), alice.string())) << env;
  EXPECT_TRUE(fs::exists(env));
  EXPECT_TRUE(vb::environment::lies_within(h.meta().string(), alice.string())) << h.meta();
  // Every path asked about is alice's.
  for (const auto& c : h.runner->calls()) EXPECT_EQ(c.program, "id") << c.program;
}

TEST(Install, OnLinuxThePolicyStepIsLinuxs) {
  InstallHome h;
  h.platform.os = sch::Os::Linux;
  auto plain = inst::install({}, h.inputs, h.platform);
  ASSERT_THAT(plain, IsOk());
  // The platform decides which form is shown when no system is named.
  const auto* snippet = std::get_if<inst::mdm_display::Snippet>(&plain->policy);
  ASSERT_TRUE(snippet);
  EXPECT_EQ(snippet->os, sch::Os::Linux);
  EXPECT_TRUE(inst::summary::render_install_summary(*plain).find("--- MDM configuration (Linux) ---") !=
              std::string::npos);

  inst::InstallOptions mobileconfig;
  // Configuration profiles exist on macOS only, so the flag has to be refused and not passed over.
  mobileconfig.apply_mobileconfig = true;
  auto refused = inst::install(mobileconfig, h.inputs, h.platform);
  ASSERT_FALSE(refused);
  // The text follows a semicolon because the refusal is wrapped in the list of the steps already
  // done.
  EXPECT_NE(refused.error().message().find("; --apply-mobileconfig is only supported on macOS"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(h.runner->calls().empty()) << "nothing is opened";
}

// What a login shell that reads ~/.profile then has, with `bin` first on PATH.
std::string login_environment(const fs::path& home, const fs::path& bin) {
  // env -i starts from nothing, so the variables can only come from the profile. The single quotes
  // keep the outer shell from expanding them, which leaves that to the inner one after it has read
  // the file.
  const std::string command = "env -i HOME=" + el::shell_quote(home.string()) +
                              " PATH=" + el::shell_quote(bin.string() + ":/usr/bin:/bin") +
                              " sh -c '. \"$HOME/.profile\"; echo " + "\"$ANTHROPIC_BASE_URL $ANTHROPIC_AUTH_TOKEN\"'";
  std::string out;
  // If the shell cannot be started, the result stays empty and the caller's comparison fails.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(Install, OnLinuxApplyWritesTheEnvironmentTheProfileSourcesAndUninstallTakesItOut) {
  InstallHome h;
  h.platform.os = sch::Os::Linux;
  const fs::path home = h.home.dir.path();
  const fs::path profile = home / ".profile";
  const std::string mine = "export EDITOR=vi\n# the user's own";  // no final line feed
  // The missing line feed matters: a block simply appended would become part of the user's last
  // line, which is a comment.
  spit(profile, mine);
  const fs::path env = vb::basedirs::bridge_config_dir().value() / "env.sh";
  // The installed program, at a path a shell must be given quoted.
  const fs::path binary = home / "it's here/veltranquist-bridge";
  // This path has an apostrophe and a blank, so an unquoted or badly quoted command would break
  // the file for the shell.
  h.platform.executable = [binary] { return vb::fsutil::IoResult<fs::path>(binary); };

  inst::InstallOptions apply;
  apply.apply = true;
  auto installed = inst::install(apply, h.inputs, h.platform);
  ASSERT_THAT(installed, IsOk());
  const auto* applied = std::get_if<inst::mdm_display::Applied>(&installed->policy);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->os, sch::Os::Linux);
  const std::string origin = vb::host_writer_test::loopback().origin();
  // The token itself is not in the file. The shell runs the credential helper whenever it reads
  // the file, so a renewed token is picked up at the next login.
  EXPECT_EQ(slurp(env),
            "# Written by `veltranquist-bridge install --apply`; removed by uninstall.\n"
            "export ANTHROPIC_BASE_URL=" +
                el::shell_quote(origin) +
                "\n"
                "export ANTHROPIC_AUTH_TOKEN=$(" +
                el::shell_quote(binary.string()) + " credential-helper --host claude-code)\n");
  // The two marker lines let a later run find its own block. The test for a readable file keeps
  // the login working when env.sh is gone.
  const std::string block = "# >>> veltranquist-bridge managed block >>>\n[ -r " + el::shell_quote(env.string()) +
                            " ] && . " + el::shell_quote(env.string()) +
                            "\n# <<< veltranquist-bridge managed block <<<\n";
  // One line feed is put in to end the user's last line, and the block follows it.
  EXPECT_EQ(slurp(profile), mine + "\n" + block);
  EXPECT_EQ(applied->report.files.size(), 2u);
  const auto summary = inst::summary::render_install_summary(*installed);
  EXPECT_NE(summary.find("--- policy applied (Linux) ---\nwrote " + env.string() +
                         " (ANTHROPIC_BASE_URL, ANTHROPIC_AUTH_TOKEN)\n"),
            std::string::npos)
      << summary;
  EXPECT_TRUE(h.runner->calls().empty()) << "no administrator prompt, no system tool";

  // A login shell gets both variables, the token from the installed program's
  // credential helper, not from another copy the login's PATH finds first.
  const fs::path bin = home / "bin";
  // Two programs with the same name give different tokens. The one in bin is first on PATH, so its
  // answer would appear if the file called the program by name.
  for (const auto& [program, token] :
       {std::pair{binary, "host-token"}, std::pair{bin / "veltranquist-bridge", "other"}}) {
    // The script prints its token only when it gets exactly these arguments, so a wrong call
    // leaves the token empty.
    spit(program,
         std::string("#!/bin/sh\n[ \"$*\" = 'credential-helper --host claude-code' ] && echo ") + token + "\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  // The address and the token come back on one line, read by a real shell from the files just
  // written.
  EXPECT_EQ(login_environment(home, bin), origin + " host-token\n");

  // Applied again, and with the block moved up by the user's later lines: one block, in place.
  spit(profile, mine + "\n" + block + "alias ll='ls -l'\n");
  // The block is found by its markers and replaced where it is, so the user's later alias stays
  // after it and no second block appears.
  ASSERT_THAT(inst::install(apply, h.inputs, h.platform), IsOk());
  EXPECT_EQ(slurp(profile), mine + "\n" + block + "alias ll='ls -l'\n");

  auto removed = inst::uninstall(false, h.uninputs, h.platform);
  ASSERT_THAT(removed, IsOk());
  // The files are reported in the order in which they are handled, the environment file first.
  EXPECT_EQ(removed->environment, (std::vector<fs::path>{env, profile}));
  const auto said = inst::summary::render_uninstall_summary(*removed);
  EXPECT_NE(said.find("No managed profile io.veltranquist.bridge.mdm installed (nothing to remove)\n"
                      "Removed the managed environment of `install --apply`: " +
                      env.string() + ", " + profile.string() + "\n"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(env));
  // The user's lines stay in order. The line feed put in before the block stays too, as it now
  // parts the comment from the alias.
  EXPECT_EQ(slurp(profile), mine + "\nalias ll='ls -l'\n");

  // A ~/.profile the bridge created goes again; an env.sh the user wrote stays.
  fs::remove(profile);
  // There is no profile now, so the bridge creates one that holds nothing but its block.
  ASSERT_THAT(inst::install(apply, h.inputs, h.platform), IsOk());
  // This replaces the bridge's file with one of the user's under the same name. What is in the
  // file decides whether it may be deleted.
  spit(env, "export MINE=1\n");
  ASSERT_THAT(inst::uninstall(false, h.uninputs, h.platform), IsOk());
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_EQ(slurp(env), "export MINE=1\n");
}

TEST(Install, OnLinuxAPrivateProfileStaysPrivateThroughApplyAndUninstall) {
  InstallHome h;
  h.platform.os = sch::Os::Linux;
  const fs::path profile = h.home.dir.path() / ".profile";
  spit(profile, "export API_KEY=mine\n");
  // Replaces the permissions instead of adding to them, so the group and others lose theirs.
  fs::permissions(profile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  inst::InstallOptions apply;
  apply.apply = true;
  ASSERT_THAT(inst::install(apply, h.inputs, h.platform), IsOk());
  // First makes sure that the file was really rewritten; otherwise an unchanged mode would prove
  // nothing.
  EXPECT_NE(slurp(profile), "export API_KEY=mine\n");
  // A profile can hold secrets such as the key above. A rewrite that gave the file the usual
  // permissions would let other users read it.
  EXPECT_EQ(vb::fsutil_test::mode_of(profile), 0600u);
  ASSERT_THAT(inst::uninstall(false, h.uninputs, h.platform), IsOk());
  // With the block removed, the text is the original byte for byte, as it already ended in a line
  // feed.
  EXPECT_EQ(slurp(profile), "export API_KEY=mine\n");
  EXPECT_EQ(vb::fsutil_test::mode_of(profile), 0600u);
}

TEST(Install, ApplyOfAnotherSystemsFormIsRefused) {
  struct Case {
    sch::Os running;
    sch::Os named;
    std::string text;
  };
  // Each pair has a running system that differs from the one named. The refusal names the system
  // the program would have to run on.
  for (const auto& c : {Case{sch::Os::Linux, sch::Os::MacOs, "--apply on macOS must be run from a macOS binary"},
                        Case{sch::Os::Linux, sch::Os::Windows, "--apply on Windows must be run from a Windows binary"},
                        Case{sch::Os::MacOs, sch::Os::Linux, "--apply on Linux must be run from a Linux binary"}}) {
    InstallHome h;
    h.platform.os = c.running;
    inst::InstallOptions apply;
    apply.apply = true;
    apply.print_mdm = c.named;
    auto refused = inst::install(apply, h.inputs, h.platform);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().ends_with("; apply failed: " + c.text)) << refused.error().message();
    // The refusal comes before the profile is touched.
    EXPECT_FALSE(fs::exists(h.home.dir.path() / ".profile"));
  }
}

TEST(Install, OwnershipWalkStopsAfterEnoughMatchingEntries) {
  vb::fsutil_test::TempDir d;
  // Many files in one folder plus a subfolder: the files belong to the user running the test, so
  // the answer has to be true however far the walk goes.
  for (int i = 0; i < 4100; ++i) spit(d.path() / ("f" + std::to_string(i)), "");
  fs::create_directory(d.path() / "zz-sub");
  spit(d.path() / "zz-sub" / "x", "");
  auto all = inst::tree_owned_by(d.path(), ::getuid(), ::getgid());
  ASSERT_THAT(all, IsOk());
  EXPECT_TRUE(*all);
  // No entry has this user id, so the first one already settles the answer.
  auto other = inst::tree_owned_by(d.path(), ::getuid() + 1, ::getgid());
  ASSERT_THAT(other, IsOk());
  EXPECT_FALSE(*other);
}

TEST(InstallAndUninstall, LeaveOnlyWhatTheUserHad) {
  InstallHome h;
  // What the user had: Claude Code settings of their own, a plugin folder
  // they put into org-plugins, another launch agent.
  const fs::path claude_settings = h.home.dir.path() / ".claude/settings.json";
  spit(claude_settings, "{\n  \"theme\": \"dark\"\n}\n");
  spit(h.org_plugins() / "mine" / "plugin.json", "{}");
  spit(h.agents() / "com.example.other.plist", "<plist/>");
  // Taken after the user's files are in place and before the install, so it is the state to come
  // back to.
  const auto before = files_under(h.home.dir.path());

  // No profile is listed as installed. The preference files are deleted for real when the script
  // asks for it.
  el::FakeElevation admin(mac_admin(false), true);
  inst::InstallOptions options;
  options.apply = true;
  options.apply_schedule = true;
  options.pubkey = kKey;
  options.gateway = "https://gw.example";
  auto installed = inst::install(options, h.inputs, h.platform);
  ASSERT_THAT(installed, IsOk());
  // The preferences go to the folder of the platform's user name, alice. The file is checked here
  // because its removal is part of what follows.
  EXPECT_TRUE(fs::exists(h.prefs() / "alice/com.anthropic.claudefordesktop.plist"));
  // What a sync then adds: Claude Code's gateway keys, an org plugin.
  ASSERT_THAT(vb::integration::claude_code_cli::enrol::merge_gateway_keys("http://127.0.0.1:48217"), IsOk());
  spit(h.org_plugins() / "org-a" / "plugin.json", "{}");
  // The sync's record is what later marks org-a as the bridge's own. The user's folder "mine" does
  // not appear in it and so has to stay.
  spit(h.meta() / "last-sync.json", R"({"present_plugins":["org-a"]})");
  // Guards the comparison below: if nothing had changed up to here, an equal state after the
  // uninstall would say nothing.
  ASSERT_NE(files_under(h.home.dir.path()), before);

  auto removed = inst::uninstall(false, h.uninputs, h.platform);
  ASSERT_THAT(removed, IsOk());
  auto after = files_under(h.home.dir.path());
  // The configuration (and its edit lock) stays without a purge.
  std::erase_if(after,
                [](const auto& f) { return f.first.starts_with("config/veltranquist/veltranquist-bridge.toml"); });
  // Equal in both directions: nothing of the bridge is left, and nothing the user had is gone or
  // changed.
  EXPECT_EQ(after, before);
  // Reported so that the user knows the folder was seen and left on purpose.
  EXPECT_EQ(removed->kept_org_plugins, std::vector<std::string>{"mine"});
  EXPECT_EQ(removed->profile.outcome, inst::ProfileRemoval::Outcome::Removed);
  EXPECT_EQ(removed->schedule->outcome, sch::ScheduleRemoval::Outcome::Removed);
  // The last prompt shown is the one about the preference files, so the user is told what the
  // permission is for.
  EXPECT_EQ(admin.requests().back().prompt, inst::kPrefsPrompt);

  // A second run right after: nothing left, no prompt.
  const auto prompts = admin.requests().size();
  auto again = inst::uninstall(false, h.uninputs, h.platform);
  ASSERT_THAT(again, IsOk());
  // With nothing left there is no reason to ask for a password, so the number of prompts does not
  // grow.
  EXPECT_EQ(admin.requests().size(), prompts);
  EXPECT_EQ(again->absent_metadata, h.meta());
  EXPECT_EQ(again->schedule->outcome, sch::ScheduleRemoval::Outcome::NotInstalled);
  EXPECT_EQ(again->profile.outcome, inst::ProfileRemoval::Outcome::NotInstalled);
  // The full text of a run that found nothing. It ends with how to clear the credentials as well,
  // since a plain uninstall keeps them.
  EXPECT_EQ(vb::install::summary::render_uninstall_summary(*again),
            "No metadata dir at " + h.meta().string() +
                " (already clean)\n"
                "No managed profile io.veltranquist.bridge.mdm installed (nothing to remove)\n"
                "Credentials left intact. Use `veltranquist-bridge uninstall --purge` to also clear them.\n"
                "No scheduled sync job io.veltranquist.bridge-sync registered (nothing to remove)\n");
}

TEST(Uninstall, APurgeLeavesOnlyTheConfiguration) {
  InstallHome h;
  // The one file that has to survive; the check at the end looks for it.
  h.home.write_config("gateway_url = \"https://gw.example\"\n");
  const auto id = vb::proxy::identity::install_id_path().value();
  const auto key = vb::proxy::secret::secret_path().value();
  spit(id, "install-1");
  spit(key, "secret");
  auto secrets = vb::auth::plugin_oauth::secret_store::default_store();
  // The fixture's inputs have no secret store, but a purge needs one to clear, so this test passes
  // its own.
  inst::UninstallInputs purging{&h.cache, secrets.get()};
  auto removed = inst::uninstall(true, purging, h.platform);
  ASSERT_THAT(removed, IsOk());
  EXPECT_FALSE(fs::exists(id));
  EXPECT_FALSE(fs::exists(key));
  // The gateway and other settings are the user's, and a later install can go on with them.
  EXPECT_TRUE(fs::exists(h.home.config_file()));
}

TEST(Uninstall, TheLoginItemGoesWithTheSyncJobAndTheUsersOwnStay) {
  InstallHome h;
  h.platform.os = sch::Os::Linux;
  const fs::path autostart = h.home.dir.path() / "config/autostart";
  const fs::path entry = autostart / "io.veltranquist.bridge-gui.desktop";
  // Another program's entry in the same folder shows that files are removed by name and that the
  // folder is not emptied.
  spit(autostart / "org.example.mine.desktop", "[Desktop Entry]\nType=Application\nExec=mine\n");
  ASSERT_THAT(sch::apply_gui_autostart(h.cache, *h.runner, "/opt/bridge", sch::Os::Linux), IsOk());
  ASSERT_TRUE(fs::exists(entry));

  ASSERT_THAT(inst::uninstall(false, h.uninputs, h.platform), IsOk());
  // Nothing may start a removed bridge at the next login.
  EXPECT_FALSE(fs::exists(entry));
  // Asked through the cache that the uninstall was given. An entry remembered as Installed would
  // still show here.
  EXPECT_EQ(sch::autostart_status(h.cache, sch::Os::Linux), sch::ScheduleStatus::NotInstalled);
  EXPECT_EQ(slurp(autostart / "org.example.mine.desktop"), "[Desktop Entry]\nType=Application\nExec=mine\n");
}

TEST(Uninstall, TheStagingAndUpdateFoldersGo) {
  InstallHome h;
  const fs::path staging = vb::config::paths::dirs::bridge_staging_dir().value();
  // Both folders are the bridge's own working space, so they go whatever they hold, and without a
  // purge.
  const fs::path updates = vb::config::paths::dirs::bridge_update_dir().value();
  spit(staging / "plugin.zip", "half a plugin");
  // A downloaded build and what unpacking it left.
  spit(updates / "update-99.0.0-linux", "a build");
  spit(updates / "update-99.0.unpack" / "New.app" / "x", "");
  ASSERT_THAT(inst::uninstall(false, h.uninputs, h.platform), IsOk());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(updates));
}

TEST(Uninstall, OrgPluginsSweepTakesOnlyTheLastSyncsFolders) {
  InstallHome h;
  // The record below lists org-a, org-b and .hidden. Only org-a is a folder with a visible name,
  // so it alone is removed; theirs is a folder the record does not know.
  for (auto name : {"org-a", "theirs", ".hidden"}) fs::create_directories(h.org_plugins() / name);
  spit(h.org_plugins() / "org-b", "a plain file named like a plugin");
  spit(h.meta() / "last-sync.json", R"({"present_plugins":["org-a","org-b",".hidden"]})");
  auto report = inst::uninstall(false, h.uninputs, h.platform);
  ASSERT_THAT(report, IsOk());
  EXPECT_FALSE(fs::exists(h.org_plugins() / "org-a"));
  // A sync puts plugins in folders, so a plain file with a listed name is not taken for one.
  EXPECT_TRUE(fs::exists(h.org_plugins() / "org-b"));
  EXPECT_TRUE(fs::exists(h.org_plugins() / ".hidden"));
  // Folders that were left are reported, but the plain file and the hidden folder are not.
  EXPECT_EQ(report->kept_org_plugins, std::vector<std::string>{"theirs"});
  EXPECT_EQ(report->removed_metadata, h.meta());

  // The first uninstall deleted the record with the metadata folder. From here on nothing says
  // that a folder came from a sync, so org-c is kept and the report lists both by name.
  fs::create_directories(h.org_plugins() / "org-c");
  auto no_record = inst::uninstall(false, h.uninputs, h.platform);
  ASSERT_THAT(no_record, IsOk());
  EXPECT_EQ(no_record->kept_org_plugins, (std::vector<std::string>{"org-c", "theirs"}));
}

TEST(Uninstall, OrgPluginsSweepTakesTheStampedFoldersAfterASignOut) {
  InstallHome h;
  // A sign-out deleted the last-sync record; the install stamp of the plugin
  // the sync promoted is still in the metadata folder.
  for (auto name : {"org-a", "theirs"}) fs::create_directories(h.org_plugins() / name);
  // The name of the stamp file gives the name of the plugin folder, so org-a is still known as the
  // bridge's.
  spit(h.meta() / "plugin-stamps" / "org-a.json", R"({"sha256":"","root":""})");
  auto report = inst::uninstall(false, h.uninputs, h.platform);
  ASSERT_THAT(report, IsOk());
  EXPECT_FALSE(fs::exists(h.org_plugins() / "org-a"));
  EXPECT_TRUE(fs::exists(h.org_plugins() / "theirs"));
  EXPECT_EQ(report->kept_org_plugins, std::vector<std::string>{"theirs"});
}

TEST(Uninstall, ManagedProfileFailures) {
  // A case arranges the home, decides how the administrator prompt is answered, and gives the
  // expected message. Where the message holds a temporary path it is left empty and put together
  // in the loop.
  struct Case {
    const char* name;
    std::function<void(InstallHome&)> arrange;
    el::FakeElevation::Answer answer;
    std::string expected;
  };
  // A preference file on disk gives the uninstall something to remove, and so a reason to prompt.
  auto with_prefs = [](InstallHome& h) { spit(h.prefs() / "com.anthropic.claudefordesktop.plist", "<plist/>"); };
  const Case cases[] = {
      {"a user name that leaves the folder",
       [](InstallHome& h) { h.platform.prefs.user_name = [] { return std::optional<std::string>("../x"); }; }, nullptr,
       "managed profile removal failed: USER cannot identify a managed-preferences directory: \"../x\""},
      {"the profile prompt declined", with_prefs,
       [](const el::FakeElevation::Request&) -> std::optional<el::ElevationError> {
         return el::ElevationError::UserCancelled{};
       },
       "managed profile removal failed: user cancelled the administrator authorization prompt"},
      {"the profile still listed",
       [](InstallHome& h) {
         h.runner->set_responder([](const tools::FakeToolRunner::Call& c) -> tools::ToolResult {
           return tools::ToolOutput{0, c.program == "/usr/bin/profiles" ? "io.veltranquist.bridge.mdm" : "", ""};
         });
       },
       mac_admin(true, false),
       "managed profile removal failed: configuration profile remains after policy removal: io.veltranquist.bridge.mdm "
       "is still installed; remove it through System Settings or MDM"},
      {"a preference file that stays", with_prefs,
       [](const el::FakeElevation::Request& r) -> std::optional<el::ElevationError> {
         // Two scripts are told apart by their contents. The inspection, which calls plutil, is
         // answered as usual; the deletion reports success without doing anything. The uninstall
         // has to check the file itself and not believe the status.
         if (r.script.find("plutil") != std::string::npos) return mac_admin(false)(r);
         return std::nullopt;  // reports success, removes nothing
       },
       ""},
  };
  for (const auto& c : cases) {
    InstallHome h;
    c.arrange(h);
    const auto helper = vb::install::mdm::claude_code_settings::helper_script_path().value();
    spit(helper, "#!/bin/sh\n");
    el::FakeElevation admin(c.answer, false);
    auto report = inst::uninstall(false, h.uninputs, h.platform);
    ASSERT_THAT(report, HoldsError<InstallError::ManagedProfileRemove>()) << c.name;
    std::string expected = c.expected;
    // An empty text marks the case whose message ends in the path of the file that stayed.
    if (expected.empty()) {
      expected = "managed profile removal failed: managed preferences plist remains after policy removal: " +
                 (h.prefs() / "com.anthropic.claudefordesktop.plist").string();
    }
    EXPECT_EQ(report.error().message(), expected) << c.name;
    // A failing administrator step must not keep the user's own Claude Code files from being
    // cleaned up.
    EXPECT_FALSE(fs::exists(helper)) << c.name;  // the Claude Code files went first
  }
}

TEST(Summaries, InstallTexts) {
  // Filled in by hand, since rendering only turns the report into text. The metadata folder is not
  // part of the report and comes from the real path below.
  inst::InstallReport report{"/orgp", false, "/bin/b", std::nullopt,
                             inst::mdm_display::Snippet{sch::Os::MacOs, "line one\nline two"}};
  const auto meta = vb::config::paths::dirs::bridge_metadata_dir();
  ASSERT_TRUE(meta);
  // Compared in full, so a changed blank or line is noticed.
  EXPECT_EQ(inst::summary::render_install_summary(report),
            "Installed veltranquist-bridge integration\n"
            "  org-plugins: /orgp (system-wide)\n"
            "  metadata:    " +
                meta->string() +
                "\n"
                "    user.json:    " +
                (*meta / "user.json").string() +
                "\n"
                "  managed plugins: /orgp/<plugin-id>/\n"
                "  binary:      /bin/b\n"
                "  Run `veltranquist-bridge sync` to populate user identity, skills, agents, and MCP servers.\n"
                "\n"
                "--- MDM configuration (macOS) ---\n"
                "line one\nline two\n"
                "Tip: rerun with --apply to write these keys directly.\n");

  // Only a template was written here, so the section also has to give the hint and the flag that
  // registers the job directly.
  report.schedule = sch::ScheduleEmit{sch::Os::Linux, "/here/u.service+timer", sch::install_hint(sch::Os::Linux)};
  const std::string text = inst::summary::render_install_summary(report);
  EXPECT_TRUE(text.ends_with("\n\n--- Schedule template (Linux) ---\nwrote: /here/u.service+timer\n" +
                             sch::install_hint(sch::Os::Linux) +
                             "\nTip: rerun with --apply-schedule to register it directly.\n"))
      << text;
}

TEST(Summaries, UninstallTexts) {
  inst::UninstallReport report;
  report.removed_metadata = "/m";
  report.purged = "/c/pat";
  report.profile = {inst::ProfileRemoval::Outcome::Removed, "io.veltranquist.bridge.mdm"};
  report.schedule = sch::ScheduleRemoval{sch::ScheduleRemoval::Outcome::Removed, "lbl"};
  report.warnings = {"one", "two"};
  // This list is there for the program; the summary leaves it out, as the expected text shows.
  report.kept_org_plugins = {"not printed"};
  EXPECT_EQ(inst::summary::render_uninstall_summary(report),
            "Removed /m\nRemoved managed profile io.veltranquist.bridge.mdm\nPurged credentials: /c/pat\n"
            "Removed scheduled sync job lbl\nWarning: one\nWarning: two\n");
  // An empty label leaves the schedule line out altogether. With a label, the same outcome prints
  // that nothing was registered.
  report.schedule = sch::ScheduleRemoval{sch::ScheduleRemoval::Outcome::NotInstalled, ""};
  report.warnings.clear();
  EXPECT_EQ(inst::summary::render_uninstall_summary(report),
            "Removed /m\nRemoved managed profile io.veltranquist.bridge.mdm\nPurged credentials: /c/pat\n");
}

TEST(Summaries, ErrorTexts) {
  // The reason is passed on as it is, between the list of files and the advice.
  EXPECT_EQ(InstallError(InstallError::ScheduleActivation{{"/a.service", "/a.timer"}, "no bus"}).message(),
            "scheduler units written (/a.service, /a.timer) but not activated: no bus; activate them by hand or re-run "
            "--apply-schedule where systemd --user is available");
  EXPECT_EQ(InstallError(InstallError::ScheduleRemove{sch::ScheduleRemovalError::NoHome{}}).message(),
            "removing the scheduled sync job failed: cannot resolve the user's home directory");
  EXPECT_EQ(InstallError(InstallError::MobileconfigUnsupported{}).message(),
            "--apply-mobileconfig is only supported on macOS");
  // One step without data and one with nested data, which is how they appear between the brackets
  // of a partial installation's message.
  const std::vector<inst::InstallStep> steps{inst::step::GatewayConfigured{},
                                             inst::step::Schedule{sch::ScheduleEmit{sch::Os::Linux, "/u", "hint"}}};
  EXPECT_EQ(inst::debug(steps),
            "[GatewayConfigured, Schedule { outcome: Template(ScheduleEmit { os: Linux, path: \"/u\", install_hint: "
            "\"hint\" }) }]");
}

// systemctl as a user manager answers it, recording every call; with
// `refuse` every change fails the way it does without a session bus.
struct SystemctlOnPath {
  fs::path bin;
  // One line per call with its arguments. The calls come from separate processes, so a file is
  // what they can share.
  fs::path calls;
  // Lasts as long as this object, so PATH returns to its old value at the end of the loop round.
  ScopedEnv path;
  // The script's folder goes in front of the existing PATH. The rest has to stay, because the
  // script itself uses touch and rm.
  SystemctlOnPath(const fs::path& dir, bool refuse)
      : bin(dir / "bin"),
        calls(dir / "systemctl.calls"),
        path("PATH",
             (dir / "bin").string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {
    // This file's existence is the timer's state. Each call is a new shell that remembers nothing,
    // so the state has to be on disk.
    const fs::path state = dir / "timer.enabled";
    // The call is written down before anything can fail, so refused calls are recorded as well.
    std::string script = "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n";
    // The question about the state is answered before the refusal below, so with refuse it still
    // says disabled in the normal way.
    script += "if [ \"$2\" = is-enabled ]; then\n  if [ -f '" + state.string() +
              "' ]; then echo enabled; exit 0; fi\n  echo disabled; exit 1\nfi\n";
    if (refuse) script += "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n";
    script += "case \"$2\" in enable) touch '" + state.string() + "' ;; disable) rm -f '" + state.string() +
              "' ;; esac\nexit 0\n";
    spit(bin / "systemctl", script);
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
  }
  // No file means that systemctl was not called, which is not an error here.
  std::string recorded() const { return fs::exists(calls) ? slurp(calls) : ""; }
};

TEST(InstallCommands, OnLinuxTheScheduleIsTheUserManagersAndStatusSaysWhatItDid) {
  const std::string unit = std::string(vb::brand::get().sync_job_name);
  // The same sequence of install, status and uninstall runs once with a working user manager and
  // once without.
  for (const bool refuse : {false, true}) {
    InstallHome h;
    // If the tests themselves are started through sudo, the install must not take itself to be
    // working for that user.
    ScopedEnv sudo{"SUDO_USER", std::nullopt};
    SystemctlOnPath systemctl(h.home.dir.path(), refuse);
    const fs::path units = h.home.dir.path() / "config/systemd/user";
    // Goes through the whole command line and the real tool runner, which is why systemctl has to
    // be found on PATH and cannot be scripted in the fixture.
    auto installed = vb::cli_test::run({"install", "--apply-schedule"});
    // The units are there in both rounds, since they are written before the user manager is asked.
    EXPECT_TRUE(fs::exists(units / (unit + ".service"))) << refuse;
    EXPECT_TRUE(fs::exists(units / (unit + ".timer"))) << refuse;
    if (!refuse) {
      EXPECT_EQ(installed.status, 0) << installed.err;
      EXPECT_NE(installed.out.find("--- sync schedule registered (Linux) ---\nwrote: " +
                                   (units / (unit + ".service")).string()),
                std::string::npos)
          << installed.out;
      // Exactly these two calls and no others, in this order.
      EXPECT_EQ(systemctl.recorded(), "--user daemon-reload\n--user enable --now " + unit + ".timer\n");
    } else {
      // Units that are not active count as a failure for a script that checks the exit status,
      // although the files were written.
      EXPECT_NE(installed.status, 0);
      EXPECT_NE(installed.err.find("but not activated: systemctl --user daemon-reload exited with 1: Failed to "
                                   "connect to bus: No medium found"),
                std::string::npos)
          << installed.err;
    }
    // A new command with no memory of the install, so the text comes from the files and from what
    // the manager answers.
    auto status = vb::cli_test::run({"status"});
    EXPECT_NE(status.out.find(refuse ? "sync schedule: written, not active (" + unit + ")\n"
                                     : "sync schedule: installed (" + unit + ")\n"),
              std::string::npos)
        << status.out;

    auto removed = vb::cli_test::run({"uninstall"});
    // Succeeds in both rounds: without a session bus the units are only files and can be deleted.
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_NE(removed.out.find("Removed scheduled sync job " + unit + "\n"), std::string::npos) << removed.out;
    EXPECT_FALSE(fs::exists(units / (unit + ".service")));
    EXPECT_FALSE(fs::exists(units / (unit + ".timer")));
    if (!refuse) {
      EXPECT_NE(systemctl.recorded().find("--user disable --now " + unit + ".timer\n"), std::string::npos);
    }
  }
}

TEST(InstallCommands, InstallThenUninstallFromTheCommandLine) {
  InstallHome h;
  // The template goes to the current folder, which belongs to the whole process. The test moves
  // into its own home and goes back before the first expectation.
  const fs::path here = fs::current_path();
  fs::create_directories(h.home.dir.path() / "work");
  fs::current_path(h.home.dir.path() / "work");
  auto installed = vb::cli_test::run({"install", "--emit-schedule-template", "Linux"});
  auto removed = vb::cli_test::run({"uninstall"});
  // Noted right after the uninstall, because the later install creates the folder again.
  const bool meta_left = fs::exists(h.meta());
  auto unknown = vb::cli_test::run({"uninstall", "--host", "nope"});
  auto hermes = vb::cli_test::run({"uninstall", "--host", "hermes"});
  auto applied = vb::cli_test::run({"install", "--apply"});
  fs::current_path(here);

  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_TRUE(installed.out.starts_with("Installed veltranquist-bridge integration\n")) << installed.out;
  EXPECT_NE(installed.out.find("--- Schedule template (Linux) ---\nwrote: " +
                               (h.home.dir.path() / "work/veltranquist-bridge-sync.service+timer").string()),
            std::string::npos)
      << installed.out;
  EXPECT_TRUE(fs::exists(h.home.dir.path() / "work/veltranquist-bridge-sync.service+timer"));

  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(removed.out.starts_with("Removed " + h.meta().string() + "\n")) << removed.out;
  EXPECT_FALSE(meta_left);
  // Claude Desktop has no Linux release: nothing of it to remove, nothing to say.
  EXPECT_EQ(removed.out.find("claude-desktop"), std::string::npos) << removed.out;
  EXPECT_EQ(removed.out.find("System Settings"), std::string::npos) << removed.out;

  // A usage error has its own status, and the message lists the known ids so that a typing mistake
  // can be corrected.
  EXPECT_EQ(unknown.status, 64);
  EXPECT_NE(unknown.err.find("--host nope: unknown host id; known ids: "), std::string::npos) << unknown.err;
  // The host is known but was not set up. Removing it is still a success.
  EXPECT_EQ(hermes.status, 0) << hermes.err;
  EXPECT_TRUE(hermes.out.starts_with("host enrolment:\n")) << hermes.out;

  // Linux's --apply writes the environment, which needs no Desktop model catalogue, so no sign-in first.
  EXPECT_EQ(applied.status, 0) << applied.err;
  // Checked without any gateway or sign-in having been set up in this home.
  EXPECT_NE(applied.out.find("--- policy applied (Linux) ---\nwrote "), std::string::npos) << applied.out;
  EXPECT_TRUE(fs::exists(vb::basedirs::bridge_config_dir().value() / "env.sh"));
}

TEST(InstallCommands, UninstallWithAnEmptyHostListRemovesNothing) {
  InstallHome h;
  ASSERT_EQ(vb::cli_test::run({"install"}).status, 0);
  ASSERT_TRUE(fs::is_directory(h.meta()));
  // After splitting at the commas and trimming, none of these values holds an id. Taking that as
  // "no --host given" would uninstall everything, so it has to be refused.
  for (const std::string value : {"", " , ", ","}) {
    SCOPED_TRACE("--host '" + value + "'");
    auto removed = vb::cli_test::run({"uninstall", "--host", value});
    EXPECT_EQ(removed.status, 64);
    EXPECT_EQ(removed.out, "");
    EXPECT_NE(removed.err.find("--host names no host id"), std::string::npos) << removed.err;
    // The folder made by the install is still there, which shows that the refusal came before any
    // removal.
    EXPECT_TRUE(fs::is_directory(h.meta()));
  }
}

TEST(InstallCommands, ASecondUninstallFindsTheMetadataGoneWhenClaudeCodeIsThere) {
  InstallHome h;
  // Claude Code in use: its clear step takes the bridge's tool permissions out.
  spit(h.home.dir.path() / ".claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  // The install creates the metadata folder that the first uninstall then has to report as
  // removed.
  ASSERT_EQ(vb::cli_test::run({"install"}).status, 0);
  auto removed = vb::cli_test::run({"uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(removed.out.starts_with("Removed " + h.meta().string() + "\n")) << removed.out;
  EXPECT_FALSE(fs::exists(h.meta()));
  auto again = vb::cli_test::run({"uninstall"});
  EXPECT_EQ(again.status, 0) << again.err;
  // If the step that clears Claude Code made the metadata folder again, for a lock or a record,
  // this second run would say "Removed" instead.
  EXPECT_TRUE(again.out.starts_with("No metadata dir at " + h.meta().string() + " (already clean)\n")) << again.out;
}

TEST(UninstallHosts, ASyncRunUnderWayIsWaitedForBeforeAnythingIsRemoved) {
  InstallHome h;
  ASSERT_EQ(vb::cli_test::run({"install"}).status, 0);
  ASSERT_TRUE(fs::is_directory(h.meta()));
  auto context = vb::BridgeContext::start(vb::ProxyMode::Attach);
  ASSERT_TRUE(context);
  // A second open of the lock file holds it as a run in another process does.
  auto opened = vb::sync::process_lock::open_and_lock(h.meta() / "sync.lock");
  ASSERT_TRUE(opened) << opened.error().message();
  // Held in an optional so that the lock can be released at a chosen moment by reset and not only
  // at the end of the test.
  std::optional<vb::sync::process_lock::ProcessLock> run(std::move(*opened));
  std::atomic<bool> done{false};
  // The uninstall has to block while the lock is held, so it needs its own thread; in this one it
  // would wait for a lock that nobody releases.
  std::thread removal([&] {
    auto report = vb::integration::uninstall::uninstall(false, **context, h.platform);
    EXPECT_TRUE(report) << report.error().message();
    done = true;
  });
  // Gives the uninstall time to go wrong. On a slow machine it may not have got far yet, which can
  // hide a mistake but does not make a correct run fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(fs::is_directory(h.meta()));
  // Released before the join. The other way round both threads would wait for ever.
  run.reset();
  removal.join();
  EXPECT_TRUE(done.load());
  // Looked at after the join, so the waiting uninstall has done its work by then and not given up.
  EXPECT_FALSE(fs::exists(h.meta()));
}

TEST(UninstallHosts, AHostThatCannotBeClearedIsAWarning) {
  InstallHome h;
  // Starting the context comes first; the settings are broken only after the hosts were cleared
  // once without a failure.
  auto context = vb::BridgeContext::start(vb::ProxyMode::Attach);
  ASSERT_TRUE(context);
  // Profiles handed to the system are left to the user with the way to
  // remove them; nothing else is to be said of a clean home.
  for (const auto& w : vb::integration::uninstall::clear_hosts(**context))
    EXPECT_NE(w.find(": Remove the "), std::string::npos) << w;
  // Not valid JSON, so the bridge cannot tell which parts of the file are its own.
  spit(h.home.dir.path() / ".claude/settings.json", "{ not json");
  // The problem comes back as a text in the list and not as an error, so one host does not stop
  // the clearing of the others.
  const auto warnings = vb::integration::uninstall::clear_hosts(**context);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.starts_with("claude-code: profile removal failed: ");
  })) << ::testing::PrintToString(warnings);
  // The unreadable file stays byte for byte. Writing a new one would lose what the user had in it.
  EXPECT_EQ(slurp(h.home.dir.path() / ".claude/settings.json"), "{ not json");
}

namespace {

TEST(InstallCommands, HostsAreEnrolledFromTheLastSyncWhenTheRegistryCannotBeRefreshed) {
  InstallHome h;
  h.home.write_config("gateway_url = \"http://127.0.0.1:9\"\n");  // nothing answers there
  auto o = vb::cli_test::run({"install", "--host", "hermes"});
  bool warned = false;
  // Only the start and the end are compared, because the reason in the brackets depends on the
  // system.
  for (const auto& d : o.diags) {
    warned |= d.starts_with("managed MCP servers not refreshed from the gateway (") &&
              d.ends_with("); the profiles are written from the last sync's server list");
  }
  EXPECT_TRUE(warned) << testing::PrintToString(o.diags);
  // The install goes on after the warning and still writes the hosts from the server list it
  // already has.
  EXPECT_NE(o.out.find("host enrolment:\n"), std::string::npos) << o.out;
}

}  // namespace

namespace {

TEST(UninstallHosts, ADevicePurgeRemovesTheProxyStateAndSaysWhatItLeft) {
  InstallHome h;
  auto context = vb::BridgeContext::start(vb::ProxyMode::Attach);
  ASSERT_TRUE(context);
  // Creates the proxy's state, so that the purge has real files to remove.
  ASSERT_TRUE(vb::proxy::secret::proxy_init());
  const fs::path record = *vb::proxy::portfile::portfile_path();
  // A port record as a bridge leaves it, but no bridge is running behind it.
  spit(record, R"({"schema":1,"port":48217})");

  std::vector<fs::path> state;
  for (const auto& p :
       {vb::proxy::secret::secret_path(), vb::proxy::identity::install_id_path(), vb::proxy::portfile::portfile_path()})
    if (p && fs::exists(*p)) state.push_back(*p);
  // Without this the loop below could pass with nothing to check: the record is one file, so at
  // least one of the other two has to exist.
  ASSERT_GE(state.size(), 2u);

  // Looked for on a port nothing holds, so a bridge running on this machine changes nothing.
  auto purged = vb::integration::uninstall::purge_device(**context, h.platform, vb::proxy_test::unused_port());
  ASSERT_TRUE(purged) << purged.error().message();
  for (const auto& p : state) EXPECT_FALSE(fs::exists(p)) << p;
  // The uninstall's purge already took the secret and the identity; the port record is the proxy step's.
  EXPECT_EQ(purged->removed_proxy_state, std::vector<fs::path>{record});
  // With no other account running the bridge, the leftovers are just the warnings of the
  // uninstall.
  EXPECT_EQ(purged->leftovers(), purged->uninstall.warnings);

  // A second removal finds no files and succeeds with an empty list.
  auto again = vb::integration::uninstall::remove_proxy_state();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  // Built by hand, as a second account cannot be set up here. The warnings come first and the
  // sentence about the other account is added after them, naming its folder and the port it goes
  // on using.
  vb::integration::uninstall::PurgeReport other;
  other.uninstall.warnings = {"w"};
  other.other_install = "/home/other/.config/quenvar";
  EXPECT_EQ(other.leftovers(),
            (std::vector<std::string>{"w",
                                      "another account on this computer is running the bridge from "
                                      "/home/other/.config/quenvar; it was not touched, and it keeps "
                                      "port 48217 until it is quit"}));
}

}  // namespace
