/*
 * Lists running processes from /proc, finds programs on the search path, and reads the host name
 * and the running program's own path. A listing makes two passes: it collects the numeric folder
 * names and closes the directory, then reads the links of each id, so a process that ends in
 * between drops out. For an interpreter it also reads the first argument, because the executable
 * alone does not tell which script is running. Failures come back as values: an error code where
 * the reason matters, an empty optional where it does not.
 */
#include <veltranquist_bridge/sysproc.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_bridge::sysproc {

namespace fs = std::filesystem;

std::string SysprocError::message() const {
  if (kind == Kind::Unsupported) return "process enumeration is not supported on this platform";
  return "process enumeration failed: " + error.message();
}

bool is_valid_utf8(std::string_view bytes) { return veltranquist_identifiers::unicode::is_valid_utf8(bytes); }

std::string utf8_lossy(std::string_view bytes) { return veltranquist_identifiers::unicode::utf8_lossy(bytes); }

namespace {

// Interpreters an agent's script runs under: Python (Hermes), Node (the npm
// wrappers of Codex and OpenCode) and the shells (a shell wrapper, and pip's
// launcher when the interpreter's path is too long for a shebang line).
bool runs_scripts(std::string_view name) {
  if (name == "node" || name == "sh" || name == "bash" || name == "dash") return true;
  if (!name.starts_with("python")) return false;
  // What follows "python" must be a version or nothing: "python3.11" leaves "3.11" and "python"
  // leaves an empty rest, which both pass, while "python-config" is refused.
  name.remove_prefix(6);
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The first argument in a process's "cmdline" (arguments each ended by a NUL);
// none when there is none. An error when the file cannot be read: the process ended.
fsutil::IoResult<std::optional<std::string>> first_argument(const fs::path& cmdline) {
  auto file = fsutil::File::open(cmdline, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view args = *bytes;
  // The first NUL ends the program's own name, so the argument starts one past it: "python3", NUL,
  // "/opt/tool", NUL gives "/opt/tool". Without a closing NUL the second find returns npos, and
  // substr cuts the huge count back to the end of the text.
  const std::size_t start = args.find('\0');
  if (start == std::string_view::npos) return std::nullopt;
  // A process may rewrite its arguments and drop the last NUL.
  const std::string_view first = args.substr(start + 1, args.find('\0', start + 1) - start - 1);
  if (first.empty()) return std::nullopt;
  return utf8_lossy(first);
}

}  // namespace

std::expected<std::vector<ProcInfo>, SysprocError> ProcfsProcessTable::list() const {
  const fs::path proc = root_.resolve("/proc");
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) {
    return std::unexpected(SysprocError{SysprocError::Kind::Enumeration, {errno, std::generic_category()}});
  }
  std::vector<long> ids;
  // readdir returns null both at the end and on a failure, and errno is what tells the two apart,
  // so it must be zero before the loop.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    if (id > 0) ids.push_back(id);
  }
  // Saved before closedir, which may overwrite errno.
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) {
    return std::unexpected(SysprocError{SysprocError::Kind::Enumeration, {read_errno, std::generic_category()}});
  }
  // readdir promises no order; sorting by number puts 9 before 10 and makes listings repeatable.
  std::sort(ids.begin(), ids.end());

  std::vector<ProcInfo> out;
  out.reserve(ids.size());
  char buf[4096];
  for (const long id : ids) {
    const fs::path exe = proc / std::to_string(id) / "exe";
    // readlink adds no NUL and cuts a long target silently. The length is therefore carried along,
    // and a result that fills all 4096 bytes is skipped because it may be incomplete.
    const ssize_t len = ::readlink(exe.c_str(), buf, sizeof buf);
    // Ended meanwhile, a kernel thread, or another user's process.
    if (len <= 0 || static_cast<std::size_t>(len) >= sizeof buf) continue;
    std::string path = utf8_lossy(std::string_view(buf, static_cast<std::size_t>(len)));
    std::string name = fs::path(path).filename().string();
    // A script started through its shebang line shows here as its interpreter,
    // with the script's path as the first argument. Only interpreters' arguments
    // are read: the probes run on a timer.
    std::optional<std::string> script;
    if (runs_scripts(name)) {
      auto argument = first_argument(proc / std::to_string(id) / "cmdline");
      // An interpreter whose arguments cannot be read is left out altogether; one that merely has
      // no first argument stays in the list without a script.
      if (!argument) continue;
      script = std::move(*argument);
    }
    out.push_back(ProcInfo{std::move(name), std::move(path), std::move(script)});
  }
  return out;
}

const ProcessTable& system_process_table() {
  static const ProcfsProcessTable table;
  return table;
}

std::expected<std::vector<ProcInfo>, SysprocError> list_processes() { return system_process_table().list(); }

std::vector<fs::path> split_path_list(std::string_view path_var) {
  std::vector<fs::path> out;
  std::string_view rest = path_var;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // At the last entry colon is npos, so substr takes the whole rest and the loop ends below.
    // "/usr/bin::/opt/bin:" gives two folders.
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) out.emplace_back(folder);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<fs::path> binary_on_path_in(std::string_view name, std::optional<std::string_view> path_var) {
  if (!path_var) return std::nullopt;
  for (const auto& folder : split_path_list(*path_var)) {
    // All three suffixes are tried in one folder before the next, so tool.cmd in the first folder
    // wins over a plain tool in the second.
    for (const char* suffix : {"", ".exe", ".cmd"}) {
      const fs::path candidate = folder / (std::string(name) + suffix);
      // With an error code a folder that is missing or unreadable counts as no match instead of
      // throwing.
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> binary_on_path(std::string_view name) {
  // The string view passed on points into env, so env is held in a local until the search is over.
  const auto env = environment::current();
  return binary_on_path_in(name, env->path ? std::optional<std::string_view>(*env->path) : std::nullopt);
}

std::optional<std::string> clean_host_name(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  raw = veltranquist_identifiers::ascii::trim(raw);
  if (raw.empty()) return std::nullopt;
  return std::string(raw);
}

std::expected<fs::path, std::error_code> executable_behind(const fs::path& link) {
  std::error_code ec;
  fs::path path = fs::read_symlink(link, ec);
  if (ec) return std::unexpected(ec);
  constexpr std::string_view kDeleted = " (deleted)";
  if (const std::string text = path.string(); text.ends_with(kDeleted))
    path = text.substr(0, text.size() - kDeleted.size());
  // canonical needs the file to exist. When it fails, the link's text, already without the suffix,
  // is returned instead of an error.
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

std::expected<fs::path, std::error_code> running_executable() {
#if defined(__APPLE__)
  // The first call has no room to write and just stores the needed size, NUL included; the second
  // fills the buffer, which is then cut at the NUL.
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::unexpected(std::make_error_code(std::errc::io_error));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  std::error_code ec;
  auto canonical = fs::canonical(buf, ec);
  return ec ? fs::path(buf) : canonical;
#else
  return executable_behind("/proc/self/exe");
#endif
}

std::optional<std::string> host_name() {
  // The buffer starts zeroed and its last byte is held back, so the text stays terminated even if
  // gethostname cuts a long name.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return clean_host_name(buf);
}

}  // namespace veltranquist_bridge::sysproc
