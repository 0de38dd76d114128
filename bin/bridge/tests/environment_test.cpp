/*
 * Checks how the bridge learns its folders and settings: an Environment is filled from process
 * variables, installed, and then consulted by the path functions in place of the process. The
 * installed one is shared state, so the test that replaces it uses a scope guard to put the former
 * back. The sudo rules are a function of an Environment and a described invoker, which lets the
 * table cover root and foreign accounts without running as root. The last test reads the real user
 * database.
 */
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
  // Initialised before the constructor body runs, so it holds the environment that was current
  // before install replaces it.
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

  // A slot is looked up by the full variable name and points at the matching field inside this
  // very object. A name that has no field, such as TMPDIR, gives a null pointer.
  ASSERT_NE(e.slot(b.env("CONFIG")), nullptr);
  EXPECT_EQ(e.slot(b.env("CONFIG")), &e.config_file);
  EXPECT_EQ(e.slot("CONFIG"), nullptr);  // brand variables carry the prefix
  EXPECT_EQ(e.slot("TMPDIR"), nullptr);
}

TEST(Environment, PathsFollowTheInstalledEnvironmentNotTheProcess) {
  // Deliberately differs from the installed home, so a path function that read the process
  // variable directly would return the wrong folder here.
  vb::fsutil_test::ScopedEnv home("HOME", "/home/process");
  env::Environment e;
  e.home = "/home/given";
  e.xdg_state_home = "/state";
  e.config_file = "/given/bridge.toml";
  e.org_plugins_system = "/org";
  Installed scope(std::move(e));
  EXPECT_EQ(vb::basedirs::home_dir(), std::filesystem::path("/home/given"));
  // No xdg_config_home was given, so the folder falls back to .config under the installed home;
  // the state folder below was given and is used as it stands.
  EXPECT_EQ(vb::basedirs::config_dir(), std::filesystem::path("/home/given/.config"));
  EXPECT_EQ(vb::config::config_path(), std::filesystem::path("/given/bridge.toml"));
  EXPECT_EQ(vb::config::paths::org_plugins_system(), std::filesystem::path("/org"));
  EXPECT_EQ(vb::config::paths::dirs::bridge_metadata_dir(),
            std::filesystem::path("/state") / std::string(vb::brand::get().data_dir_name) / "metadata");
}

// sudo on Debian resets HOME to root's, and may leave base folders inside it:
// the program then works in the folders of the user who ran sudo, taken from
// the user database, and only when SUDO_USER and SUDO_UID name one account.
TEST(Environment, UnderSudoTheFoldersAreTheInvokingUsersAndNoneStaysInRootsHome) {
  const env::Account ada{"ada", 1000, 1000, "/home/ada"};
  // When the account checks out, HOME is replaced if it is absent or root's, and a base folder is
  // dropped if it lies in root's home, even where HOME was already right. When a check fails,
  // nothing changes: with SUDO_UID 1001 against account 1000, both /root and /root/.config stay.
  struct Case {
    const char* name;
    unsigned euid;
    std::optional<std::string> sudo_user;
    std::optional<std::string> sudo_uid;
    std::optional<env::Account> account;
    std::optional<std::string> home;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> xdg_data_home;
    // What HOME, XDG_CONFIG_HOME and XDG_DATA_HOME become.
    std::optional<std::string> home_after, config_after, data_after;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"sudo reset HOME to root's", 0, "ada", "1000", ada, "/root", none, none, "/home/ada", none, none},
      {"sudo left no HOME at all", 0, "ada", "1000", ada, none, none, none, "/home/ada", none, none},
      {"base folders in root's home go", 0, "ada", "1000", ada, "/root", "/root/.config", "/root/./.local/share",
       "/home/ada", none, none},
      {"a base folder elsewhere stays", 0, "ada", "1000", ada, "/root", "/srv/cfg", "/rooted", "/home/ada", "/srv/cfg",
       "/rooted"},
      {"sudo kept the user's HOME", 0, "ada", "1000", ada, "/home/ada", "/root/.config", none, "/home/ada", none, none},
      {"a HOME the caller chose", 0, "ada", "1000", ada, "/var/tmp/test-home", none, none, "/var/tmp/test-home", none,
       none},
      {"SUDO_UID names another account", 0, "ada", "1001", ada, "/root", "/root/.config", none, "/root",
       "/root/.config", none},
      {"SUDO_USER has no account", 0, "ada", "1000", std::nullopt, "/root", none, none, "/root", none, none},
      {"an account with no absolute home", 0, "ada", "1000", env::Account{"ada", 1000, 1000, "home"}, "/root", none,
       none, "/root", none, none},
      {"no SUDO_USER", 0, none, "1000", ada, "/root", none, none, "/root", none, none},
      {"not root", 1000, "ada", "1000", ada, "/root", none, none, "/root", none, none},
      {"root itself through sudo", 0, "root", "0", env::Account{"root", 0, 0, "/root"}, "/root", none, none, "/root",
       none, none},
      {"a SUDO_UID that is not a number", 0, "ada", "10x0", ada, "/root", none, none, "/root", none, none},
  };
  for (const auto& c : cases) {
    env::Environment e;
    e.home = c.home;
    e.xdg_config_home = c.xdg_config_home;
    e.xdg_data_home = c.xdg_data_home;
    e.path = "test-bin:other-bin";
    // The effective user id, root's home and the looked-up account are passed in, so the outcome
    // does not depend on who runs the test.
    const env::SudoInvoker who{c.euid, c.sudo_user, c.sudo_uid, "/root", c.account};
    const auto after = env::for_sudo_invoker(e, who);
    EXPECT_EQ(after.home, c.home_after) << c.name;
    EXPECT_EQ(after.xdg_config_home, c.config_after) << c.name;
    EXPECT_EQ(after.xdg_data_home, c.data_after) << c.name;
    // The search path is no folder of the user's and must come through unchanged in each case.
    EXPECT_EQ(after.path, "test-bin:other-bin") << c.name;
  }
}

TEST(Environment, APathLiesWithinAFolderByWholeNames) {
  // A folder counts as lying within itself, and a slash at the end of the folder makes no
  // difference.
  EXPECT_TRUE(env::lies_within("/root", "/root"));
  EXPECT_TRUE(env::lies_within("/root/.config/x", "/root/"));
  // Parent steps are resolved before comparing: this path becomes /root/.profile and is inside,
  // while /root/../etc becomes /etc and is outside.
  EXPECT_TRUE(env::lies_within("/home/ada/../../root/.profile", "/root"));
  EXPECT_FALSE(env::lies_within("/rooted", "/root"));
  EXPECT_FALSE(env::lies_within("/root/../etc", "/root"));
  EXPECT_FALSE(env::lies_within("/", "/root"));
}

// The user database answers by name and by id alike.
TEST(Environment, AccountsComeFromTheUserDatabase) {
  const auto root = env::account_of(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "root");
  // Compares whole accounts, so the lookup by name must agree with the lookup by id in every field
  // that takes part in the equality.
  EXPECT_EQ(env::account_named("root"), root);
  EXPECT_EQ(env::account_named("no-such-user-vq"), std::nullopt);
}
