#include <veltranquist_bridge/basedirs.hpp>

#include <cerrno>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/environment.hpp>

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

using environment::Environment;
using Var = std::optional<std::string> Environment::*;

std::optional<fs::path> absolute_override(Var variable) {
  const auto& value = (*environment::current()).*variable;
  if (!value || !value->starts_with('/')) return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> user_database_home() {
  auto entry = current_user_entry();
  if (!entry || entry->home.empty()) return std::nullopt;
  return entry->home;
}

// HOME as it is (relative included) when set and non-empty, else the user database.
std::optional<fs::path> platform_home() {
  const auto env = environment::current();
  if (env->home && !env->home->empty()) return fs::path(*env->home);
  return user_database_home();
}

std::optional<fs::path> under_home(Var variable, std::string_view rel) {
  if (auto dir = absolute_override(variable)) return dir;
  auto home = platform_home();
  if (!home) return std::nullopt;
  return *home / rel;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto dir = absolute_override(&Environment::home)) return dir;
  return platform_home();
}

std::optional<fs::path> config_dir() {
  return under_home(&Environment::xdg_config_home, "Library/Application Support");
}
std::optional<fs::path> data_local_dir() {
  return under_home(&Environment::xdg_data_home, "Library/Application Support");
}
std::optional<fs::path> cache_dir() { return under_home(&Environment::xdg_cache_home, "Library/Caches"); }

std::optional<fs::path> bridge_config_dir() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(brand::get().short_name);
}

std::optional<fs::path> config_home_override() { return absolute_override(&Environment::xdg_config_home); }
std::optional<fs::path> data_home_override() { return absolute_override(&Environment::xdg_data_home); }
std::optional<fs::path> state_home_override() { return absolute_override(&Environment::xdg_state_home); }

}  // namespace veltranquist_bridge::basedirs
