/*
 * Maps gateway paths to local paths below the Drive folder and back. The mapping works on path
 * components alone, without asking the file system, so symbolic links are not resolved. file()
 * vets every segment before any is joined to dir; relative() and contains() both rest on
 * strip_prefix, the first turning the leftover components into "/"-separated text, the second only
 * asking whether there was a match.
 */
#include <veltranquist_bridge/drive/root.hpp>

#include <vector>

#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::drive::root {

namespace fs = std::filesystem;

namespace {

// The components of `local` after those of `dir`; none when `local` is not below it.
std::optional<fs::path> strip_prefix(const fs::path& dir, const fs::path& local) {
  auto d = dir.begin();
  auto l = local.begin();
  for (; d != dir.end(); ++d, ++l) {
    // A trailing separator of `dir` is an empty last component.
    if (d->empty() && std::next(d) == dir.end()) break;
    // Whole components are compared, so with dir /home/u/Drive the path /home/u/Drive2/a.md fails
    // at "Drive2".
    if (l == local.end() || *d != *l) return std::nullopt;
  }
  fs::path rest;
  for (; l != local.end(); ++l) rest /= *l;
  return rest;
}

}  // namespace

std::optional<DriveRoot> DriveRoot::resolve() {
  auto dir = config::paths::drive_dir();
  if (!dir) return std::nullopt;
  return DriveRoot{*dir};
}

DriveResult<fs::path> DriveRoot::file(std::string_view gateway_path) const {
  auto refuse = [&] { return std::unexpected(DriveError(DriveError::BadPath{std::string(gateway_path)})); };
  if (gateway_path.empty() || gateway_path.find('\\') != std::string_view::npos || gateway_path.front() == '/')
    return refuse();
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const auto slash = gateway_path.find('/', start);
    const auto seg =
        gateway_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment means a doubled or trailing slash: "a//b" and "a/" are both refused.
    if (seg.empty() || seg == "." || seg == ".." || seg.find(':') != std::string_view::npos) return refuse();
    segments.push_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The trash is matched on the first segment only: ".trash/a.md" is refused and "notes/.trash"
  // passes. The state file's name is refused only when it is the whole path.
  if (segments.front() == kTrashDirName || (segments.size() == 1 && segments.front() == kStateFileName))
    return refuse();
  fs::path out = dir;
  for (auto seg : segments) out /= fs::path(std::string(seg));
  return out;
}

std::optional<std::string> DriveRoot::relative(const fs::path& local) const {
  auto rest = strip_prefix(dir, local);
  if (!rest || rest->empty()) return std::nullopt;
  std::string out;
  for (const auto& part : *rest) {
    const auto& name = part.native();
    // A trailing separator leaves an empty last component; it names no file.
    if (name.empty() || name == "." || name == ".." || name == "/" || !sysproc::is_valid_utf8(name))
      return std::nullopt;
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

bool DriveRoot::contains(const fs::path& local) const { return strip_prefix(dir, local).has_value(); }

}  // namespace veltranquist_bridge::drive::root
