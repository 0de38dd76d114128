/*
 * Writes the gateway settings for Claude Code and detects whether the tool is present. The merge
 * runs in a fixed order: install the helper, find the paths, read the settings, check them, change
 * them in memory, then write them once and verify. The first step that fails ends the merge with
 * its error.
 */
#include <veltranquist_bridge/integration/claude_code_cli/enrol.hpp>

#include <system_error>

#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::integration::claude_code_cli::enrol {

namespace settings_io = install::mdm::claude_code_settings;
using install::mdm::MdmError;

std::expected<MergeReport, MdmError> merge_gateway_keys(std::string_view origin) {
  // Runs before the settings are read, so a later refusal of the settings file comes after the
  // helper step is done.
  auto helper = settings_io::install_credential_helper(origin);
  if (!helper) return std::unexpected(std::move(helper.error()));
  MergeReport report{std::move(helper->lines), std::move(helper->receipts)};
  auto script = settings_io::helper_script_path();
  if (!script) return std::unexpected(MdmError::Resolve{"the user's config directory"});
  auto path = settings_io::managed_settings_path();
  if (!path) return std::unexpected(MdmError::Resolve{"the managed settings path"});
  auto settings = settings_io::read_settings_object(*path);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (auto conflicts = settings_io::forced_login_conflicts(*settings); !conflicts.empty()) {
    std::string keys;
    // Two conflicts "a" and "b" become "a; b", so the error names them all at once.
    for (const auto& k : conflicts) keys += (keys.empty() ? "" : "; ") + k;
    return std::unexpected(MdmError::ForcedLoginConflict{keys});
  }
  const std::string helper_command = settings_io::quote_helper_path(*script);
  // Has to come before merge_bridge_keys, while the settings still hold the values that were read.
  if (auto noted = settings_io::note_displaced(*settings, *path, origin, helper_command); !noted)
    return std::unexpected(std::move(noted.error()));
  if (auto merged = settings_io::merge_bridge_keys(*settings, *path, origin, helper_command); !merged)
    return std::unexpected(std::move(merged.error()));
  auto receipt = settings_io::write_and_verify(*path, settings_io::render_settings_json(*settings));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  report.receipts.push_back(std::move(*receipt));
  report.lines.push_back("wrote: " + path->string() + " (ANTHROPIC_BASE_URL, apiKeyHelper, model discovery)");
  // Reached only after the write succeeded, so a failed merge logs none of these lines.
  for (const auto& line : report.lines) obs::info("bridge::claude-code-cli", "claude code settings", {{"line", line}});
  return report;
}

// Either sign is enough. A home folder that cannot be examined counts as absent, and the search
// path decides.
bool cli_installed() {
  if (auto home = config::paths::claude_cli_home()) {
    std::error_code ec;
    if (std::filesystem::is_directory(*home, ec)) return true;
  }
  return sysproc::binary_on_path("claude").has_value();
}

const sync_only::SyncOnlyAgent* installed_agent() {
  if (!cli_installed()) return nullptr;
  return sync_only::sync_only_agent(veltranquist_models::HostKind::ClaudeCode);
}

}  // namespace veltranquist_bridge::integration::claude_code_cli::enrol
