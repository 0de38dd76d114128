#include <veltranquist_bridge/basedirs.hpp>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace veltranquist_bridge::basedirs {

namespace fs = std::filesystem;

std::optional<UserEntry> current_user_entry() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1U << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return UserEntry{entry.pw_name ? entry.pw_name : "", entry.pw_dir ? fs::path(entry.pw_dir) : fs::path()};
  }
}

namespace {

std::optional<fs::path> absolute_override(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> user_database_home() {
  auto entry = current_user_entry();
  if (!entry || entry->home.empty()) return std::nullopt;
  return entry->home;
}

// HOME as it is (relative included) when set and non-empty, else the user database.
std::optional<fs::path> platform_home() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home);
  return user_database_home();
}

std::optional<fs::path> under_home(const char* variable, std::string_view rel) {
  if (auto dir = absolute_override(variable)) return dir;
  auto home = platform_home();
  if (!home) return std::nullopt;
  return *home / rel;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto dir = absolute_override("HOME")) return dir;
  return platform_home();
}

std::optional<fs::path> config_dir() { return under_home("XDG_CONFIG_HOME", "Library/Application Support"); }
std::optional<fs::path> data_local_dir() { return under_home("XDG_DATA_HOME", "Library/Application Support"); }
std::optional<fs::path> cache_dir() { return under_home("XDG_CACHE_HOME", "Library/Caches"); }

std::optional<fs::path> config_home_override() { return absolute_override("XDG_CONFIG_HOME"); }
std::optional<fs::path> data_home_override() { return absolute_override("XDG_DATA_HOME"); }
std::optional<fs::path> state_home_override() { return absolute_override("XDG_STATE_HOME"); }

}  // namespace veltranquist_bridge::basedirs
