// The marketplace records as the page receives them: which members are always
// written, which are left out when absent, the untagged extra, and how a
// plugin manifest (with its two author shapes) is read.
#include <gtest/gtest.h>

#include <string>

#include <veltranquist_bridge/gui/server_marketplace/types.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_json/codec.hpp>

namespace {

namespace sm = veltranquist_bridge::gui::server_marketplace;
using veltranquist_bridge::testing::IsOk;
using veltranquist_json::to_string;

// The name defaults to the id and the source to "tenant". Summary, readme and extra are written as
// null when unset, while the other optional members disappear from the output.
TEST(GuiMarketplaceRecords, BuilderItemWritesOnlyTheAlwaysMembers) {
  const sm::MarketplaceItem item = sm::MarketplaceItem::builder("alpha", "/p/alpha").build();
  EXPECT_EQ(
      to_string(item),
      R"({"id":"alpha","name":"alpha","source":"tenant","path":"/p/alpha","summary":null,"readme":null,"extra":null})");
}

// Sets every member the output can hold, so that comparing the strings fixes the order of the keys
// as well as their spelling.
TEST(GuiMarketplaceRecords, FullItemKeepsDeclarationOrder) {
  auto builder = sm::MarketplaceItem::builder("alpha", "/p/alpha");
  // provenance takes version, author and homepage in that order. All three are strings, so swapped
  // arguments would still compile.
  builder.name("Alpha").provenance("1.2.0", "Ada", "https://example.test");
  // These members are set straight on the builder's item before build() is called.
  builder.item.summary = "Does things";
  builder.item.readme = "# Alpha";
  builder.item.change = sm::ChangeKind::Updated;
  builder.item.children = {{.kind = sm::ChildKind::Mcp, .id = "db", .name = "db", .shared = true}};
  builder.item.plugins = {"alpha"};
  // The name is absent, so its key is left out inside "extra" too; the item's own "name" is not
  // affected.
  builder.item.extra.value = sm::FrontmatterExtra{.id = "alpha", .name = std::nullopt, .description = "d"};
  builder.item.error = "broken";
  EXPECT_EQ(to_string(builder.build()),
            R"({"id":"alpha","name":"Alpha","source":"tenant","path":"/p/alpha","summary":"Does things",)"
            R"("readme":"# Alpha","version":"1.2.0","author":"Ada","homepage":"https://example.test",)"
            R"("change":"updated","children":[{"kind":"mcp","id":"db","name":"db","shared":true}],)"
            R"("plugins":["alpha"],"extra":{"id":"alpha","description":"d"},"error":"broken"})");
}

// No key says which kind of content "extra" holds, so a reader has to tell the kinds apart by
// their members. Unset members are left out, an empty args list among them, and an extra without
// content becomes null.
TEST(GuiMarketplaceRecords, ExtraIsWrittenAsItsContentAlone) {
  struct Case {
    sm::MarketplaceExtra extra;
    std::string json;
  };
  const Case cases[] = {
      {{}, "null"},
      {{sm::PluginManifest{
           .name = "n", .description = std::nullopt, .version = "1", .author = std::nullopt, .homepage = std::nullopt}},
       R"({"name":"n","version":"1"})"},
      {{sm::FrontmatterExtra{.id = "s", .name = "S", .description = std::nullopt}}, R"({"id":"s","name":"S"})"},
      {{sm::McpServerEntry{.proxy_url = "http://127.0.0.1:1/mcp/db",
                           .upstream_url = "https://up",
                           .command = std::nullopt,
                           .args = {},
                           .transport = "http"}},
       R"({"proxy_url":"http://127.0.0.1:1/mcp/db","upstream_url":"https://up","transport":"http"})"},
      {{sm::McpServerEntry{.proxy_url = std::nullopt,
                           .upstream_url = std::nullopt,
                           .command = "run",
                           .args = {"-v"},
                           .transport = std::nullopt}},
       R"({"command":"run","args":["-v"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.extra), c.json);
}

// The seven lists are written even when empty, and plugins_dir as null when unset. The time of the
// last sync and its error are left out instead, so the page has to allow for missing keys there.
TEST(GuiMarketplaceRecords, ListingAndDiffLeaveOutOnlyTheirOptionalMembers) {
  sm::MarketplaceListing listing;
  EXPECT_EQ(to_string(listing),
            R"({"plugins":[],"skills":[],"hooks":[],"mcp":[],"agents":[],"artifacts":[],"rules":[],)"
            R"("plugins_dir":null,"last_sync_diff":{"installed":[],"updated":[],"removed":[]}})");
  listing.plugins_dir = "/org";
  listing.last_sync_diff = {
      .installed = {"a"}, .updated = {}, .removed = {"b"}, .last_applied_at = "2026-01-02T03:04:05Z"};
  listing.last_sync_error = "parse replay state";
  EXPECT_EQ(to_string(listing),
            R"({"plugins":[],"skills":[],"hooks":[],"mcp":[],"agents":[],"artifacts":[],"rules":[],)"
            R"("plugins_dir":"/org","last_sync_diff":{"installed":["a"],"updated":[],"removed":["b"],)"
            R"("last_applied_at":"2026-01-02T03:04:05Z"},"last_sync_error":"parse replay state"})");
}

// In an author object the name goes before the email, and other keys such as "url" are ignored. An
// empty object and null both parse, and both mean that there is no author.
TEST(GuiMarketplaceRecords, ManifestReadsTheAuthorShapesAndIgnoresOtherMembers) {
  struct Case {
    std::string json;
    std::optional<std::string> author;
  };
  const Case cases[] = {
      {R"({"author":"Ada"})", "Ada"},
      {R"({"author":{"name":"Ada","email":"ada@example.test","url":"x"}})", "Ada"},
      {R"({"author":{"email":"ada@example.test"}})", "ada@example.test"},
      {R"({"author":{}})", std::nullopt},
      {R"({"author":null})", std::nullopt},
      {R"({"commands":["x"],"name":"p"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto manifest = veltranquist_json::from_str<sm::PluginManifest>(c.json);
    ASSERT_THAT(manifest, IsOk()) << c.json;
    EXPECT_EQ(manifest->author_text(), c.author) << c.json;
    // No author shown means no author written back.
    EXPECT_EQ(to_string(*manifest).find("author") != std::string::npos, c.author.has_value()) << c.json;
  }
  // The members are read in any order and written in a fixed one. The author object is not
  // restored: {"email":"e"} comes back as the plain string "e".
  auto written = veltranquist_json::from_str<sm::PluginManifest>(
      R"({"homepage":"h","author":{"email":"e"},"version":"2","description":"d","name":"n"})");
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(to_string(*written), R"({"name":"n","description":"d","version":"2","author":"e","homepage":"h"})");
}

// A number, an array, a name of the wrong type and a repeated key inside the author object all end
// in the same message, because neither author shape accepts them.
TEST(GuiMarketplaceRecords, ManifestRefusesOtherAuthorShapesAndRepeatedMembers) {
  for (const std::string json : {R"({"author":42})", R"({"author":["Ada"]})", R"({"author":{"name":7}})",
                                 R"({"author":{"name":"a","name":"b"}})"}) {
    auto manifest = veltranquist_json::from_str<sm::PluginManifest>(json);
    ASSERT_FALSE(manifest) << json;
    EXPECT_TRUE(manifest.error().message().starts_with("data did not match any variant of untagged enum Author"))
        << manifest.error().message();
  }
  // A repeated key in the manifest itself is refused as well, rather than letting the first or the
  // last value win.
  EXPECT_FALSE(veltranquist_json::from_str<sm::PluginManifest>(R"({"name":"a","name":"b"})"));
}

}  // namespace
