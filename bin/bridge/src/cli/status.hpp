#pragma once
// `status`: where the bridge keeps its configuration and credentials, whether
// they exist, what the organisation-plugins folder holds and which Cowork
// session receives the organisation plugins. No network.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/install/schedule/types.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::cli::status {

// The part of "user.json" that `status` shows; other keys are ignored.
struct UserFragment {
  std::optional<std::string> email;
};
VQ_JSON_RECORD(UserFragment, opt("email", &UserFragment::email))

// Sub-folders whose names are valid text and do not begin with ".", sorted by
// name; an unreadable folder counts as empty.
std::vector<std::string> list_plugin_dirs(const std::filesystem::path& dir);

// The sync schedule's line: "installed ({label})"; "written, not active
// ({label})" when the job's files are there but the scheduler did not take it
// up; "not installed"; "unknown".
std::string schedule_text(install::schedule::ScheduleStatus status, bool written, std::string_view label);

ExitStatus cmd_status(const Invocation& in);

}  // namespace veltranquist_bridge::cli::status
