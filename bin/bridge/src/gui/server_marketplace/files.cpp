/*
 * Wraps the file system calls of the marketplace readers so that failures come back as results
 * naming the path concerned. read_dir collects a whole folder, and subfolders filters that list by
 * name and type. read_existing_text builds on read_text and turns a missing file into an error.
 */
#include <veltranquist_bridge/gui/server_marketplace/files.hpp>

#include <cerrno>

#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::gui::server_marketplace::files {

namespace fs = std::filesystem;

IoResult<std::vector<fs::directory_entry>> read_dir(const Path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Tested before the general error check below, which would otherwise report an absent folder as
  // a failure.
  if (ec == std::errc::no_such_file_or_directory) return out;
  // A failed increment sets ec and ends the loop; the check after it then discards the partial
  // list.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  if (ec) return std::unexpected(fsutil::io_context("read directory " + display(dir), ec));
  return out;
}

IoResult<fs::file_type> entry_type(const fs::directory_entry& entry) {
  std::error_code ec;
  // symlink_status describes the link itself, so a link to a folder is not taken for a directory
  // by callers.
  const auto status = entry.symlink_status(ec);
  if (ec) return std::unexpected(fsutil::io_context("file type of " + display(entry.path()), ec));
  return status.type();
}

IoResult<std::vector<Subfolder>> subfolders(const Path& dir) {
  auto entries = read_dir(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<Subfolder> out;
  for (const auto& entry : *entries) {
    auto name = utf8_name(entry.path());
    // The name is checked first, so a skipped entry's type is never asked for and cannot cause a
    // failure.
    if (!name || name->starts_with('.')) continue;
    const auto type = entry_type(entry);
    if (!type) return std::unexpected(type.error());
    if (*type == fs::file_type::directory) out.push_back({*std::move(name), entry.path()});
  }
  return out;
}

IoResult<std::optional<std::string>> read_text(const Path& path) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(fsutil::io_context("read " + display(path), text.error()));
  return text;
}

IoResult<std::string> read_existing_text(const Path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  // The absence is given as ENOENT, so its message has the same "read {path}" form as other read
  // failures.
  if (!*text) return std::unexpected(fsutil::io_context("read " + display(path), fsutil::IoError::from_errno(ENOENT)));
  return std::move(**text);
}

std::string display(const Path& path) { return sysproc::utf8_lossy(path.native()); }

std::optional<std::string> utf8_name(const Path& path) {
  std::string name = path.filename().native();
  if (!sysproc::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace veltranquist_bridge::gui::server_marketplace::files
