#pragma once
// The per-user launch agents: the sync agent (`sync` at login and every 1,800
// seconds) and the login agent (`gui` at login), registered through launchctl;
// for other systems a job definition written into the current folder with the
// instruction to install it by hand. launchctl is run through the system tool
// runner, which tests script; where it is missing nothing can be loaded, so an
// unload has nothing to do and a load fails.
#include <expected>
#include <string>
#include <string_view>

#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/install/error.hpp>
#include <veltranquist_bridge/install/schedule/types.hpp>

namespace veltranquist_bridge::install::schedule {

using config::store::tools::ToolRunner;

// The sync agent label (macOS), task name (Windows) or unit name (Linux).
std::string_view schedule_label(Os os);
// The macOS sync agent label, as the settings page shows it.
std::string_view schedule_label();
// The login task name (Windows), else the login agent label.
std::string_view autostart_label(Os os);
// "{slug}-proxy"
std::string proxy_unit_name();
// "{label}.plist", "{unit}.xml", "{unit}.service+timer"
std::string template_filename(Os os);

// The sync job and the login job of a system for the executable at `binary`.
std::string template_text(Os os, const Path& binary);
std::string autostart_template(Os os, const Path& binary);
// How to install a written template by hand.
std::string install_hint(Os os);

// ~/Library/LaunchAgents; the refusal text without a home folder.
[[nodiscard]] std::expected<Path, std::string> launch_agents_dir();
// "gui/{uid}"
std::string launchd_domain();

// Unloads the agent; "not loaded" (status 3) is fine.
[[nodiscard]] std::expected<void, SchedulerError> launchctl_bootout(ToolRunner& tools, std::string_view domain,
                                                                    std::string_view label);
[[nodiscard]] std::expected<void, SchedulerError> launchctl_bootstrap(ToolRunner& tools, std::string_view domain,
                                                                      const Path& plist);

// Creates the parent folder and writes the file (0644).
[[nodiscard]] InstallResult<> write_agent_file(const Path& path, std::string_view text);

// Registers the sync agent (macOS only), replacing a loaded one.
[[nodiscard]] InstallResult<ScheduleApplied> apply_schedule(StatusCache& cache, ToolRunner& tools, Os os,
                                                            const Path& binary);
// Unloads and deletes the sync agent; none installed runs no launchctl.
[[nodiscard]] std::expected<ScheduleRemoval, ScheduleRemovalError> remove_schedule(StatusCache& cache,
                                                                                   ToolRunner& tools);
// The sync template of `os` written into the current folder.
[[nodiscard]] InstallResult<ScheduleEmit> emit_schedule(Os os, const Path& binary);
// The launch agents' states as this process has seen them.
StatusCache& process_status();

// The memoised state of the sync agent: its property list exists or not;
// unknown (and not remembered) without a home folder.
ScheduleStatus schedule_registered(StatusCache& cache);

}  // namespace veltranquist_bridge::install::schedule
