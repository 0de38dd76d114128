/*
 * Checks how the base folders are found from the environment: an absolute XDG variable wins,
 * otherwise a default below the home folder is used, and the home folder itself comes from HOME or
 * else the account's password entry. One table runs the four XDG variables through the same
 * values, and the later tests cover the home lookup, the parsing of a `user-dirs.dirs` entry and
 * the desktop folder built on it. The environment is shared by the whole process, so each test
 * pins the variables it depends on through scoped objects.
 */
#include <veltranquist_bridge/basedirs.hpp>

#include <functional>

#include <pwd.h>

#include "fsutil_test_support.hpp"

namespace veltranquist_bridge::basedirs {
namespace {

namespace fs = std::filesystem;
using fsutil_test::ScopedEnv;
using Dir = std::optional<fs::path>;

struct OverrideCase {
  const char* variable;
  // `resolve` falls back to the default folder, while `override_only` answers only when the
  // variable applies. The cache row has `nullptr` for the second, which makes an empty function
  // that the test skips.
  std::function<Dir()> resolve;
  std::function<Dir()> override_only;  // may be empty
  const char* default_under_home;
};

const OverrideCase kOverrides[] = {
    // Linux's XDG defaults, not macOS's Library, when the variable does not apply.
    {"XDG_CONFIG_HOME", config_dir, config_home_override, ".config"},
    {"XDG_DATA_HOME", data_local_dir, data_home_override, ".local/share"},
    {"XDG_CACHE_HOME", cache_dir, nullptr, ".cache"},
    {"XDG_STATE_HOME", state_dir, state_home_override, ".local/state"},
};

TEST(BaseDirs, OnlyAbsoluteOverridesCount) {
  ScopedEnv home("HOME", "/home/ada");
  const std::optional<std::string> values[] = {std::nullopt, "", "relative/dir", "./dot", "/abs/dir"};
  for (const auto& c : kOverrides) {
    for (const auto& value : values) {
      ScopedEnv env(c.variable, value);
      // An empty or relative value counts as unset. `XDG_DATA_HOME=./dot` gives
      // `/home/ada/.local/share`, and `/abs/dir` gives `/abs/dir`. For the two values that do not
      // apply because they are relative, `override_only` returns nothing rather than the default.
      const bool applies = value && value->starts_with('/');
      const std::string label = std::string(c.variable) + "=" + value.value_or("<unset>");
      if (c.resolve) {
        Dir expected = applies ? fs::path(*value) : fs::path("/home/ada") / c.default_under_home;
        EXPECT_EQ(c.resolve(), expected) << label;
      }
      if (c.override_only) {
        EXPECT_EQ(c.override_only(), applies ? Dir(fs::path(*value)) : Dir()) << label;
      }
    }
  }
}

TEST(BaseDirs, OverrideIsUsedUnchanged) {
  ScopedEnv config("XDG_CONFIG_HOME", "/x/../y//conf/");
  // The `..` is not resolved and the final slash is not dropped.
  EXPECT_EQ(config_dir(), fs::path("/x/../y//conf/"));
}

TEST(BaseDirs, HomeLookup) {
  // This is the answer expected when HOME is empty or unset. It is read from the running account,
  // so the test holds on any machine; an account without a home entry expects no folder at all.
  const passwd* entry = ::getpwuid(::getuid());
  const Dir user_home = entry && entry->pw_dir && entry->pw_dir[0] ? Dir(entry->pw_dir) : Dir();
  // With both variables cleared, the config and cache folders must follow the home lookup, and be
  // absent when it finds nothing.
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  struct Case {
    std::optional<std::string> home;
    Dir expected;
  } cases[] = {
      {"/home/ada", fs::path("/home/ada")},
      // A relative HOME is still the platform's answer, so it is used as it is.
      {"rel/home", fs::path("rel/home")},
      {"", user_home},
      {std::nullopt, user_home},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(home_dir(), c.expected) << c.home.value_or("<unset>");
    Dir config = c.expected ? Dir(*c.expected / ".config") : Dir();
    EXPECT_EQ(config_dir(), config);
    EXPECT_EQ(cache_dir(), c.expected ? Dir(*c.expected / ".cache") : Dir());
  }
}

TEST(BaseDirs, UserDirsEntriesAsXdgUserDirsWritesThem) {
  const fs::path home = "/home/ada";
  struct Case {
    const char* text;
    Dir expected;
  } cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", fs::path("/home/ada/Bureau")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/T\"\n  XDG_DESKTOP_DIR=\"/srv/desk top\"", fs::path("/srv/desk top")},
      {"XDG_DESKTOP_DIR=\"$HOME/Mon \\\"bureau\\\"\"\n", fs::path("/home/ada/Mon \"bureau\"")},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", home},
      // Forms xdg-user-dirs does not write, and other keys, give nothing.
      {"XDG_DESKTOP_DIR=$HOME/Desktop\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"Desktop\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/unclosed\n", std::nullopt},
      {"XDG_DESKTOP_DIRX=\"$HOME/D\"\n#XDG_DESKTOP_DIR=\"$HOME/E\"\n", std::nullopt},
  };
  // The accepted forms are a quoted `$HOME` path or a quoted absolute path. Leading blanks, spaces
  // inside the path and a missing final newline are fine, and `\"` is read as a plain quote. The
  // key must match in full, so `XDG_DESKTOP_DIRX` is another key.
  for (const auto& c : cases) EXPECT_EQ(user_dirs_entry(c.text, "XDG_DESKTOP_DIR", home), c.expected) << c.text;
}

TEST(BaseDirs, DesktopFolderFollowsTheUserDirsFileThenDesktop) {
  fsutil_test::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".config");
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  const auto user_dirs = [&](const std::string& value) {
    fsutil_test::spit(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + value + "\"\n");
  };
  // Neither the file nor a Desktop folder exists yet, so there is no answer rather than a path
  // that leads nowhere.
  EXPECT_EQ(desktop_dir(), Dir());
  fs::create_directories(home / "Desktop");
  EXPECT_EQ(desktop_dir(), home / "Desktop");
  // A localised name in the file wins once it exists; until then, Desktop.
  user_dirs("$HOME/Bureau");
  EXPECT_EQ(desktop_dir(), home / "Desktop");
  fs::create_directories(home / "Bureau");
  EXPECT_EQ(desktop_dir(), home / "Bureau");
  // The home folder itself means the desktop has none.
  user_dirs("$HOME/");
  // Desktop and Bureau both exist by now, so this entry really stops the search instead of falling
  // back.
  EXPECT_EQ(desktop_dir(), Dir());
}

}  // namespace
}  // namespace veltranquist_bridge::basedirs
