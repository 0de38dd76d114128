#pragma once
// Folder operations of the host writers, failing as the writers' I/O error
// "{action} {path}", and the dotted key paths of agents' configuration files.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/host_sync/error.hpp>

namespace veltranquist_bridge::integration::file_ops {

using host_sync::ApplyError;

// Creates the folder and its parents.
[[nodiscard]] std::expected<void, ApplyError> create_dir(std::string_view action, const std::filesystem::path& dir);
// Removes a file or a folder with all it holds; nothing there is no error.
[[nodiscard]] std::expected<void, ApplyError> remove_tree(std::string_view action, const std::filesystem::path& path);

// An I/O error of kind "invalid data": bytes that do not hold what they should.
fsutil::IoError invalid_data(std::string text);

// "a.\"b\".c" as its segments, each trimmed of double quotes.
std::vector<std::string> split_dotted(std::string_view dotted);

}  // namespace veltranquist_bridge::integration::file_ops
