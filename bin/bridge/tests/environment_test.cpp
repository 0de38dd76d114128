#include <veltranquist_bridge/environment.hpp>

#include <gtest/gtest.h>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace env = veltranquist_bridge::environment;

namespace {

// Installs `e` for the scope and restores what was installed before.
struct Installed {
  std::shared_ptr<const env::Environment> before = env::current();
  explicit Installed(env::Environment e) { env::install(std::move(e)); }
  ~Installed() { env::install(before); }
};

}  // namespace

TEST(Environment, FromProcessReadsEveryVariableByItsName) {
  const auto& b = vb::brand::get();
  vb::fsutil_test::ScopedEnv home("HOME", "/home/ada");
  vb::fsutil_test::ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  vb::fsutil_test::ScopedEnv config(b.env("CONFIG"), "/etc/bridge.toml");
  vb::fsutil_test::ScopedEnv pat(b.env("PAT"), "");
  vb::fsutil_test::ScopedEnv bundle("__CFBundleIdentifier", "com.example.bridge");
  const auto e = env::Environment::from_process();
  EXPECT_EQ(e.home, "/home/ada");
  EXPECT_EQ(e.xdg_state_home, std::nullopt);
  EXPECT_EQ(e.config_file, "/etc/bridge.toml");
  EXPECT_EQ(e.pat, "");  // set but empty is not unset
  EXPECT_EQ(e.bundle_identifier, "com.example.bridge");

  ASSERT_NE(e.slot(b.env("CONFIG")), nullptr);
  EXPECT_EQ(e.slot(b.env("CONFIG")), &e.config_file);
  EXPECT_EQ(e.slot("CONFIG"), nullptr);  // brand variables carry the prefix
  EXPECT_EQ(e.slot("TMPDIR"), nullptr);
}

TEST(Environment, PathsFollowTheInstalledEnvironmentNotTheProcess) {
  vb::fsutil_test::ScopedEnv home("HOME", "/home/process");
  env::Environment e;
  e.home = "/home/given";
  e.xdg_state_home = "/state";
  e.config_file = "/given/bridge.toml";
  e.org_plugins_system = "/org";
  Installed scope(std::move(e));
  EXPECT_EQ(vb::basedirs::home_dir(), std::filesystem::path("/home/given"));
  EXPECT_EQ(vb::basedirs::config_dir(), std::filesystem::path("/home/given/Library/Application Support"));
  EXPECT_EQ(vb::config::config_path(), std::filesystem::path("/given/bridge.toml"));
  EXPECT_EQ(vb::config::paths::org_plugins_system(), std::filesystem::path("/org"));
  EXPECT_EQ(vb::config::paths::dirs::bridge_metadata_dir(),
            std::filesystem::path("/state") / std::string(vb::brand::get().data_dir_name) / "metadata");
}

TEST(Environment, UnderSudoTheHomeIsTheInvokingUsersOnlyWhenSudoGaveRootsOwn) {
  struct Case {
    const char* name;
    unsigned euid;
    std::optional<std::string> sudo_uid;
    std::optional<std::string> home;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"sudo reset HOME to root's", 0, "1000", "/root", std::nullopt, "/home/ada"},
      {"sudo left no HOME at all", 0, "1000", std::nullopt, std::nullopt, "/home/ada"},
      {"sudo kept the user's HOME", 0, "1000", "/home/ada", std::nullopt, std::nullopt},
      {"a HOME the caller chose", 0, "1000", "/var/tmp/test-home", std::nullopt, std::nullopt},
      {"a base folder the caller chose", 0, "1000", "/root", "/root/.config", std::nullopt},
      {"not root", 1000, "1000", "/root", std::nullopt, std::nullopt},
      {"root itself through sudo", 0, "0", "/root", std::nullopt, std::nullopt},
      {"a SUDO_UID that is not a number", 0, "10x0", "/root", std::nullopt, std::nullopt},
      {"no sudo", 0, std::nullopt, "/root", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    env::Environment e;
    e.home = c.home;
    e.xdg_config_home = c.xdg_config_home;
    const env::SudoInvoker who{c.euid, c.sudo_uid, "/root", "/home/ada"};
    EXPECT_EQ(env::sudo_invoker_home(e, who), c.expected) << c.name;
  }
}
