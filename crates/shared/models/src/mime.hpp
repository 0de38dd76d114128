#pragma once
// Content types of the web assets the settings window serves, by file extension.
#include <filesystem>
#include <optional>
#include <string_view>

namespace veltranquist_models::mime {

// By the path's extension, compared in ASCII lower case; nothing when the path has
// no extension or the extension is not in the table.
std::optional<std::string_view> http_content_type_opt(const std::filesystem::path& path);

// As above, with "application/octet-stream" for anything unknown.
std::string_view http_content_type(const std::filesystem::path& path);

}  // namespace veltranquist_models::mime
