/*
 * Works out the user's base folders from the environment snapshot, falling back to the home folder
 * in the user database. An absolute override wins; otherwise a fixed relative path is joined to
 * the home folder, and an empty optional means that no home was found. The desktop folder takes a
 * further step, reading user-dirs.dirs under the configuration folder.
 */
#include <veltranquist_bridge/basedirs.hpp>

#include <fstream>
#include <iterator>
#include <string_view>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_identifiers/ascii.hpp>

#include <unistd.h>

namespace veltranquist_bridge::basedirs {

namespace fs = std::filesystem;

// Looks up the real user id, not the effective one, and does not consult HOME.
std::optional<UserEntry> current_user_entry() {
  auto account = environment::account_of(::getuid());
  if (!account) return std::nullopt;
  return UserEntry{std::move(account->name), fs::path(account->home)};
}

namespace {

using environment::Environment;
using Var = std::optional<std::string> Environment::*;

// The variable is passed as a pointer to member, so one function serves every folder. Unset, empty
// and relative values all count as no override.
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

// An override is used as it stands, without `rel`; the home folder is looked up only when there is
// none.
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

std::optional<fs::path> user_dirs_entry(std::string_view text, std::string_view key, const fs::path& home) {
  // xdg-user-dirs writes KEY="$HOME/name" or KEY="/abs/path", the name shell-escaped.
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = veltranquist_identifiers::ascii::trim(text.substr(0, newline));
    // The line is cut off before it is examined, so each `continue` moves on; without a final
    // newline the rest is consumed and the loop ends.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // Requiring `="` right after the key keeps a longer name that merely starts with it from
    // matching.
    if (!line.starts_with(key) || !line.substr(key.size()).starts_with("=\"")) continue;
    line.remove_prefix(key.size() + 2);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A backslash yields the next character literally, so `\"` does not end the value.
      if (line[i] == '\\' && i + 1 < line.size()) {
        value.push_back(line[++i]);
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(line[i]);
      }
    }
    // An unclosed line is skipped, but the first closed one decides, even if its value is relative
    // and gives no folder.
    if (!closed) continue;
    if (value == "$HOME") return home;
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value.starts_with('/')) return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> desktop_dir() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  if (const auto config = config_dir()) {
    // A missing or unreadable file is the same as no entry.
    if (std::ifstream in(*config / "user-dirs.dirs", std::ios::binary); in.is_open()) {
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (auto dir = user_dirs_entry(text, "XDG_DESKTOP_DIR", *home)) {
        // An entry that is the home folder itself means there is no separate desktop, so "Desktop"
        // is not tried. An entry that is not a directory does fall through to it.
        if (fs::equivalent(*dir, *home, ec)) return std::nullopt;
        if (fs::is_directory(*dir, ec)) return dir;
      }
    }
  }
  if (fs::is_directory(*home / "Desktop", ec)) return *home / "Desktop";
  return std::nullopt;
}

std::optional<fs::path> bridge_config_dir() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(brand::get().short_name);
}

// These three give nothing when only the default would apply, so a caller can tell an explicit
// folder from a derived one.
std::optional<fs::path> config_home_override() { return absolute_override(&Environment::xdg_config_home); }
std::optional<fs::path> data_home_override() { return absolute_override(&Environment::xdg_data_home); }
std::optional<fs::path> state_home_override() { return absolute_override(&Environment::xdg_state_home); }

}  // namespace veltranquist_bridge::basedirs
