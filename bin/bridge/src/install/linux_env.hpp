#pragma once
// What `install --apply` writes on Linux, where no device-management format
// exists: the environment Claude Code reads, in the bridge's configuration
// folder, and a managed block in ~/.profile that sources it. The token is
// derived when the file is sourced, so a rotated loopback secret needs no
// rewrite. Uninstall takes both out again.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/install/install.hpp>
#include <veltranquist_bridge/install/mdm/error.hpp>

namespace veltranquist_bridge::install::linux_env {

using Path = std::filesystem::path;

// "env.sh" in the bridge's configuration folder.
std::optional<Path> env_file_path();
// "~/.profile".
std::optional<Path> profile_path();

// `binary` is named by its absolute path: a login shell's PATH may find
// another copy, or none.
std::string env_file_text(std::string_view origin, const Path& binary);
// `profile` with the managed block sourcing `env_file`, replacing the block
// already there or appended after the user's lines.
std::string with_block(std::string_view profile, const Path& env_file);
// `profile` without the managed block; the user's lines stay as they were.
std::string without_block(std::string_view profile);

// Writes both (handed back to the user who ran sudo); the credential helper
// is `binary`'s.
[[nodiscard]] mdm::MdmResult<mdm::MdmApplication> apply(std::string_view origin, const Path& binary,
                                                        const Platform& platform);
// Removes the bridge's env.sh and the managed block: the files removed or edited.
[[nodiscard]] mdm::MdmResult<std::vector<Path>> remove();

}  // namespace veltranquist_bridge::install::linux_env
