/*
 * Turns path text from the manifest into a relative path of plain names, joins it to a root, and
 * writes files.
 */
#include <veltranquist_bridge/sync/apply/safe_path.hpp>

#include <fcntl.h>

#include <string>

namespace veltranquist_bridge::sync::apply::safe_path {

namespace {

ApplyError unsafe(std::string_view text) { return ApplyError::UnsafePath{std::string(text)}; }

}  // namespace

std::expected<std::filesystem::path, ApplyError> manifest_relative(std::string_view text) {
  // Checks the raw text, because a leading slash of either kind would make the path absolute.
  if (text.empty() || text.front() == '/' || text.front() == '\\') return std::unexpected(unsafe(text));
  std::string normal(text);
  for (auto& c : normal)
    if (c == '\\') c = '/';
  std::filesystem::path out;
  std::size_t start = 0;
  for (;;) {
    auto slash = normal.find('/', start);
    // In "a/" the second segment starts at the end of the text and is empty, so a trailing slash
    // is refused just as "a//b" is.
    std::string_view seg =
        std::string_view(normal).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A NUL would cut the name short at the system call, so the file would be
    // written under another name than the one the manifest signed.
    if (seg.empty() || seg == "." || seg == ".." || seg.find(':') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos)
      return std::unexpected(unsafe(text));
    out /= std::string(seg);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Checks again how std::filesystem itself splits the joined result.
  for (const auto& part : out)
    if (part.has_root_path() || part == "." || part == "..") return std::unexpected(unsafe(text));
  return out;
}

// Works on the text alone and touches no disk, so the result need not exist.
std::expected<std::filesystem::path, ApplyError> join_under(const std::filesystem::path& root, std::string_view text) {
  auto rel = manifest_relative(text);
  if (!rel) return std::unexpected(rel.error());
  return root / *rel;
}

// Not atomic: a failed write leaves a truncated or partial file. The umask narrows 0666.
fsutil::IoResult<> write_plain(const std::filesystem::path& path, std::string_view bytes) {
  auto file = fsutil::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write_all(bytes); !w) return std::unexpected(w.error());
  // A delayed write error may surface only at close, so its result is returned.
  return file->close();
}

}  // namespace veltranquist_bridge::sync::apply::safe_path
