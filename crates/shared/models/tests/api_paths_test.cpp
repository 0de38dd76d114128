/*
 * Fixes the gateway paths that ApiPaths builds and the way it classifies incoming ones. Builders
 * join a constant prefix to names that are percent-encoded segment by segment, and the joining
 * leaves one slash at the seam. Classifiers go the other way: they match a prefix only at a
 * segment boundary, and mcp_server_slug takes the segment that follows /mcp/. The expected strings
 * are written out in full, so a change in encoding or prefix shows up here.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/modules/api_paths.hpp>

namespace ap = veltranquist_models::modules::api_paths;
using veltranquist_identifiers::PluginId;
using veltranquist_models::ApiPaths;

// Only the slashes at the end go; a path already in the base, such as /tenant, is kept in front of
// /otel.
TEST(ApiPaths, OtelUnderDropsEveryTrailingSlash) {
  for (std::string base : {"https://gw.example", "https://gw.example/", "https://gw.example///"})
    EXPECT_EQ(ApiPaths::otel_under(base), "https://gw.example/otel") << base;
  EXPECT_EQ(ApiPaths::otel_under("https://gw.example/tenant/"), "https://gw.example/tenant/otel");
}

TEST(ApiPaths, Builders) {
  auto plugin = *PluginId::try_new("acme-tools");
  EXPECT_EQ(ApiPaths::bridge_download("macos"), "/v1/bridge/download/macos");
  EXPECT_EQ(ApiPaths::bridge_drive_blob("ab12"), "/v1/bridge/drive/blob/ab12");
  EXPECT_EQ(ApiPaths::bridge_plugin_file(plugin, "skills/greet/SKILL.md"),
            "/v1/bridge/plugins/acme-tools/skills/greet/SKILL.md");
  EXPECT_EQ(ApiPaths::bridge_plugin_archive(plugin, "00ff"), "/v1/bridge/plugins/acme-tools/archive/00ff");
}

// A plugin or file name is text, not URL syntax: what a path segment cannot carry
// as itself travels percent-encoded, so the gateway decodes the very name.
TEST(ApiPaths, PluginNamesTravelAsSegments) {
  // The name holds a literal "%2F". Its percent sign is encoded as %25, giving "%252F", so
  // decoding once returns "%2F" and not a slash.
  auto odd = *PluginId::try_new("c#d?e%2Fx y");
  EXPECT_EQ(ApiPaths::bridge_plugin_archive(odd, "00ff"), "/v1/bridge/plugins/c%23d%3Fe%252Fx%20y/archive/00ff");
  EXPECT_EQ(ApiPaths::bridge_plugin_file(odd, "a"), "/v1/bridge/plugins/c%23d%3Fe%252Fx%20y/a");
  auto plugin = *PluginId::try_new("acme");
  // Slashes in a file path separate segments and stay as they are; only the text between them is
  // encoded.
  EXPECT_EQ(ApiPaths::bridge_plugin_file(plugin, "skills/my skill/SKILL.md"),
            "/v1/bridge/plugins/acme/skills/my%20skill/SKILL.md");
  EXPECT_EQ(ApiPaths::bridge_plugin_file(plugin, "docs/C# notes?.md"),
            "/v1/bridge/plugins/acme/docs/C%23%20notes%3F.md");
  // Encoding works on bytes: the control bytes 01 and 7F are escaped, and a two-byte UTF-8
  // character becomes two escapes with upper-case hex digits.
  EXPECT_EQ(ApiPaths::bridge_plugin_file(plugin, std::string("a\x01\x7f\xc3\xa9")),
            "/v1/bridge/plugins/acme/a%01%7F%C3%A9");
  // These characters are legal inside a path segment, so they must pass through unescaped.
  EXPECT_EQ(ApiPaths::bridge_plugin_file(plugin, "keep/-._~!$&'()*+,;=:@"),
            "/v1/bridge/plugins/acme/keep/-._~!$&'()*+,;=:@");
  // Taken as a single segment the slash is data and gets encoded, unlike in a file path.
  EXPECT_EQ(ap::path_segment("a/b"), "a%2Fb");
}

TEST(ApiPaths, JoinsNeverDoubleTheSlash) {
  auto plugin = *PluginId::try_new("acme");
  EXPECT_EQ(ApiPaths::bridge_plugin_file(plugin, "/hooks/run.sh"), "/v1/bridge/plugins/acme/hooks/run.sh");
  // More than one leading slash is dropped as well, so no empty segment appears.
  EXPECT_EQ(ApiPaths::bridge_plugin_file(plugin, "//x"), "/v1/bridge/plugins/acme/x");
  EXPECT_EQ(ApiPaths::bridge_download("/macos"), "/v1/bridge/download/macos");
  EXPECT_EQ(ApiPaths::bridge_drive_blob("/d"), "/v1/bridge/drive/blob/d");
  EXPECT_EQ(ap::join("/a/", "/b"), "/a/b");
  EXPECT_EQ(ap::join("/a", "b/c"), "/a/b/c");
}

TEST(ApiPaths, Classifiers) {
  struct Case {
    std::string path;
    bool mcp, otel, hook;
  };
  // A bare "/mcp" or "/otel" counts, but "/mcpx" and "/otel2/v1" do not, because the prefix must
  // end at a slash or at the end of the path. A hook also needs something after its slash, so
  // "/api/public/hooks/" is refused.
  const Case cases[] = {
      {"/mcp", true, false, false},
      {"/mcp/", true, false, false},
      {"/mcp/github/x", true, false, false},
      {"/mcpx", false, false, false},
      {"/otel", false, true, false},
      {"/otel/v1/traces", false, true, false},
      {"/otelx", false, false, false},
      {"/otel2/v1", false, false, false},
      {"/api/public/hooks", false, false, false},
      {"/api/public/hooks/", false, false, false},
      {"/api/public/hooks/a", false, false, true},
      {"/api/public/hooks/abc/def", false, false, true},
      {"/api/public/hooksx/abc", false, false, false},
      {"/api/public/hooksabc", false, false, false},
      {"", false, false, false},
      {"/", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApiPaths::is_mcp(c.path), c.mcp) << c.path;
    EXPECT_EQ(ApiPaths::is_otel(c.path), c.otel) << c.path;
    EXPECT_EQ(ApiPaths::is_public_hook(c.path), c.hook) << c.path;
  }
}

TEST(ApiPaths, McpServerSlug) {
  struct Case {
    std::string path;
    std::optional<std::string> slug;
  };
  // An empty segment is no slug: "/mcp//github" gives none and does not skip ahead to "github".
  const Case cases[] = {
      {"/mcp/github/tools/list", "github"},
      {"/mcp/github", "github"},
      {"/mcp/github/", "github"},
      {"/mcp", std::nullopt},
      {"/mcp/", std::nullopt},
      {"/mcp//github", std::nullopt},
      {"/mcpgithub/x", std::nullopt},
      {"/otel/github", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiPaths::mcp_server_slug(c.path), c.slug) << c.path;
}
