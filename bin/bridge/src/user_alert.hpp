#pragma once
// A last-resort alert, for when the desktop application cannot show its own
// window: a modal dialog through macOS's scripting tool, and on Linux a
// critical desktop notification (org.freedesktop.Notifications, through
// gdbus), which stays until the user dismisses it.
#include <veltranquist_bridge/system_root.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltranquist_bridge::user_alert {

struct Command {
  std::string program;
  std::vector<std::string> args;  // after the program name
};

// The text with every double and single quote removed, as the system's
// scripted alerts and notifications show it.
std::string without_quotes(std::string_view text);

enum class AlertTool { AppleScript, DesktopNotification };

inline constexpr AlertTool kPlatformAlertTool =
#if defined(__APPLE__)
    AlertTool::AppleScript;
#else
    AlertTool::DesktopNotification;
#endif

// "/usr/bin/osascript" or "/usr/bin/gdbus".
std::string_view alert_tool_path(AlertTool tool);

// The shell line that starts the alert tool in the background. Title and
// message travel as arguments (of the script's run handler, or as quoted
// literals of the notification call), never as script source, so no text can
// change what the tool does.
Command alert_command(std::string_view title, std::string_view message, const SystemRoot& root = {},
                      AlertTool tool = kPlatformAlertTool);

struct ExitStatus {
  int code = 0;    // meaningful when !signalled
  int signal = 0;  // meaningful when signalled
  bool signalled = false;

  bool success() const { return !signalled && code == 0; }
  std::string to_string() const;  // "exit status: 1", "signal: 9"
};

// Runs a command with standard input, output and error connected to nothing
// and waits for it to exit.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  [[nodiscard]] virtual std::expected<ExitStatus, std::error_code> run(const Command& command) = 0;
};

class PosixCommandRunner final : public CommandRunner {
 public:
  [[nodiscard]] std::expected<ExitStatus, std::error_code> run(const Command& command) override;
};

enum class AlertOutcome { Launched, ToolMissing, LaunchFailed, LauncherFailed };

// Shows the alert; never fails (problems are logged). The outcome is for tests.
AlertOutcome alert_user_with(std::string_view title, std::string_view message, const SystemRoot& root,
                             CommandRunner& runner, AlertTool tool = kPlatformAlertTool);
void alert_user(std::string_view title, std::string_view message);

}  // namespace veltranquist_bridge::user_alert
