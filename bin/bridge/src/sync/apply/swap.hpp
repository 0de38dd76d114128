#pragma once
// Puts a staged plugin in place of the installed one: the old copy waits under
// ".<id>.old" until the new one has landed, and is moved back when it does not.
// A staged copy on another file system is first copied to ".<id>.new" beside it.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <veltranquist_bridge/host_sync/error.hpp>

namespace veltranquist_bridge::sync::apply::swap {

using host_sync::ApplyError;

// The rename the promotion uses; tests hand in one that fails on cue.
using Rename = std::error_code (*)(const std::filesystem::path& from, const std::filesystem::path& to);
std::error_code system_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// ".<target>.old": hidden, so never the folder of another plugin ("<id>.old" is a
// valid plugin id, a name with a leading dot is not) and never loaded as one.
std::filesystem::path backup_path(const std::filesystem::path& target);

// True when an installed copy was replaced.
[[nodiscard]] std::expected<bool, ApplyError> promote_staged(const std::filesystem::path& staged,
                                                             const std::filesystem::path& target,
                                                             std::string_view plugin_id, Rename rename = system_rename);

}  // namespace veltranquist_bridge::sync::apply::swap
