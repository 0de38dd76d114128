/*
 * Renders, installs, removes and reports two per-user jobs: the periodic sync and the GUI login
 * item. Text constants hold the launchd, Task Scheduler, systemd and desktop-entry documents, and
 * fill puts the binary, label and display name into them. The apply functions write the files
 * first, then activate them with launchctl or systemctl where the system needs it; the remove
 * functions unload or disable before they delete. Both record the outcome in the StatusCache they
 * are given, from which schedule_registered and autostart_status answer before they probe. Windows
 * documents are only rendered, so applying for Windows returns ScheduleOsMismatch.
 */
#include <veltranquist_bridge/install/schedule.hpp>

#include <algorithm>
#include <mutex>

#include <unistd.h>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/store/plist.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/debug_quoted.hpp>
#include <veltranquist_bridge/install/error.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::install::schedule {

namespace {

using config::cat;
namespace tools = config::store::tools;

constexpr std::string_view kTarget = "veltranquist_bridge::install::schedule";
constexpr std::string_view kLaunchctl = "/bin/launchctl";
// Shared by the folder helpers, which return it as their error text, and by the install and
// removal errors built from their failures.
constexpr std::string_view kNoHome = "cannot resolve the user's home directory";

// Closes the dict that plist() opens after the document header, so the bodies below hold only keys
// and values.
constexpr std::string_view kPlistTail = "</dict>\n</plist>\n";

// RunAtLoad makes launchd run a sync as soon as the agent is loaded, so applying the schedule also
// syncs once. After that it runs every 1800 seconds, which is 30 minutes, the same period as PT30M
// in the Windows task and 30min in the systemd timer; change all three together to keep them
// equal. The label appears again in the two log paths, so renaming the job moves its logs.
constexpr std::string_view kMacSync =
    "    <key>Label</key>\n"
    "    <string>{label}</string>\n"
    "    <key>ProgramArguments</key>\n"
    "    <array>\n"
    "        <string>{binary}</string>\n"
    "        <string>sync</string>\n"
    "    </array>\n"
    "    <key>RunAtLoad</key>\n"
    "    <true/>\n"
    "    <key>StartInterval</key>\n"
    "    <integer>1800</integer>\n"
    "    <key>StandardOutPath</key>\n"
    "    <string>/tmp/{label}.log</string>\n"
    "    <key>StandardErrorPath</key>\n"
    "    <string>/tmp/{label}.err</string>\n";

// There is no StartInterval, so launchd starts the GUI only when the agent is loaded, at login or
// straight after a bootstrap. ProcessType Interactive keeps launchd from throttling it like a
// background job.
constexpr std::string_view kMacLogin =
    "    <key>Label</key>\n"
    "    <string>{label}</string>\n"
    "    <key>ProgramArguments</key>\n"
    "    <array>\n"
    "        <string>{binary}</string>\n"
    "        <string>gui</string>\n"
    "    </array>\n"
    "    <key>RunAtLoad</key>\n"
    "    <true/>\n"
    "    <key>ProcessType</key>\n"
    "    <string>Interactive</string>\n";

// Ends inside RegistrationInfo: each Windows body has to begin with its Description and close that
// element itself.
constexpr std::string_view kTaskHead =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n";

// The id "Author" is what the Actions Context of both Windows bodies refers to, so the two must
// change together. InteractiveToken runs the task only while the user is logged on, and
// LeastPrivilege runs it without elevation.
constexpr std::string_view kPrincipals =
    "  <Principals>\n"
    "    <Principal id=\"Author\">\n"
    "      <LogonType>InteractiveToken</LogonType>\n"
    "      <RunLevel>LeastPrivilege</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n";

// Two triggers work side by side: one sync at logon, and one repeating every 30 minutes. The
// repetition has no Duration, so it goes on without an end. StartWhenAvailable makes up for a
// start that was missed, and a run is skipped while there is no network.
constexpr std::string_view kWindowsSync =
    "    <Description>{app} plugin + MCP allowlist sync</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <LogonTrigger>\n"
    "      <Enabled>true</Enabled>\n"
    "    </LogonTrigger>\n"
    "    <TimeTrigger>\n"
    "      <Repetition>\n"
    "        <Interval>PT30M</Interval>\n"
    "      </Repetition>\n"
    "      <StartBoundary>2026-01-01T00:00:00</StartBoundary>\n"
    "      <Enabled>true</Enabled>\n"
    "    </TimeTrigger>\n"
    "  </Triggers>\n"
    "{principals}"
    "  <Settings>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <Hidden>true</Hidden>\n"
    "    <StartWhenAvailable>true</StartWhenAvailable>\n"
    "    <RunOnlyIfNetworkAvailable>true</RunOnlyIfNetworkAvailable>\n"
    "    <Enabled>true</Enabled>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>{binary}</Command>\n"
    "      <Arguments>sync</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

// The GUI is a long-running process, so the settings lift limits that suit short tasks: PT0S means
// no execution time limit, and the two battery settings let it start and keep running on battery
// power. IgnoreNew keeps a second logon trigger from starting another instance while one is
// running.
constexpr std::string_view kWindowsLogin =
    "    <Description>Start {app} at logon so the governing proxy is up before any agent runs</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <LogonTrigger>\n"
    "      <Enabled>true</Enabled>\n"
    "    </LogonTrigger>\n"
    "  </Triggers>\n"
    "{principals}"
    "  <Settings>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <Hidden>true</Hidden>\n"
    "    <StartWhenAvailable>true</StartWhenAvailable>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <Enabled>true</Enabled>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>{binary}</Command>\n"
    "      <Arguments>gui</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

// The two systemd user units; the template file holds both, each after its
// "# === {name} ===" line, and --apply-schedule writes them as two files.
constexpr std::string_view kLinuxService =
    "[Unit]\n"
    "Description={app} plugin + MCP allowlist sync\n"
    "After=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart={binary} sync\n"
    "Nice=10\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// Names no Unit, so systemd pairs the timer with the service of the same base name; the two files
// must keep one stem. The first run comes two minutes after boot, the later ones 30 minutes after
// the service was last activated.
constexpr std::string_view kLinuxTimer =
    "[Unit]\n"
    "Description=Periodic {app} sync\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=2min\n"
    "OnUnitActiveSec=30min\n"
    "Persistent=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

// The login item of an XDG desktop session.
constexpr std::string_view kXdgLogin =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name={app}\n"
    "Comment=Start {app} at login\n"
    "Exec={binary} gui\n"
    "Terminal=false\n"
    "X-GNOME-Autostart-enabled=true\n";

constexpr std::string_view kSystemctl = "systemctl";

// The one conversion from path to text here, used for messages, for tool arguments and for the
// generated documents alike.
std::string display(const Path& p) { return sysproc::utf8_lossy(p.native()); }

// The placeholders in one pass, so a path that happens to contain "{label}"
// stays as it is; in XML documents the values are escaped, so a path with "&"
// or "<" still gives a document launchd and the Task Scheduler can read.
std::string fill(std::string_view text, std::string_view binary, std::string_view label, bool xml) {
  const std::string app(brand::get().display_name);
  auto value = [&](std::string_view v) { return xml ? config::store::plist::escape(v) : std::string(v); };
  // The principals block is markup itself and goes in unescaped; the other three values are
  // escaped when the target is XML.
  const std::pair<std::string_view, std::string> slots[] = {{"{binary}", value(binary)},
                                                            {"{label}", value(label)},
                                                            {"{app}", value(app)},
                                                            {"{principals}", std::string(kPrincipals)}};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    if (text[i] == '{') {
      for (const auto& [name, v] : slots) {
        // The index jumps past the placeholder and the inserted value is never scanned again. With
        // the label "x", the text "a{label}b{c}" becomes "axb{c}".
        if (text.substr(i, name.size()) == name) {
          out += v;
          i += name.size();
          matched = true;
          break;
        }
      }
    }
    // A brace that opens no known placeholder is copied as an ordinary character.
    if (!matched) out += text[i++];
  }
  return out;
}

std::string plist(std::string_view body, const Path& binary, std::string_view label) {
  return cat(config::store::plist::kDocumentHeader, "<dict>\n", fill(body, display(binary), label, true), kPlistTail);
}

// The label is empty because neither Windows body uses {label}; a task gets its name when it is
// registered.
std::string task(std::string_view body, const Path& binary) {
  return cat(kTaskHead, fill(body, display(binary), "", true));
}

std::string label_plist_name(std::string_view label) { return cat(label, ".plist"); }

// One argument of ExecStart: quoted when it holds a blank or a quote, with
// systemd's specifier and variable characters doubled.
std::string systemd_argument_word(std::string_view word) {
  // A single quote forces the surrounding double quotes but needs no escape inside them. The word
  // /a b$c becomes "/a b$$c" with its quotes, while /a/b stays bare.
  const bool quote = word.find_first_of(" \t\n\"'\\") != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : word) {
    if (c == '%')
      out += "%%";
    else if (c == '$')
      out += "$$";
    else if (quote && (c == '"' || c == '\\'))
      out += cat("\\", std::string(1, c));
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  if (quote) out += '"';
  return out;
}

// The command word of ExecStart. systemd expands no variables in it, so a "$"
// stays single, and it refuses a command with a quote, a backslash or a
// control character; such a path runs as env's argument, where it can be
// escaped.
std::string systemd_command_word(std::string_view path) {
  // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
  // negative there, compare below 0x20 and send an ordinary path through env.
  const bool unsafe = std::ranges::any_of(path, [](char c) {
    return c == '"' || c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (unsafe) return cat("/usr/bin/env ", systemd_argument_word(path));
  // A blank is the only character left that needs quotes, since tabs, newlines, quotes and
  // backslashes have already taken the env branch.
  const bool quote = path.find(' ') != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : path) {
    // Writes one extra percent sign before the character itself, so "%" ends up doubled and is not
    // read as a specifier.
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The command word is already quoted and escaped for systemd, so fill runs without XML escaping.
// No label is needed because the unit bodies have no {label}.
std::string systemd_unit(std::string_view body, const Path& binary) {
  return fill(body, systemd_command_word(display(binary)), "", false);
}

// One word of a desktop entry's Exec key: quoted when it holds a reserved
// character, "%" doubled, then escaped as the entry's string value.
std::string desktop_exec_word(std::string_view word) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string exec;
  if (word.find_first_of(kReserved) == std::string_view::npos) {
    exec = std::string(word);
  } else {
    exec = "\"";
    for (char c : word) {
      // First layer, the Exec quoting: inside double quotes these four characters need a
      // backslash. The path /a$b becomes "/a\$b", quotes included.
      if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
      exec += c;
    }
    exec += '"';
  }
  std::string out;
  // Second layer, the string value of the entry, applied to the quoted result. The backslash just
  // added is doubled, so /a$b ends as "/a\\$b" in the file. Doing the layers in the other order
  // would leave the quoting backslashes single, and they would be used up when the value is read.
  for (char c : exec) {
    if (c == '%')
      out += "%%";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// $XDG_CONFIG_HOME, else ~/.config: where systemd --user and the session's
// autostart look, whatever the bridge's own folders are.
std::expected<Path, std::string> xdg_config_home() {
  if (auto dir = basedirs::config_home_override()) return *dir;
  auto home = basedirs::home_dir();
  if (!home) return std::unexpected(std::string(kNoHome));
  return *home / ".config";
}

// Looks at the entry itself without following a symbolic link, so a link whose target is gone
// still counts and can be removed. A lookup error is not reported; without a usable status the
// entry counts as absent.
bool present(const Path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

struct SystemdUnits {
  std::string name;  // the sync unit name
  Path service;
  Path timer;
  std::string timer_name() const { return cat(name, ".timer"); }
};

// Works out the names and paths without touching the disk. Both files share the sync job's name as
// their stem, which ties the timer to its service.
std::expected<SystemdUnits, std::string> systemd_units() {
  auto dir = systemd_user_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string unit(schedule_label(Os::Linux));
  return SystemdUnits{unit, *dir / cat(unit, ".service"), *dir / cat(unit, ".timer")};
}

// "systemctl --user {args}"; a missing systemctl is a Spawn error.
std::expected<tools::ToolOutput, SchedulerError> systemctl(ToolRunner& tools, std::vector<std::string> args) {
  std::string command = "systemctl --user";
  for (const auto& a : args) command += cat(" ", a);
  // The flag goes in after the command text was built, since that text already has it. For
  // {"daemon-reload"} the tool gets --user daemon-reload and errors show "systemctl --user
  // daemon-reload".
  args.insert(args.begin(), "--user");
  auto ran = tools.run(std::string(kSystemctl), args);
  if (!ran) return std::unexpected(SchedulerError::Spawn{std::move(command), std::move(ran.error())});
  return std::move(*ran);
}

std::expected<void, SchedulerError> systemctl_ok(ToolRunner& tools, std::vector<std::string> args) {
  // Built before `args` is moved into the call below, because a non-zero exit still needs the text
  // for its error.
  std::string command = "systemctl --user";
  for (const auto& a : args) command += cat(" ", a);
  auto ran = systemctl(tools, std::move(args));
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->status == 0) return {};
  return std::unexpected(SchedulerError::Exited{command, sysproc::utf8_lossy(ran->err), ran->status});
}

// Either file is enough, so a half-written or half-removed pair is still found and cleaned up by
// remove_systemd.
bool written(const SystemdUnits& units) { return present(units.service) || present(units.timer); }

// What the user manager says of the timer: only an enabled one is installed;
// units it did not take up are just files.
ScheduleStatus systemd_state(ToolRunner& tools, const SystemdUnits& units) {
  if (!written(units)) return ScheduleStatus::NotInstalled;
  // The exit status alone is not enough: is-enabled also succeeds for states such as "static", so
  // the printed word has to be "enabled" too. A systemctl that cannot be run gives NotInstalled
  // here, not Unknown.
  auto ran = systemctl(tools, {"is-enabled", units.timer_name()});
  if (!ran || ran->status != 0) return ScheduleStatus::NotInstalled;
  return tools::tool_stderr_text(ran->out) == "enabled" ? ScheduleStatus::Installed : ScheduleStatus::NotInstalled;
}

// Writes both units, then has the user manager load and start the timer. A failed write returns at
// once with the cache unchanged; a failed activation leaves the files in place and names both of
// them in the error.
InstallResult<ScheduleApplied> apply_systemd(StatusCache& cache, ToolRunner& tools, const Path& binary) {
  auto units = systemd_units();
  if (!units) return std::unexpected(InstallError::ScheduleApply{kNoHome});
  if (auto w = write_agent_file(units->service, systemd_unit(kLinuxService, binary)); !w)
    return std::unexpected(std::move(w.error()));
  if (auto w = write_agent_file(units->timer, systemd_unit(kLinuxTimer, binary)); !w)
    return std::unexpected(std::move(w.error()));
  // The reload must come first so that the manager knows the files just written. enable --now then
  // links the timer for later sessions and starts it in this one, and is skipped if the reload
  // failed.
  auto activated = systemctl_ok(tools, {"daemon-reload"});
  if (activated) activated = systemctl_ok(tools, {"enable", "--now", units->timer_name()});
  if (!activated) {
    // The files exist but nothing will run them, so the cache must not go on saying Installed from
    // an earlier apply.
    cache.set(StatusCache::Agent::Sync, ScheduleStatus::NotInstalled);
    return std::unexpected(
        InstallError::ScheduleActivation{{units->service, units->timer}, activated.error().message()});
  }
  cache.set(StatusCache::Agent::Sync, ScheduleStatus::Installed);
  return ScheduleApplied{Os::Linux,
                         units->name,
                         units->timer,
                         {cat("wrote: ", display(units->service)), cat("wrote: ", display(units->timer)),
                          cat("systemd user timer: ", units->timer_name(), " (enabled in systemctl --user)")}};
}

// Disables, deletes, then reloads. If disabling or deleting fails it returns early with the cache
// unchanged, and a second call can pick up whatever is left. Without a working systemctl the state
// reads NotInstalled, so the disable step is skipped and the files are still deleted.
std::expected<ScheduleRemoval, ScheduleRemovalError> remove_systemd(StatusCache& cache, ToolRunner& tools) {
  auto units = systemd_units();
  if (!units) return std::unexpected(ScheduleRemovalError::NoHome{});
  if (!written(*units)) {
    cache.set(StatusCache::Agent::Sync, ScheduleStatus::NotInstalled);
    return ScheduleRemoval{ScheduleRemoval::Outcome::NotInstalled, units->name};
  }
  // Only an enabled timer needs the user manager; written units are just files.
  if (systemd_state(tools, *units) == ScheduleStatus::Installed) {
    // Has to happen while the unit files still exist, since systemctl finds the timer's install
    // section through them.
    if (auto off = systemctl_ok(tools, {"disable", "--now", units->timer_name()}); !off)
      return std::unexpected(ScheduleRemovalError::Command{std::move(off.error())});
  }
  for (const Path& p : {units->timer, units->service}) {
    std::error_code ec;
    // A file that is already missing sets no error code, so a pair with only one file left is
    // removed without failing.
    std::filesystem::remove(p, ec);
    if (ec) return std::unexpected(ScheduleRemovalError::Remove{p, fsutil::IoError(ec, ec.message())});
  }
  // The files are gone by now, so a failed reload is only logged and the removal still counts as
  // done.
  if (auto reload = systemctl_ok(tools, {"daemon-reload"}); !reload)
    obs::debug(kTarget, "daemon-reload after removing the units failed", {{"error", reload.error().message()}});
  cache.set(StatusCache::Agent::Sync, ScheduleStatus::NotInstalled);
  return ScheduleRemoval{ScheduleRemoval::Outcome::Removed, units->name};
}

// Linux keeps a .desktop file in the session's autostart folder; the other branch gives a property
// list in LaunchAgents. Both are named after autostart_label, so apply, remove and status agree on
// one path.
std::expected<Path, std::string> login_item_path(Os os) {
  if (os == Os::Linux) {
    auto dir = autostart_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / cat(autostart_label(os), ".desktop");
  }
  auto dir = launch_agents_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / label_plist_name(autostart_label(os));
}

}  // namespace

std::optional<Os> parse_os(std::string_view word) {
  std::string lower;
  // Lowers ASCII letters by hand, so the result does not depend on the locale. "Darwin" gives
  // MacOs, while " linux" with its leading blank matches nothing because the word is not trimmed.
  for (char c : word) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "macos" || lower == "darwin" || lower == "mac") return Os::MacOs;
  if (lower == "windows" || lower == "win") return Os::Windows;
  if (lower == "linux") return Os::Linux;
  return std::nullopt;
}

namespace {
// Display name, then the name in records' debug forms, in the order of `Os`.
constexpr std::pair<std::string_view, std::string_view> kOsNames[] = {
    {"macOS", "MacOs"}, {"Windows", "Windows"}, {"Linux", "Linux"}};
}  // namespace

// The enum value is the index into kOsNames, so a new Os needs its row at the same position.
std::string_view os_name(Os os) { return kOsNames[static_cast<std::size_t>(os)].first; }
std::string_view debug(Os os) { return kOsNames[static_cast<std::size_t>(os)].second; }

std::string_view as_str(ScheduleStatus status) {
  switch (status) {
    case ScheduleStatus::Installed: return "installed";
    case ScheduleStatus::NotInstalled: return "not-installed";
    case ScheduleStatus::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "";
}

std::string debug(const ScheduleDisplay& display_value) {
  struct Visitor {
    std::string operator()(const ScheduleApplied& a) const {
      std::string lines;
      // The separator depends on what has been collected so far, so two lines a and b give "a",
      // "b" and no lines give an empty pair of brackets.
      for (const auto& l : a.lines) lines += cat(lines.empty() ? "" : ", ", debug_quoted(l));
      return cat("Applied(ScheduleApplied { os: ", debug(a.os), ", label: ", debug_quoted(a.label),
                 ", path: ", debug_quoted(display(a.path)), ", lines: [", lines, "] })");
    }
    std::string operator()(const ScheduleEmit& e) const {
      return cat("Template(ScheduleEmit { os: ", debug(e.os), ", path: ", debug_quoted(display(e.path)),
                 ", install_hint: ", debug_quoted(e.install_hint), " })");
    }
  };
  return std::visit(Visitor{}, display_value);
}

// An empty result means that no status has been recorded yet, which tells the callers to probe.
// The shared lock lets several readers in at once.
std::optional<ScheduleStatus> StatusCache::get(Agent agent) const {
  const Slot& s = slot(agent);
  std::shared_lock lock(s.mutex);
  return s.status;
}

// Takes the slot's lock exclusively, so a reader sees the status from before or after this call
// and never one being written.
void StatusCache::set(Agent agent, ScheduleStatus status) {
  Slot& s = slot(agent);
  std::unique_lock lock(s.mutex);
  s.status = status;
}

std::string SchedulerError::message() const {
  struct Visitor {
    std::string operator()(const Spawn& e) const { return cat(e.command, ": ", e.source.message()); }
    std::string operator()(const Exited& e) const {
      // With no error text the colon is left out too: code 5 from "launchctl bootstrap" gives
      // "launchctl bootstrap exited with 5".
      const std::string err = tools::tool_stderr_text(e.stderr_text);
      return cat(e.command, " exited with ", e.code, err.empty() ? "" : ": ", err);
    }
    std::string operator()(const Read& e) const { return cat("read ", display(e.path), ": ", e.source.message()); }
  };
  return std::visit(Visitor{}, cause_);
}

// Spawn and Read wrap a lower error; Exited has only a code and text, so it has no source to
// report.
std::optional<std::string> SchedulerError::source_message() const {
  if (const auto* s = as<Spawn>()) return s->source.message();
  if (const auto* r = as<Read>()) return r->source.message();
  return std::nullopt;
}

std::string ScheduleRemovalError::message() const {
  struct Visitor {
    std::string operator()(const NoHome&) const { return std::string(kNoHome); }
    std::string operator()(const Command& e) const { return e.error.message(); }
    std::string operator()(const Remove& e) const { return cat("remove ", display(e.path), ": ", e.source.message()); }
  };
  return std::visit(Visitor{}, cause_);
}

std::optional<std::string> ScheduleRemovalError::source_message() const {
  // Returns the whole message of the wrapped SchedulerError, command included, not that error's
  // own source.
  if (const auto* c = as<Command>()) return c->error.message();
  if (const auto* r = as<Remove>()) return r->source.message();
  return std::nullopt;
}

// The result is more than a caption: it is the launchd label and plist name on macOS and the stem
// of both unit files on Linux. If it changes, remove and status look for the new name and no
// longer find a job installed under the old one.
std::string_view schedule_label(Os os) {
  const auto& b = brand::get();
  switch (os) {
    case Os::MacOs: return b.sync_job_label;
    case Os::Windows: return b.sync_app_name;
    case Os::Linux: return b.sync_job_name;
  }
  return b.sync_job_label;
}

std::string_view schedule_label() { return schedule_label(kRunningOs); }

// macOS and Linux share the GUI's bundle id, which also names the plist or .desktop file on disk.
std::string_view autostart_label(Os os) {
  const auto& b = brand::get();
  return os == Os::Windows ? b.gui_app_name : b.gui_bundle_id;
}

// The Windows file is named after sync_job_name, while the task itself is registered under
// sync_app_name, as install_hint shows. Linux gets one file for both units, hence the joint
// ending.
std::string template_filename(Os os) {
  switch (os) {
    case Os::MacOs: return cat(schedule_label(Os::MacOs), ".plist");
    case Os::Windows: return cat(brand::get().sync_job_name, ".xml");
    case Os::Linux: return cat(brand::get().sync_job_name, ".service+timer");
  }
  return {};
}

std::string template_text(Os os, const Path& binary) {
  switch (os) {
    case Os::MacOs: return plist(kMacSync, binary, schedule_label(Os::MacOs));
    case Os::Windows: return task(kWindowsSync, binary);
    // Joins both units into one text for a person to split, with a header line before each and a
    // blank line between them. apply_systemd does not use this form; it renders the two units
    // separately.
    case Os::Linux: {
      const std::string unit(schedule_label(Os::Linux));
      return cat("# === ", unit, ".service ===\n", systemd_unit(kLinuxService, binary), "\n# === ", unit,
                 ".timer ===\n", systemd_unit(kLinuxTimer, binary));
    }
  }
  return {};
}

std::string autostart_template(Os os, const Path& binary) {
  switch (os) {
    case Os::Windows: return task(kWindowsLogin, binary);
    // The binary is quoted for the Exec key before it goes in, so fill must not escape it again as
    // XML.
    case Os::Linux: return fill(kXdgLogin, desktop_exec_word(display(binary)), autostart_label(os), false);
    // Leaves the switch for the plist return below, which is also the fallback for a value outside
    // the enumerators.
    case Os::MacOs: break;
  }
  return plist(kMacLogin, binary, autostart_label(os));
}

std::string install_hint(Os os) {
  const std::string file = template_filename(os);
  switch (os) {
    case Os::MacOs:
      return cat("Save to ~/Library/LaunchAgents/", file,
                 ", then: launchctl bootstrap gui/$(id -u) ~/Library/LaunchAgents/", file);
    case Os::Windows:
      // The task name after /TN matches schedule_label for Windows, so a task created by following
      // the hint carries the name the rest of the code uses.
      return cat("Save as ", file, ", then: schtasks /Create /TN \"", brand::get().sync_app_name, "\" /XML ", file);
    case Os::Linux: {
      const auto unit = brand::get().sync_job_name;
      // Only the units the template holds: the proxy is the desktop
      // application's, not a unit of its own.
      return cat("Split into ~/.config/systemd/user/", unit,
                 ".{service,timer}, then: systemctl --user daemon-reload && systemctl --user enable --now ", unit,
                 ".timer");
    }
  }
  return {};
}

std::expected<Path, std::string> launch_agents_dir() {
  auto home = basedirs::home_dir();
  if (!home) return std::unexpected(std::string(kNoHome));
  return *home / "Library" / "LaunchAgents";
}

// The launchd domain of the user's graphical session, for example "gui/501" for user id 501. Apply
// and remove both take it from here, so they address the same session.
std::string launchd_domain() { return cat("gui/", static_cast<unsigned long>(::getuid())); }

// Unloads an agent and treats "nothing to unload" as success, which lets apply call it on a first
// install. Any other failure to start the tool, or an exit status not accepted below, is returned
// as an error.
std::expected<void, SchedulerError> launchctl_bootout(ToolRunner& tools, std::string_view domain,
                                                      std::string_view label) {
  // For domain "gui/501" and label "x" the target is "gui/501/x".
  const std::string target = cat(domain, "/", label);
  const std::string command = cat("launchctl bootout ", target);
  auto ran = tools.run(std::string(kLaunchctl), {"bootout", target});
  if (!ran) {
    // Without launchd nothing can have been loaded, so there is nothing to unload.
    if (tools::is_tool_unavailable(ran.error())) {
      obs::debug(kTarget, "launchctl is not available; nothing is loaded", {{"label", std::string(label)}});
      return {};
    }
    return std::unexpected(SchedulerError::Spawn{command, std::move(ran.error())});
  }
  // Status 3 is accepted along with 0, so after either the callers go on to bootstrap the agent or
  // delete its plist.
  if (ran->status == 0 || ran->status == 3) return {};
  return std::unexpected(SchedulerError::Exited{command, sysproc::utf8_lossy(ran->err), ran->status});
}

// Loads the plist into the domain. launchd refuses a label that is already loaded, so callers run
// launchctl_bootout first.
std::expected<void, SchedulerError> launchctl_bootstrap(ToolRunner& tools, std::string_view domain,
                                                        const Path& plist_path) {
  const std::string command = "launchctl bootstrap";
  auto ran = tools.run(std::string(kLaunchctl), {"bootstrap", std::string(domain), display(plist_path)});
  if (!ran) return std::unexpected(SchedulerError::Spawn{command, std::move(ran.error())});
  if (ran->status == 0) return {};
  return std::unexpected(SchedulerError::Exited{command, "", ran->status});
}

InstallResult<> write_agent_file(const Path& path, std::string_view text) {
  std::error_code ec;
  const Path parent = path.parent_path();
  // Folders that already exist set no error. On a fresh account LaunchAgents, systemd/user or
  // autostart may be missing, and the write below would then fail.
  std::filesystem::create_directories(parent, ec);
  // Names the folder, while a failed write names the file, so the message shows which of the two
  // steps went wrong.
  if (ec) return std::unexpected(InstallError::Schedule{display(parent), fsutil::IoError(ec, ec.message())});
  if (auto w = fsutil::atomic_write_0644(path, text); !w)
    return std::unexpected(InstallError::Schedule{display(path), std::move(w.error())});
  return {};
}

std::expected<Path, std::string> systemd_user_dir() {
  auto base = xdg_config_home();
  if (!base) return std::unexpected(base.error());
  return *base / "systemd" / "user";
}

std::expected<Path, std::string> autostart_dir() {
  auto base = xdg_config_home();
  if (!base) return std::unexpected(base.error());
  return *base / "autostart";
}

InstallResult<ScheduleApplied> apply_schedule(StatusCache& cache, ToolRunner& tools, Os os, const Path& binary) {
  if (os == Os::Linux) return apply_systemd(cache, tools, binary);
  // Windows is turned away before anything is written; emit_schedule still renders its task file.
  if (os != Os::MacOs) return std::unexpected(InstallError::ScheduleOsMismatch{});
  const std::string text = template_text(Os::MacOs, binary);
  const std::string label(schedule_label(Os::MacOs));
  auto dir = launch_agents_dir();
  if (!dir) return std::unexpected(InstallError::ScheduleApply{kNoHome});
  const Path path = *dir / label_plist_name(label);
  // The plist must be on disk before bootstrap, which loads the agent from that path. If a later
  // launchctl step fails, the new file stays and the cache keeps its earlier value.
  if (auto w = write_agent_file(path, text); !w) return std::unexpected(std::move(w.error()));
  const std::string domain = launchd_domain();
  // Drops any older copy of the agent first; otherwise bootstrap would fail for a label that is
  // still loaded, and the new binary path would not take effect.
  if (auto out = launchctl_bootout(tools, domain, label); !out)
    return std::unexpected(InstallError::ScheduleCommand{std::move(out.error())});
  if (auto in = launchctl_bootstrap(tools, domain, path); !in)
    return std::unexpected(InstallError::ScheduleCommand{std::move(in.error())});
  // Set only once launchd has accepted the agent, so a failure above never records Installed.
  cache.set(StatusCache::Agent::Sync, ScheduleStatus::Installed);
  return ScheduleApplied{Os::MacOs,
                         label,
                         path,
                         {cat("wrote: ", display(path)), cat("launchd agent: ", label, " (loaded in ", domain, ")")}};
}

std::expected<ScheduleRemoval, ScheduleRemovalError> remove_schedule(StatusCache& cache, ToolRunner& tools, Os os) {
  if (os == Os::Linux) return remove_systemd(cache, tools);
  auto dir = launch_agents_dir();
  if (!dir) return std::unexpected(ScheduleRemovalError::NoHome{});
  const std::string label(schedule_label(Os::MacOs));
  const Path path = *dir / label_plist_name(label);
  // Without the plist launchctl is not called at all, and the absence is reported as an outcome
  // rather than an error.
  if (!present(path)) {
    cache.set(StatusCache::Agent::Sync, ScheduleStatus::NotInstalled);
    return ScheduleRemoval{ScheduleRemoval::Outcome::NotInstalled, label};
  }
  // Unloading comes before the delete: if it fails, the plist is still there and the next call
  // does not mistake the job for one that was never installed.
  if (auto out = launchctl_bootout(tools, launchd_domain(), label); !out)
    return std::unexpected(ScheduleRemovalError::Command{std::move(out.error())});
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(ScheduleRemovalError::Remove{path, fsutil::IoError(ec, ec.message())});
  cache.set(StatusCache::Agent::Sync, ScheduleStatus::NotInstalled);
  return ScheduleRemoval{ScheduleRemoval::Outcome::Removed, label};
}

InstallResult<std::vector<std::string>> apply_gui_autostart(StatusCache& cache, ToolRunner& tools, const Path& binary,
                                                            Os os) {
  if (os == Os::Windows) return std::unexpected(InstallError::ScheduleOsMismatch{});
  const std::string label(autostart_label(os));
  auto path = login_item_path(os);
  if (!path) return std::unexpected(InstallError::ScheduleApply{kNoHome});
  if (auto w = write_agent_file(*path, autostart_template(os, binary)); !w)
    return std::unexpected(std::move(w.error()));
  // On Linux this folder is the final answer: the desktop session reads the entry at the next
  // login, so no tool has to be run.
  std::string loaded_in = display(path->parent_path());
  if (os == Os::MacOs) {
    loaded_in = launchd_domain();
    // Unloading also ends a GUI that launchd started under this label, and RunAtLoad then starts
    // the newly written one as soon as bootstrap succeeds.
    if (auto out = launchctl_bootout(tools, loaded_in, label); !out)
      return std::unexpected(InstallError::ScheduleCommand{std::move(out.error())});
    if (auto in = launchctl_bootstrap(tools, loaded_in, *path); !in)
      return std::unexpected(InstallError::ScheduleCommand{std::move(in.error())});
  }
  cache.set(StatusCache::Agent::Login, ScheduleStatus::Installed);
  return std::vector<std::string>{cat("login agent: ", label, " (loaded in ", loaded_in, ")")};
}

std::expected<ScheduleRemoval, ScheduleRemovalError> remove_gui_autostart(StatusCache& cache, ToolRunner& tools,
                                                                          Os os) {
  const std::string label(autostart_label(os));
  auto path = login_item_path(os);
  if (!path) return std::unexpected(ScheduleRemovalError::NoHome{});
  if (!present(*path)) {
    cache.set(StatusCache::Agent::Login, ScheduleStatus::NotInstalled);
    return ScheduleRemoval{ScheduleRemoval::Outcome::NotInstalled, label};
  }
  // Only launchd holds a loaded copy that must be dropped first. On Linux deleting the desktop
  // entry is enough, and a GUI that is already running is left alone.
  if (os == Os::MacOs) {
    if (auto out = launchctl_bootout(tools, launchd_domain(), label); !out)
      return std::unexpected(ScheduleRemovalError::Command{std::move(out.error())});
  }
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected(ScheduleRemovalError::Remove{*path, fsutil::IoError(ec, ec.message())});
  // Reached only after the file is gone; an error above leaves the cached status as it was.
  cache.set(StatusCache::Agent::Login, ScheduleStatus::NotInstalled);
  return ScheduleRemoval{ScheduleRemoval::Outcome::Removed, label};
}

// Writes the template into the current folder and installs nothing, so it takes no cache and no
// ToolRunner. It covers all three systems, whichever one this build runs on.
InstallResult<ScheduleEmit> emit_schedule(Os os, const Path& binary) {
  std::error_code ec;
  Path here = std::filesystem::current_path(ec);
  // If the current folder cannot be resolved, the path becomes relative and the write itself shows
  // whether the place is usable.
  if (ec) here = ".";
  const Path path = here / template_filename(os);
  if (auto w = fsutil::atomic_write_0644(path, template_text(os, binary)); !w)
    return std::unexpected(InstallError::Schedule{display(path), std::move(w.error())});
  return ScheduleEmit{os, path, install_hint(os)};
}

StatusCache& process_status() {
  // Created on the first call and shared by the whole process. C++ makes that first initialisation
  // thread-safe, and the slots' locks cover later use.
  static StatusCache cache;
  return cache;
}

ScheduleStatus schedule_registered(StatusCache& cache, ToolRunner& tools, Os os) {
  // A recorded status is returned without a new probe, so changes made outside this process stay
  // unseen until an apply or remove sets the slot again.
  if (auto known = cache.get(StatusCache::Agent::Sync)) return *known;
  ScheduleStatus status = ScheduleStatus::Unknown;
  if (os == Os::Linux) {
    auto units = systemd_units();
    // Returns without recording anything, so a home folder that cannot be resolved now is looked
    // up again on the next call.
    if (!units) return ScheduleStatus::Unknown;
    status = systemd_state(tools, *units);
  } else {
    auto dir = launch_agents_dir();
    if (!dir) return ScheduleStatus::Unknown;
    std::error_code ec;
    // On this branch the plist's existence decides; launchd is not asked whether the agent is
    // loaded.
    const bool found = std::filesystem::exists(*dir / label_plist_name(schedule_label(Os::MacOs)), ec);
    status = found ? ScheduleStatus::Installed : ScheduleStatus::NotInstalled;
  }
  cache.set(StatusCache::Agent::Sync, status);
  return status;
}

ScheduleStatus schedule_registered(StatusCache& cache) {
  return schedule_registered(cache, *tools::system_tool_runner(), kRunningOs);
}

// Looks at the disk on every call and uses neither the cache nor systemctl. Units that were
// written but never enabled therefore give true here, while schedule_registered reports
// NotInstalled for them.
bool schedule_written(Os os) {
  if (os == Os::Linux) {
    auto units = systemd_units();
    return units && written(*units);
  }
  auto dir = launch_agents_dir();
  return dir && present(*dir / label_plist_name(schedule_label(Os::MacOs)));
}

ScheduleStatus autostart_status(StatusCache& cache, Os os) {
  if (auto known = cache.get(StatusCache::Agent::Login)) return *known;
  auto path = login_item_path(os);
  // Unknown is returned but not cached, so a later call tries again. Otherwise the file's presence
  // alone decides, on Linux and macOS alike.
  if (!path) return ScheduleStatus::Unknown;
  const auto status = present(*path) ? ScheduleStatus::Installed : ScheduleStatus::NotInstalled;
  cache.set(StatusCache::Agent::Login, status);
  return status;
}

}  // namespace veltranquist_bridge::install::schedule
