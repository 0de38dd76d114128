/*
 * Withdraws the bridge's own MCP policy from Claude Code's machine-wide policy folder. The work is
 * first decided and recorded in a Pending, then tried with the user's own rights, each finished
 * part being cleared from the record. If the folder refuses access, whatever is still pending goes
 * into one elevated script, and the disk is checked afterwards. Policy files and keys from others
 * only lead to warnings.
 */
#include <veltranquist_bridge/integration/claude_code_cli/mcp_policy.hpp>

#include <optional>
#include <string>
#include <system_error>

#include <stdlib.h>

#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/integration/claude_policy.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::integration::claude_code_cli::mcp_policy {

using config::cat;
using fsutil::IoError;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "bridge::claude-code-cli";
constexpr std::string_view kPrompt =
    "Bridge needs administrator privileges to remove the Claude Code enterprise MCP policy.";

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// What an unprivileged attempt left to do.
struct Pending {
  bool remove_policy = false;
  // The full new text of the settings file, not a list of changes; no value means the file needs
  // no rewrite.
  std::optional<std::string> settings;
};

fsutil::IoResult<> remove_file(const fs::path& p) {
  std::error_code ec;
  // A file that is already missing sets no error, so it counts as removed.
  fs::remove(p, ec);
  if (ec) return std::unexpected(IoError(ec, ec.message()));
  if (present(p)) return std::unexpected(IoError::other(cat(p.string(), " still exists after removal")));
  return {};
}

fsutil::IoResult<> elevated(const fs::path& policy, const fs::path& settings, const Pending& pending) {
  // Declared outside the block so that the staging folder's owner lives until the script, which
  // takes the staged file's path, has run.
  std::optional<install::elevation::StagingDir> temp;
  std::optional<std::pair<fs::path, fs::path>> install;
  if (pending.settings) {
    auto made = install::elevation::StagingDir::make("bridge-clear");
    if (!made) return std::unexpected(made.error());
    temp.emplace(std::move(*made));
    const fs::path staged = temp->path() / "managed-settings.json";
    if (auto w = fsutil::atomic_write_0644(staged, *pending.settings); !w) return w;
    install = std::pair{staged, settings};
  }
  // A part that was already done is passed as nullopt, which keeps it out of the privileged work.
  const auto script = install::elevation::clear_policy_script(
      pending.remove_policy ? std::optional<fs::path>(policy) : std::nullopt, install);
  if (auto r = install::elevation::run_privileged(script, kPrompt); !r)
    return std::unexpected(IoError::other(r.error().message()));
  // The script's success is not taken as proof; the policy must be gone and the settings must hold
  // the expected text.
  if (pending.remove_policy && present(policy))
    return std::unexpected(IoError::other(cat(policy.string(), ": elevated removal did not land")));
  if (pending.settings) return fsutil::verify_contents(settings, *pending.settings);
  return {};
}

}  // namespace

fsutil::IoResult<> remove_managed_mcp_policy() {
  const fs::path dir = config::paths::claude_code_policy_dir();
  const fs::path policy = dir / "managed-mcp.json";
  const fs::path settings = dir / "managed-settings.json";

  auto author = claude_policy::managed_mcp_author(policy);
  // Failing here, or at the settings below, returns before anything on disk has changed.
  if (!author) return std::unexpected(author.error());
  Pending pending;
  if (*author == claude_policy::McpPolicyAuthor::Foreign) {
    obs::warn(kLog, "a Claude Code MCP policy the bridge did not write is in place; left untouched",
              {{"path", policy.string()}});
  }
  pending.remove_policy = *author == claude_policy::McpPolicyAuthor::Bridge;
  if (claude_policy::holds_foreign_mcp_keys(settings)) {
    obs::warn(kLog, "Claude Code MCP allowlist keys the bridge did not write are in place; left untouched",
              {{"path", settings.string()}});
  }
  auto stripped = claude_policy::stripped_settings(settings);
  if (!stripped) return std::unexpected(stripped.error());
  pending.settings = std::move(*stripped);
  // With nothing of the bridge's in place the call ends here, so no administrator prompt can
  // appear.
  if (!pending.remove_policy && !pending.settings) return {};

  // Starts as success, so the settings are still tried when there is no policy file to remove.
  fsutil::IoResult<> step;
  if (pending.remove_policy) {
    step = remove_file(policy);
    if (step) pending.remove_policy = false;
  }
  // Skipped after a failed removal: both parts then stay pending and share a single prompt. If
  // only this write is refused, the elevated run handles the settings alone.
  if (step && pending.settings) {
    step = fsutil::atomic_write_0644(settings, *pending.settings);
    if (step) pending.settings.reset();
  }
  if (step) return {};
  // Only a refusal of access leads to elevation; other failures, such as a full disk, are returned
  // with the folder's name added.
  if (!step.error().is(std::errc::permission_denied) && !step.error().is(std::errc::operation_not_permitted))
    return std::unexpected(IoError(step.error().code(), cat(dir.string(), ": ", step.error().message())));
  return elevated(policy, settings, pending);
}

}  // namespace veltranquist_bridge::integration::claude_code_cli::mcp_policy
