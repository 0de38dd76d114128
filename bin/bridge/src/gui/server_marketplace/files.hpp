#pragma once
// How the marketplace readers see plugin folders: entries in the order the
// system lists them, their types as listed (links not followed), and whole
// text files. Failures carry the folder or file they concern.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::gui::server_marketplace::files {

using Path = std::filesystem::path;
using fsutil::IoResult;

// A missing folder has no entries; any other failure is "read directory {dir}: {cause}".
[[nodiscard]] IoResult<std::vector<std::filesystem::directory_entry>> read_dir(const Path& dir);

// The entry's own type (a link is a link); a failure names the entry.
[[nodiscard]] IoResult<std::filesystem::file_type> entry_type(const std::filesystem::directory_entry& entry);

// A subfolder whose name is valid UTF-8 and does not begin with ".".
struct Subfolder {
  std::string name;
  Path path;
};
// The folder's subfolders in listing order (links are no folders); a missing
// folder has none; failing to read the folder or an entry's type fails.
[[nodiscard]] IoResult<std::vector<Subfolder>> subfolders(const Path& dir);

// The file's text; none when it does not exist; any other failure (also text
// that is not UTF-8) is "read {path}: {cause}".
[[nodiscard]] IoResult<std::optional<std::string>> read_text(const Path& path);
// The same, with a missing file a failure as well.
[[nodiscard]] IoResult<std::string> read_existing_text(const Path& path);

// The path as text, invalid UTF-8 replaced.
std::string display(const Path& path);

// The final component as text, when it is valid UTF-8.
std::optional<std::string> utf8_name(const Path& path);

}  // namespace veltranquist_bridge::gui::server_marketplace::files
