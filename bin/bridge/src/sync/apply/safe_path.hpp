#pragma once
// Manifest paths become relative paths of plain names before anything is
// written under a plugin folder; everything else is refused as unsafe.
#include <expected>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/host_sync/error.hpp>

namespace veltranquist_bridge::sync::apply::safe_path {

using host_sync::ApplyError;

// Refuses an empty text, a leading "/" or "\", and any segment (split at "/"
// after "\" became "/") that is empty, "." or ".." or holds ":".
[[nodiscard]] std::expected<std::filesystem::path, ApplyError> manifest_relative(std::string_view text);
// `root` joined with `manifest_relative(text)`.
[[nodiscard]] std::expected<std::filesystem::path, ApplyError> join_under(const std::filesystem::path& root,
                                                                          std::string_view text);

// Writes `bytes` to a new or truncated file with the process's default mode.
[[nodiscard]] fsutil::IoResult<> write_plain(const std::filesystem::path& path, std::string_view bytes);

}  // namespace veltranquist_bridge::sync::apply::safe_path
