/*
 * Exercises the registry of managed MCP servers from the outside: how a display name turns into a
 * key, when two gateway URLs count as the same origin, and what publishing, clearing and
 * rehydrating do to a shared slot. Servers are decoded from JSON and published to a slot, or read
 * from a fragment file in a scratch folder, and the results are looked up in the snapshot that
 * `load` returns. Captured log events are asserted by their exact message text, so rewording a
 * message breaks these tests.
 */
#include <veltranquist_bridge/mcp_registry.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <veltranquist_bridge/mcp_registry/envelope.hpp>
#include <veltranquist_bridge_testing/locale.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_json/codec.hpp>

namespace {

namespace fs = std::filesystem;
namespace reg = veltranquist_bridge::mcp_registry;
using reg::ManagedMcpServer;

ManagedMcpServer server(const std::string& name, const std::string& url = "https://mcp.example.test/a") {
  // The name and URL are pasted into the JSON unescaped, so callers must pass text without quotes
  // or backslashes.
  auto s = veltranquist_json::from_str<ManagedMcpServer>(R"({"name":")" + name + R"(","url":")" + url +
                                                         R"(","headers":{"x-k":"v"},"tool_policy":{"*":"deny"}})");
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return *s;
}

// Runs of other characters collapse into one dash and dashes at the ends are dropped, while
// underscores stay: "a..b" gives "a-b" and "--Docs__v2!!" gives "docs__v2". The two bytes of "é"
// and the space after it also make a single dash. A name with nothing left falls back to
// "mcp-server", so a key is not empty.
TEST(McpRegistryKey, NormalisesNames) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"GitHub Tools", "github-tools"},
      {"  --Docs__v2!!", "docs__v2"},
      {"Caf\xC3\xA9 Menu", "caf-menu"},
      {"---", "mcp-server"},
      {"", "mcp-server"},
      {"a..b", "a-b"},
      {"X9_y", "x9_y"},
  };
  for (const auto& c : cases) EXPECT_EQ(reg::normalize_key(c.name), c.key) << c.name;
}

// The desktop runs under the user's locale; a Turkish tolower would keep "I",
// and the desktop's keys would no longer match the ones a command wrote.
TEST(McpRegistryKey, FoldsAsciiUnderATurkishLocale) {
  auto locale = veltranquist_bridge_testing::turkish_locale();
  VQ_REQUIRE_LOCALE(locale);
  EXPECT_EQ(reg::normalize_key("Internal-Docs"), "internal-docs");
  EXPECT_EQ(reg::normalize_key("ISSUES"), "issues");
  EXPECT_TRUE(reg::same_origin("https://GATEWAY.EXAMPLE.IO/", "https://gateway.example.io"));
}

// A default port, a path, a trailing slash and the host's case do not matter; the scheme and any
// other port do. Text that is no URL is compared as text without its trailing slashes, and a
// custom scheme is not even equal to itself.
TEST(McpRegistryOrigin, ComparesGatewayOrigins) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://gw.example.test", "https://gw.example.test/", true},
      {"https://gw.example.test", "https://gw.example.test:443/api", true},
      {"https://GW.example.test", "https://gw.example.test", true},
      {"http://gw.example.test", "https://gw.example.test", false},
      {"https://gw.example.test:8443", "https://gw.example.test", false},
      {"not a url//", "not a url", true},
      {"not a url", "not another", false},
      {"custom://x", "custom://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reg::same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(McpRegistry, LaterServerWinsACollidingKeyAndCountsAllGiven) {
  veltranquist_bridge::obs::capture::Capture cap;
  auto slot = reg::empty_slot();
  auto before = slot->load();
  // Both names normalise to "foo-bar", so the second replaces the first under one key.
  reg::publish(slot, {server("Foo Bar", "https://one.test/"), server("foo-bar", "https://two.test/")});

  auto now = slot->load();
  ASSERT_EQ(now->size(), 1u);
  const auto& up = now->at("foo-bar");
  EXPECT_EQ(up.url, "https://two.test/");
  EXPECT_EQ(up.name, "foo-bar");
  EXPECT_EQ(up.headers.at("x-k"), "v");
  EXPECT_EQ(up.tool_policy.at("*"), reg::ToolPolicy::deny);
  // A reader's snapshot outlives the swap unchanged.
  EXPECT_TRUE(before->empty());

  auto events = cap.with_message("managed MCP server registry updated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "bridge::proxy");
  // The logged count is the number of servers given, 2, although the registry ends up with one
  // entry.
  EXPECT_EQ(events[0].field("count"), "2");

  reg::clear(slot);
  EXPECT_TRUE(slot->load()->empty());
  EXPECT_FALSE(now->empty());
  // Clearing an already empty slot logs nothing, so the count below stays at one after two calls.
  reg::clear(slot);
  EXPECT_EQ(cap.with_message("managed MCP server registry cleared").size(), 1u);
}

class McpRegistryDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel test processes and the counter separates tests within one
    // process, so no two share a folder.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("vq-mcp-reg-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  fs::path dir_;
};

TEST_F(McpRegistryDisk, RehydratesOnlyForTheSameGateway) {
  veltranquist_bridge::obs::capture::Capture cap;
  auto slot = reg::empty_slot();
  EXPECT_TRUE(reg::rehydrate_from_dir(slot, dir_, "https://gw.test").has_value());  // no file
  EXPECT_TRUE(slot->load()->empty());

  write("mcp-servers.json",
        R"({"gateway":"https://gw.test/","servers":[{"name":"GitHub Tools","url":"https://mcp.test/"}],"x":1})");
  // A fragment of another gateway is not an error: the call succeeds and the slot stays empty. The
  // event names the gateway asked for, not the one in the file.
  EXPECT_TRUE(reg::rehydrate_from_dir(slot, dir_, "https://other.test").has_value());
  EXPECT_TRUE(slot->load()->empty());
  auto logged = cap.with_message("MCP registry fragment belongs to another gateway; waiting for a sync");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("gateway"), "https://other.test");

  ASSERT_TRUE(reg::rehydrate_from_dir(slot, dir_, "https://gw.test:443").has_value());
  EXPECT_EQ(slot->load()->count("github-tools"), 1u);

  // Without `servers` the fragment fails to parse, and the slot keeps the servers loaded before.
  write("mcp-servers.json", R"({"gateway":"https://gw.test/"})");
  auto bad = reg::rehydrate_from_dir(slot, dir_, "https://gw.test");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("parse " + (dir_ / "mcp-servers.json").string(), 0), 0u)
      << bad.error().message();
  EXPECT_EQ(slot->load()->count("github-tools"), 1u);
}

TEST_F(McpRegistryDisk, EnvelopeFragmentReading) {
  // The result has two layers: the outer one tells whether reading worked, the inner one whether a
  // fragment exists. A missing file is a success holding nothing.
  auto none = reg::read_envelope_in(dir_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  write("manifest-envelope.json", R"({"gateway":"https://gw.test","envelope":{"payload":"{}","signature":"s"}})");
  auto no_etag = reg::read_envelope_in(dir_);
  ASSERT_TRUE(no_etag.has_value());
  ASSERT_TRUE(no_etag->has_value());
  EXPECT_FALSE((*no_etag)->etag.has_value());

  // The etag may be absent but the envelope may not.
  write("manifest-envelope.json", R"({"gateway":"https://gw.test","etag":"e"})");
  EXPECT_FALSE(reg::read_envelope_in(dir_).has_value());
}

// "stored manifest envelope: Is a directory" alone does not say which file.
TEST_F(McpRegistryDisk, AnUnreadableEnvelopeNamesItsFile) {
  const auto path = dir_ / "manifest-envelope.json";
  // A folder at the file's path makes the read fail even for root, whom permission bits would not
  // stop.
  std::filesystem::create_directories(path);
  auto read = reg::read_envelope_in(dir_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "read " + path.string() + ": Is a directory");
  EXPECT_TRUE(read.error().is(std::errc::is_a_directory));
}

}  // namespace
