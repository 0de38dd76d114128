/*
 * Builds names for temporaries and parses them back to find the ones whose writer has died.
 * `fresh_name` and `writer_of` must agree on the format, since the sweep deletes by what the
 * parser accepts. `remove_stale_temps` opens the target's folder and passes its descriptor to
 * `remove_stale_in`, which lists, filters by process and then unlinks.
 */
#include <veltranquist_bridge/fsutil/temp_names.hpp>

#include <cerrno>
#include <charconv>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltranquist_bridge::fsutil::temp_names {

namespace {

// Keeps a long target name from pushing the temporary past the file system's name limit: with a
// ten-digit pid the result is at most 93 bytes. Targets that share their first 64 bytes also share
// a stem, so a sweep for one covers the other's dead temporaries.
constexpr std::size_t kStemBytes = 64;
constexpr std::size_t kRandomBytes = 6;
constexpr std::string_view kSuffix = ".tmp";

bool lower_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A process id names a live process also when it belongs to another user.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string stem_of(std::string_view file_name) { return std::string(file_name.substr(0, kStemBytes)); }

std::string name_for(std::string_view stem, pid_t pid, std::string_view random_hex) {
  return "." + std::string(stem) + "." + std::to_string(pid) + "." + std::string(random_hex) + std::string(kSuffix);
}

std::string fresh_name(std::string_view stem) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device rd;
  std::string random;
  for (std::size_t i = 0; i < kRandomBytes; ++i) {
    // One byte per round, high digit first: 0xa7 becomes "a7", and six rounds give the 12 digits
    // `writer_of` insists on.
    const auto b = static_cast<unsigned>(rd()) & 0xffU;
    random.push_back(kDigits[b >> 4]);
    random.push_back(kDigits[b & 0xfU]);
  }
  return name_for(stem, ::getpid(), random);
}

// For "state.json", the entry ".state.json.4321.0a1b2c3d4e5f.tmp" leaves "4321.0a1b2c3d4e5f" in
// the middle and answers 4321. The head is stripped first, so dots in the target's own name don't
// disturb the split.
std::optional<pid_t> writer_of(std::string_view entry, std::string_view file_name) {
  const std::string head = "." + stem_of(file_name) + ".";
  if (!entry.starts_with(head) || !entry.ends_with(kSuffix)) return std::nullopt;
  std::string_view middle = entry.substr(head.size(), entry.size() - head.size() - kSuffix.size());
  const auto dot = middle.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = middle.substr(0, dot);
  const std::string_view random = middle.substr(dot + 1);
  if (random.size() != kRandomBytes * 2 || !lower_hex(random)) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // Accepts only what std::to_string writes for a positive pid. Zero and negative values must not
  // get through, because kill would take them as process groups.
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0 || pid_text.front() == '0') {
    return std::nullopt;
  }
  return pid;
}

std::vector<std::string> remove_stale_in(int dir_fd, std::string_view file_name) {
  std::vector<std::string> removed;
  // closedir closes the descriptor it was given, so the listing runs on a duplicate and `dir_fd`
  // stays open for the caller.
  const int listing = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return removed;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return removed;
  }
  ::rewinddir(dir);
  // Names are gathered first and deleted after the listing ends, so the folder doesn't change
  // under readdir.
  std::vector<std::string> stale;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    const auto writer = writer_of(name, file_name);
    // This process's own temporaries are skipped too, since another thread may be writing one.
    if (!writer || *writer == self || process_alive(*writer)) continue;
    stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) removed.push_back(name);
  }
  return removed;
}

}  // namespace veltranquist_bridge::fsutil::temp_names

namespace veltranquist_bridge::fsutil {

std::vector<std::filesystem::path> remove_stale_temps(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> removed;
  std::filesystem::path dir = path.parent_path();
  // A bare file name such as "state.json" has an empty parent, which open would refuse.
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return removed;
  for (const auto& name : temp_names::remove_stale_in(fd, path.filename().string())) removed.push_back(dir / name);
  ::close(fd);
  return removed;
}

}  // namespace veltranquist_bridge::fsutil
