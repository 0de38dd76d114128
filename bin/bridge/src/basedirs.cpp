#include <veltranquist_bridge/basedirs.hpp>

#include <string_view>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/environment.hpp>

#include <unistd.h>

namespace veltranquist_bridge::basedirs {

namespace fs = std::filesystem;

std::optional<UserEntry> current_user_entry() {
  auto account = environment::account_of(::getuid());
  if (!account) return std::nullopt;
  return UserEntry{std::move(account->name), fs::path(account->home)};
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

std::optional<fs::path> config_dir() { return under_home(&Environment::xdg_config_home, kUnderHome.config); }
std::optional<fs::path> data_local_dir() { return under_home(&Environment::xdg_data_home, kUnderHome.data); }
std::optional<fs::path> cache_dir() { return under_home(&Environment::xdg_cache_home, kUnderHome.cache); }
std::optional<fs::path> state_dir() { return under_home(&Environment::xdg_state_home, kUnderHome.state); }

std::optional<fs::path> bridge_config_dir() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(brand::get().short_name);
}

std::optional<fs::path> config_home_override() { return absolute_override(&Environment::xdg_config_home); }
std::optional<fs::path> data_home_override() { return absolute_override(&Environment::xdg_data_home); }
std::optional<fs::path> state_home_override() { return absolute_override(&Environment::xdg_state_home); }

}  // namespace veltranquist_bridge::basedirs
