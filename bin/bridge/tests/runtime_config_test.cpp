/*
 * Checks how the bridge configuration is loaded, shared between threads and shown with its secrets
 * hidden. The loading tests point an environment variable at a file in a temporary folder, read
 * it, and put the result into a shared holder whose snapshots are immutable. A store replaces what
 * later snapshots return and leaves those already taken alone. The redaction tests cover the rule
 * for key names first, then whole documents, where hidden values must not appear anywhere in the
 * output.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <veltranquist_bridge/config/redaction.hpp>
#include <veltranquist_bridge/config/runtime.hpp>

#include <veltranquist_bridge_testing/locale.hpp>

#include "fsutil_test_support.hpp"

namespace cfg = veltranquist_bridge::config;
using veltranquist_bridge::fsutil_test::ScopedEnv;
using veltranquist_bridge::fsutil_test::TempDir;

TEST(RuntimeConfig, DefaultsSwapsAndErrors) {
  TempDir d;
  auto path = d / "c.toml";
  // The file does not exist yet, and loading then gives the defaults instead of an error.
  ScopedEnv env("QJ_BRIDGE_CONFIG", path.string());
  auto shared = cfg::runtime::shared_from_loaded();
  ASSERT_TRUE(shared);
  auto before = (*shared)->snapshot();
  EXPECT_EQ(before->gateway_url, "http://127.0.0.1:8080");
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the next load reads it.
  std::ofstream(path) << "gateway_url = \"https://gw.example\"\n";
  auto next = cfg::runtime::RuntimeConfig::from_loaded();
  ASSERT_TRUE(next);
  // The join comes first, so the next snapshot has to see the store made on the other thread.
  std::thread swapper([&] { (*shared)->store(*next); });
  swapper.join();
  EXPECT_EQ(before->gateway_url, "http://127.0.0.1:8080");  // the old snapshot keeps its value
  EXPECT_EQ((*shared)->snapshot()->gateway_url, "https://gw.example");
  // This is valid TOML with an integer where a string is needed, and it is reported as malformed.
  std::ofstream(path) << "gateway_url = 3\n";
  auto bad = cfg::runtime::RuntimeConfig::from_loaded();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, cfg::ConfigReadError::Kind::Malformed);
}

// Readers keep a handle per thread: each instance still gives its own value,
// and a store on another thread is seen by the next snapshot.
TEST(RuntimeConfig, SnapshotsPerInstanceAndAfterStores) {
  auto value = [](std::string url) {
    return std::make_shared<const cfg::runtime::RuntimeConfig>(cfg::runtime::RuntimeConfig{std::move(url)});
  };
  // Reading the two in turn on one thread would expose a per-thread handle that forgot which
  // instance it belongs to.
  cfg::runtime::SharedRuntimeConfig a(value("https://a")), b(value("https://b"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.snapshot()->gateway_url, "https://a");
    EXPECT_EQ(b.snapshot()->gateway_url, "https://b");
  }
  const auto held = a.snapshot();
  // The new thread takes a snapshot before it stores, while the test thread already holds a handle
  // to the old value. Both handles are thus out of date once the store is done.
  std::thread([&] {
    EXPECT_EQ(a.snapshot()->gateway_url, "https://a");
    a.store(value("https://a2"));
  }).join();
  EXPECT_EQ(a.snapshot()->gateway_url, "https://a2");
  EXPECT_EQ(held->gateway_url, "https://a") << "a snapshot taken before the store keeps its value";
  // A null configuration can be stored, and snapshot() then returns null, so it cannot be
  // dereferenced unchecked after such a store.
  a.store(nullptr);
  EXPECT_FALSE(a.snapshot());
}

TEST(Redaction, SensitiveKeys) {
  // Matching looks inside longer names and ignores case, as MySecretThing shows. The last entry
  // starts with the Kelvin sign, whose lower case is a plain k, so it reads as "key".
  for (std::string k : {"auth_scheme", "session_org_dir", "path", "MySecretThing", "pubkey", "token", "\u212Aey"})
    EXPECT_TRUE(cfg::redaction::is_sensitive_key(k)) << k;
  for (std::string k : {"gateway_url", "models", "managed_dir", "gateway", "source", "trust"})
    EXPECT_FALSE(cfg::redaction::is_sensitive_key(k)) << k;
}

// The desktop shows redacted settings under the user's locale, where a Turkish
// tolower keeps "I" and "SESSION" would no longer contain "session".
TEST(Redaction, SensitiveKeysUnderATurkishLocale) {
  auto locale = veltranquist_bridge_testing::turkish_locale();
  VQ_REQUIRE_LOCALE(locale);
  for (std::string k : {"SESSION", "CREDENTIAL_FILE", "Client_Id_Secret"})
    EXPECT_TRUE(cfg::redaction::is_sensitive_key(k)) << k;
}

TEST(Redaction, RendersRedactedTree) {
  auto out = cfg::redaction::redacted_text(R"(gateway_url = "https://gw"
[pat]
file = "/x"
[drive]
enabled = true
[sync.trust]
gateway = "https://gw"
key = "abc"
source = "operator"
[[hooks]]
token = "t1"
name = "a"
[[hooks]]
token = "t2"
)");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("gateway_url = 'https://gw'"), std::string::npos) << *out;
  // A table under a sensitive name is replaced as a whole by one string, so the file path inside
  // it disappears too.
  EXPECT_NE(out->find("pat = '***REDACTED***'"), std::string::npos) << *out;
  EXPECT_EQ(out->find("/x"), std::string::npos);
  // The remaining secrets sit in a nested table and in an array of tables, so the walk has to
  // reach both. Searching for the values themselves catches a leak under whatever key.
  EXPECT_EQ(out->find("abc"), std::string::npos);
  EXPECT_EQ(out->find("t1"), std::string::npos);
  EXPECT_EQ(out->find("t2"), std::string::npos);
  // Neighbours of a hidden key in the same table stay readable.
  EXPECT_NE(out->find("source = 'operator'"), std::string::npos);
  EXPECT_NE(out->find("enabled = true"), std::string::npos);
  // Text that does not parse gives no result, not a partly redacted one.
  EXPECT_FALSE(cfg::redaction::redacted_text("a = = 1"));
}

TEST(Redaction, MissingFileIsAbsent) {
  TempDir d;
  ScopedEnv env("QJ_BRIDGE_CONFIG", (d / "none.toml").string());
  // Unlike loading, which falls back to defaults, showing a missing file gives nothing.
  EXPECT_FALSE(cfg::redaction::redacted_config());
}
