// The plugin OAuth client's secret in the session's Secret Service (GNOME
// Keyring on a private bus), and the file store where the session has none.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/auth/plugin_oauth/secret_service.hpp>
#include <veltranquist_bridge/environment.hpp>

#include "home_test_support.hpp"
#include "keyring_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace ss = veltranquist_bridge::auth::plugin_oauth::secret_store;
namespace fs = std::filesystem;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::slurp;

// libsecret keeps its first bus connection for the whole process, so every
// test of this binary that reaches the keyring shares this one.
vb::keyring_test::PrivateBus& keyring_bus() {
  static vb::keyring_test::PrivateBus bus(true);
  return bus;
}

class SecretServiceStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    VQ_REQUIRE_KEYRING_TOOLS();
    ASSERT_EQ(keyring_bus().error(), "");
    bus_env.emplace("DBUS_SESSION_BUS_ADDRESS", keyring_bus().address());
  }
  std::shared_ptr<ss::SecretStore> open() {
    auto store = ss::open_secret_service(*vb::environment::current());
    EXPECT_TRUE(store) << store.error();
    return store ? *store : nullptr;
  }

  vb::home_test::TempHome home;
  std::optional<ScopedEnv> bus_env;
};

TEST_F(SecretServiceStoreTest, ChosenWhenTheSessionOffersIt) {
  auto store = ss::choose_store(*vb::environment::current());
  EXPECT_EQ(store->backend(), ss::Backend::SecretService);
}

TEST_F(SecretServiceStoreTest, KeepsReplacesAndRemovesItemsByServiceAndAccount) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string service = "vq-test.oauth-client";
  ASSERT_TRUE(store->set(service, "client-a", "first secret"));
  ASSERT_TRUE(store->set(service, "client-a", "second secret"));  // replaces, never adds a second item
  ASSERT_TRUE(store->set(service, "client-b", "b's secret"));
  ASSERT_TRUE(store->set("vq-test.other", "client-a", "another service's"));

  EXPECT_EQ(store->get(service, "client-a").value_or("?"), "second secret");
  EXPECT_EQ(store->get(service, "client-b").value_or("?"), "b's secret");
  EXPECT_EQ(store->get("vq-test.other", "client-a").value_or("?"), "another service's");
  auto missing = store->get(service, "client-c");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  ASSERT_TRUE(store->remove(service, "client-a"));
  auto gone = store->get(service, "client-a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().not_found());
  auto again = store->remove(service, "client-a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().not_found());
  EXPECT_EQ(store->get(service, "client-b").value_or("?"), "b's secret");  // its neighbour stays

  // Nothing went to the bridge's own file store, and the keyring holds no plain text.
  EXPECT_FALSE(fs::exists(ss::default_store_dir().value()));
  for (const auto& f : fs::directory_iterator(keyring_bus().keyrings()))
    EXPECT_EQ(slurp(f.path()).find("b's secret"), std::string::npos) << f.path();
}

TEST_F(SecretServiceStoreTest, TheOAuthClientSecretStaysOutOfItsFile) {
  auto store = open();
  ASSERT_TRUE(store);
  namespace po = vb::auth::plugin_oauth;
  po::OAuthClientCreds creds{
      "client-kr", "kr-secret-value", "https://gw.example/oauth/token", {"hook:govern"}, "https://gw.example"};
  ASSERT_TRUE(po::store_creds(*store, creds));
  const std::string file = slurp(po::creds_path().value());
  EXPECT_NE(file.find("client-kr"), std::string::npos);
  EXPECT_EQ(file.find("kr-secret-value"), std::string::npos);
  EXPECT_EQ(store->get(po::secret_service(), "client-kr").value_or("?"), "kr-secret-value");

  auto loaded = po::load_creds(*store);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->client_secret, "kr-secret-value");
  ASSERT_TRUE(po::delete_creds(*store));
  EXPECT_TRUE(store->get(po::secret_service(), "client-kr").error().not_found());
}

TEST(SecretStoreChoice, TheFileStoreWithoutASessionBus) {
  vb::home_test::TempHome home;
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", (home.dir.path() / "run").string());  // holds no "bus"
  EXPECT_FALSE(ss::open_secret_service(*vb::environment::current()));
  auto store = ss::choose_store(*vb::environment::current());
  ASSERT_EQ(store->backend(), ss::Backend::File);
  ASSERT_TRUE(store->set("vq-test.oauth-client", "client-f", "file secret"));
  EXPECT_EQ(store->get("vq-test.oauth-client", "client-f").value_or("?"), "file secret");
  const fs::path item =
      ss::FileSecretStore(ss::default_store_dir().value()).item_path("vq-test.oauth-client", "client-f");
  EXPECT_EQ(vb::fsutil_test::mode_of(item), 0600u);
}

TEST(SecretStoreChoice, ABusThatNeverAnswersCountsAsNone) {
  vb::home_test::TempHome home;
  const std::string socket_path = (home.dir.path() / "bus").string();
  // A bus socket that takes connections and never says a word, as a hung or
  // stopped daemon's does. In a child: libsecret keeps its bus for the process.
  const int rc = vb::fsutil_test::in_child([&] {
    ::alarm(20);  // a lookup that waits for ever ends the child, not the suite
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 4) != 0)
      return 10;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path);
    const auto started = std::chrono::steady_clock::now();
    auto store = ss::open_secret_service(*vb::environment::current(), std::chrono::milliseconds(300));
    if (store) return 1;
    return std::chrono::steady_clock::now() - started < std::chrono::seconds(10) ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
