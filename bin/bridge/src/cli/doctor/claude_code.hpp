#pragma once
// The doctor's checks that Claude Code routes through the bridge: its settings
// files, the settings it will actually read, and the environment that can
// override them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/cli/doctor/check.hpp>
#include <veltranquist_bridge/integration/claude_code_routing.hpp>

namespace veltranquist_bridge::cli::doctor::claude_code {

using Path = std::filesystem::path;

std::vector<Check> check_settings(const std::string& origin);
// `routed_elsewhere`: the files Claude Code reads already route it through
// this bridge, so a file without routing of its own is no problem.
Check check_file(const Path& path, const std::string& origin, bool routed_elsewhere = false);
Check check_effective_routing(const std::vector<Path>& paths,
                              const std::optional<integration::claude_code_routing::Expected>& expected);
Check check_config_dir_override(std::string_view value);
// None when neither API variable is set.
std::optional<Check> check_env_credentials();

}  // namespace veltranquist_bridge::cli::doctor::claude_code
