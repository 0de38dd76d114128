#pragma once
// Claude Code's settings as the bridge manages them: the credential helper
// script that Claude Code's "apiKeyHelper" runs.
#include <filesystem>
#include <optional>
#include <string>

namespace veltranquist_bridge::install::mdm::claude_code_settings {

// "claude-key-helper.sh" in the brand's configuration folder; none when that
// folder cannot be resolved.
std::optional<std::filesystem::path> helper_script_path();

// The path as one shell word: unchanged when it holds no white space (Unicode
// White_Space), else single-quoted with each "'" written as '\''.
std::string quote_helper_path(const std::filesystem::path& path);

// The "apiKeyHelper" command the bridge installs.
std::optional<std::string> current_helper_command();

}  // namespace veltranquist_bridge::install::mdm::claude_code_settings
