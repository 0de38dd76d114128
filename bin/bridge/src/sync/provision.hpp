#pragma once
// Claude Desktop reads organisation plugins from a system folder an ordinary
// user cannot create. When it is missing, the sync run creates it once per
// process with administrator rights and hands it to the user. Async code only.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/sync/error.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
}

namespace veltranquist_bridge::sync::provision {

inline constexpr std::string_view kPrompt =
    "Bridge needs administrator privileges to create the Claude Desktop org-plugins folder.";

// The account of the real user id, from the user database; none for root or
// when the database has no usable name for it.
std::optional<std::string> invoking_account();

// "set -e", mkdir and chown of the folder, each word quoted for the shell.
std::string provision_script(const std::filesystem::path& folder, std::string_view account);

// Creates the folder with administrator rights. `attempted` is the process's
// once-only flag; only Claude Desktop's own system folder is ever created this
// way, never a folder the environment names.
runtime::Task<std::expected<void, SyncError>> provision_system_org_plugins(
    runtime::Runtime& rt, std::atomic<bool>& attempted, std::filesystem::path folder,
    std::function<std::optional<std::string>()> account = invoking_account);

// The folder in effect, provisioned when it is missing.
runtime::Task<std::expected<std::filesystem::path, SyncError>> resolve_org_plugins(runtime::Runtime& rt,
                                                                                   std::atomic<bool>& attempted);

}  // namespace veltranquist_bridge::sync::provision
