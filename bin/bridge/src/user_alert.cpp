/*
 * Puts an error text in front of the user through a tool of the operating system and returns how
 * far the launch got. alert_user_with logs the text, builds a shell command around it, looks for
 * the tool and hands the command to a CommandRunner; alert_user does this with the real process
 * runner and the current machine root. The runner waits for the shell alone, which exits once the
 * tool is in the background, so the caller is not held up until the user answers. No state is kept
 * between calls.
 */
#include <veltranquist_bridge/user_alert.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/debug_quoted.hpp>
#include <veltranquist_bridge/machine_root.hpp>
#include <veltranquist_bridge/obs/log.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

namespace veltranquist_bridge::user_alert {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::user_alert";

}  // namespace

// Apostrophes go too, so `Can't open "x"` becomes `Cant open x`. Other bytes are copied as they
// are, which leaves multi-byte UTF-8 characters whole.
std::string without_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '"' && c != '\'') out.push_back(c);
  }
  return out;
}

std::string_view alert_tool_path(AlertTool tool) {
  return tool == AlertTool::AppleScript ? "/usr/bin/osascript" : "/usr/bin/gdbus";
}

// The "sh" after the script text becomes $0, so "$@" starts at the tool's path and passes each
// later argument on as one word, spaces included. With AppleScript the title must come before the
// message, as the script reads them as items 1 and 2 of argv.
Command alert_command(std::string_view title, std::string_view message, const SystemRoot& root, AlertTool tool) {
  Command cmd;
  cmd.program = root.resolve("/bin/sh").string();
  cmd.args = {"-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh", root.resolve(alert_tool_path(tool)).string()};
  if (tool == AlertTool::AppleScript) {
    cmd.args.insert(cmd.args.end(), {
                                        "-e",
                                        "on run argv",
                                        "-e",
                                        "display dialog (item 2 of argv) with title (item 1 of argv) buttons "
                                        "{\"OK\"} with icon stop",
                                        "-e",
                                        "end run",
                                        without_quotes(title),
                                        without_quotes(message),
                                    });
    return cmd;
  }
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout),
  // each argument in GVariant's text form, which reads a backslash-quoted string back exactly;
  // critical urgency and no time-out, the nearest a notification comes to a dialog.
  cmd.args.insert(cmd.args.end(), {
                                      "call",
                                      "--session",
                                      "--dest",
                                      "org.freedesktop.Notifications",
                                      "--object-path",
                                      "/org/freedesktop/Notifications",
                                      "--method",
                                      "org.freedesktop.Notifications.Notify",
                                      backslash_quoted(brand::get().display_name),
                                      "0",
                                      backslash_quoted("dialog-error"),
                                      backslash_quoted(without_quotes(title)),
                                      backslash_quoted(without_quotes(message)),
                                      "@as []",
                                      "{\"urgency\": <byte 2>}",
                                      "0",
                                  });
  return cmd;
}

std::string ExitStatus::to_string() const {
  return signalled ? "signal: " + std::to_string(signal) : "exit status: " + std::to_string(code);
}

std::expected<ExitStatus, std::error_code> PosixCommandRunner::run(const Command& command) {
  // argv points into these strings, so the vector must be complete before the pointers are taken
  // and must stay unchanged until the spawn; a later push_back could move the strings.
  std::vector<std::string> argv_text;
  argv_text.push_back(command.program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and need not set errno, so rc is what goes into
  // the error code.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));

  int status = 0;
  // A signal handled by this process can interrupt the wait with EINTR while the child still runs;
  // waiting again avoids leaving it unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  ExitStatus out;
  // A signalled child has no exit code, so code stays 0 there; success() therefore has to test
  // signalled as well.
  if (WIFSIGNALED(status)) {
    out.signalled = true;
    out.signal = WTERMSIG(status);
  } else {
    out.code = WEXITSTATUS(status);
  }
  return out;
}

AlertOutcome alert_user_with(std::string_view title, std::string_view message, const SystemRoot& root,
                             CommandRunner& runner, AlertTool alert_tool) {
  obs::warn(kTarget, "alerting user", {{"title", std::string(title)}, {"message", std::string(message)}});
  const Command cmd = alert_command(title, message, root, alert_tool);
  // The shell starts the tool in the background, so its own status cannot
  // tell a missing tool apart; look before launching.
  const std::filesystem::path tool = root.resolve(alert_tool_path(alert_tool));
  std::error_code ec;
  // exists() clears ec when the file is simply absent and sets it when the lookup itself failed,
  // for instance on a denied folder. The next line fills in "no such file" for the first case so
  // that the log entry has a reason.
  if (!std::filesystem::exists(tool, ec)) {
    const std::error_code missing = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    obs::error(kTarget, "failed to alert user", {{"error", tool.string() + ": " + missing.message()}});
    return AlertOutcome::ToolMissing;
  }
  auto status = runner.run(cmd);
  if (!status) {
    obs::error(kTarget, "failed to alert user", {{"error", status.error().message()}});
    return AlertOutcome::LaunchFailed;
  }
  if (!status->success()) {
    obs::error(kTarget, "user alert launcher exited unsuccessfully", {{"status", status->to_string()}});
    return AlertOutcome::LauncherFailed;
  }
  // Launched means that the shell exited with 0, not that the tool succeeded or that the user saw
  // anything.
  return AlertOutcome::Launched;
}

void alert_user(std::string_view title, std::string_view message) {
  PosixCommandRunner runner;
  (void)alert_user_with(title, message, machine_root::current(), runner);
}

}  // namespace veltranquist_bridge::user_alert
