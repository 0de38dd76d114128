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
