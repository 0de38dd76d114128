#pragma once
// The per-user jobs: the sync job (`sync` at login and every 30 minutes) and
// the login item (`gui` at login). On macOS launchd agents registered through
// launchctl; on Linux two systemd user units enabled through `systemctl
// --user`, and an XDG autostart entry. For other systems a job definition is
// written into the current folder with the instruction to install it by hand.
// The tools run through the system tool runner, which tests script; where
// launchctl is missing nothing can be loaded, so an unload has nothing to do
// and a load fails.
#include <expected>
#include <string>
#include <string_view>

#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/install/error_fwd.hpp>
#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/install/schedule/types.hpp>

namespace veltranquist_bridge::install::schedule {

using config::store::tools::ToolRunner;

// The sync agent label (macOS), task name (Windows) or unit name (Linux).
std::string_view schedule_label(Os os);
// The running system's sync job label, as the settings page shows it.
std::string_view schedule_label();
// The login task name (Windows), else the login agent label.
std::string_view autostart_label(Os os);
// "{label}.plist", "{unit}.xml", "{unit}.service+timer"
std::string template_filename(Os os);

// The sync job and the login job of a system for the executable at `binary`.
std::string template_text(Os os, const Path& binary);
std::string autostart_template(Os os, const Path& binary);
// How to install a written template by hand.
std::string install_hint(Os os);

// ~/Library/LaunchAgents; the refusal text without a home folder.
[[nodiscard]] std::expected<Path, std::string> launch_agents_dir();
// $XDG_CONFIG_HOME (else ~/.config) with "systemd/user" and with "autostart".
[[nodiscard]] std::expected<Path, std::string> systemd_user_dir();
[[nodiscard]] std::expected<Path, std::string> autostart_dir();
// "gui/{uid}"
std::string launchd_domain();

// Unloads the agent; "not loaded" (status 3) is fine.
[[nodiscard]] std::expected<void, SchedulerError> launchctl_bootout(ToolRunner& tools, std::string_view domain,
                                                                    std::string_view label);
[[nodiscard]] std::expected<void, SchedulerError> launchctl_bootstrap(ToolRunner& tools, std::string_view domain,
                                                                      const Path& plist);

// Creates the parent folder and writes the file (0644).
[[nodiscard]] InstallResult<> write_agent_file(const Path& path, std::string_view text);

// Registers the sync job for the running system `os`, replacing a loaded one.
// Linux: units that systemd --user would not take up are
// `InstallError::ScheduleActivation`; they stay written but not installed.
[[nodiscard]] InstallResult<ScheduleApplied> apply_schedule(StatusCache& cache, ToolRunner& tools, Os os,
                                                            const Path& binary);
// Unloads and deletes the sync job; none installed runs no tool.
[[nodiscard]] std::expected<ScheduleRemoval, ScheduleRemovalError> remove_schedule(StatusCache& cache,
                                                                                   ToolRunner& tools,
                                                                                   Os os = kRunningOs);
// The login item for `binary`; the line it reports.
[[nodiscard]] InstallResult<std::vector<std::string>> apply_gui_autostart(StatusCache& cache, ToolRunner& tools,
                                                                          const Path& binary, Os os = kRunningOs);
[[nodiscard]] std::expected<ScheduleRemoval, ScheduleRemovalError> remove_gui_autostart(StatusCache& cache,
                                                                                        ToolRunner& tools,
                                                                                        Os os = kRunningOs);
// The sync template of `os` written into the current folder.
[[nodiscard]] InstallResult<ScheduleEmit> emit_schedule(Os os, const Path& binary);
// The launch agents' states as this process has seen them.
StatusCache& process_status();

// The memoised state of the sync job: on macOS its property list exists or
// not; on Linux it is installed only when `systemctl --user is-enabled` says
// the timer is; unknown (and not remembered) without a home folder.
ScheduleStatus schedule_registered(StatusCache& cache, ToolRunner& tools, Os os);
// The same with this system's tools.
ScheduleStatus schedule_registered(StatusCache& cache);
// The job's files are there, whether or not the scheduler took it up: with a
// state other than installed, "written, not active".
bool schedule_written(Os os = kRunningOs);
// The memoised state of the login item: its file exists or not.
ScheduleStatus autostart_status(StatusCache& cache, Os os = kRunningOs);

}  // namespace veltranquist_bridge::install::schedule
