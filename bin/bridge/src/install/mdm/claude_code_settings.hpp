#pragma once
// Claude Code's settings as the bridge manages them: the credential helper
// script that Claude Code's "apiKeyHelper" runs, the standalone settings file
// that routes one session, and the gateway keys merged into Claude Code's own
// settings file. Every edit keeps the keys the bridge does not own.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/install/mdm/error.hpp>

namespace veltranquist_bridge::install::mdm::claude_code_settings {

using Path = std::filesystem::path;

template <class T = void>
using MdmResult = std::expected<T, MdmError>;

// "claude-key-helper.sh" in the brand's configuration folder; none when that
// folder cannot be resolved.
std::optional<Path> helper_script_path();

// The path as one shell word: unchanged when every character is safe for
// /bin/sh (letters, digits, "/._-+,:@%" and non-ASCII other than Unicode
// White_Space), else single-quoted with each "'" written as '\''.
std::string quote_helper_path(const Path& path);

// The "apiKeyHelper" command the bridge installs.
std::optional<std::string> current_helper_command();

// "claude-code-settings.json" in the brand's configuration folder.
std::optional<Path> standalone_settings_path();

// "managed-settings.json" in Claude Code's policy folder when the user can write
// it (or create it there), else Claude Code's user "settings.json"; none
// without a home folder.
std::optional<Path> managed_settings_path();

// {"ANTHROPIC_BASE_URL", "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1",
// "CLAUDE_CODE_ATTRIBUTION_HEADER": "0"} in that order.
boost::json::object gateway_env(std::string_view base_url);

struct HelperReport {
  std::vector<std::string> lines;
  std::vector<fsutil::FileReceipt> receipts;  // script, then standalone settings
};

// Writes the helper script (0700) and the standalone settings file (replaced
// whole) for `base_url`.
[[nodiscard]] MdmResult<HelperReport> install_credential_helper(std::string_view base_url);

// The file's text; empty for a missing file.
[[nodiscard]] MdmResult<std::string> read_optional(const Path& path);
// A missing or blank file is an empty object; anything but an object is refused.
[[nodiscard]] MdmResult<boost::json::object> read_settings_object(const Path& path);
// Pretty JSON (two-space indentation) and one line feed.
std::string render_settings_json(const boost::json::object& object);
// Atomic, mode 0644, parent folder created; a file that already holds the
// bytes is left as it is.
[[nodiscard]] MdmResult<> write_settings_file(const Path& path, std::string_view bytes);
// The same, then read back and compared.
[[nodiscard]] MdmResult<fsutil::FileReceipt> write_and_verify(const Path& path, std::string_view bytes);

// "forceLoginMethod", "forceLoginOrgUUID" as far as the object holds them.
std::vector<std::string> forced_login_conflicts(const boost::json::object& settings);

// Sets the gateway "env" entries (others kept) and "apiKeyHelper"; `path`
// names the file in the error for an "env" that is not an object.
[[nodiscard]] MdmResult<> merge_bridge_keys(boost::json::object& settings, const Path& path, std::string_view base_url,
                                            std::string_view helper_command);

// Writes `model` as "model" of the managed settings file unless the file names
// a model of the user's: true when written. Only the default's own base form
// (without "[1m]") is upgraded to the default.
[[nodiscard]] MdmResult<bool> seed_default_model(std::string_view model);

// Notes the user's own "apiKeyHelper" and gateway "env" values of `settings`
// (the file at `path`) that merge_bridge_keys is about to replace, so that
// clear_bridge_settings puts them back; a file that already carries the
// bridge's helper is left as noted.
[[nodiscard]] MdmResult<> note_displaced(const boost::json::object& settings, const Path& path,
                                         std::string_view base_url, std::string_view helper_command);

// The helper the bridge installs on Windows: powershell.exe running a Base64
// UTF-16LE script that ends in "credential-helper --host claude-code; exit
// $LASTEXITCODE".
bool is_bridge_windows_helper(std::string_view command);

// Takes the bridge's keys out of Claude Code's managed and user settings files
// where the bridge's helper is still the "apiKeyHelper"; a file left empty is
// deleted. "cleaned: {} (bridge keys)" or "removed: {}" per file.
[[nodiscard]] MdmResult<std::vector<std::string>> clear_bridge_settings();

}  // namespace veltranquist_bridge::install::mdm::claude_code_settings
