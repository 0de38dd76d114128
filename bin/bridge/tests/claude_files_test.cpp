// The helpers every Claude Code file edit goes through: JSON documents read
// only when they are objects, hooks files stamped for their host, and the
// checks that tell the bridge's own Claude policy from someone else's.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <veltranquist_bridge/integration/claude_policy.hpp>
#include <veltranquist_bridge/integration/hooks.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace jio = vb::integration::json_io;
namespace cp = vb::integration::claude_policy;
using vb::fsutil_test::mode_of;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::TempDir;
using vb::host_sync::ApplyError;
using vb::host_sync::ForeignShape;
using veltranquist_models::HostKind;

namespace {

// The callers rewrite these files, so anything that is not an object has to stop them before they
// overwrite content they did not understand.
TEST(JsonIo, ReadsOnlyObjectsAndRefusesTheRest) {
  TempDir dir;
  const auto p = dir / "doc.json";
  // A missing file is a success for both readers. The optional one answers with no object, which
  // keeps "no file" apart from "empty file", while read_object folds the two into an empty object.
  EXPECT_FALSE(jio::read_optional_object(p).value());
  EXPECT_TRUE(jio::read_object(p).value().empty());

  // A byte order mark followed by blank space holds no JSON at all, yet it counts as an empty
  // object. The next case shows the mark being skipped in front of real content as well.
  spit(p, "\xEF\xBB\xBF\n");
  EXPECT_TRUE(jio::read_optional_object(p).value()->empty());
  spit(p, "\xEF\xBB\xBF{\"b\": 1, \"a\": 2}");
  auto read = jio::read_object(p).value();
  EXPECT_EQ(boost::json::serialize(read), R"({"b":1,"a":2})");  // member order as in the file

  // The text is valid JSON with the wrong root. The error names the file and says that it will not
  // be overwritten, and the file still holds its old bytes afterwards.
  spit(p, "[]");
  auto refused = jio::read_optional_object(p);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<ApplyError::Io>());
  EXPECT_EQ(refused.error().as<ApplyError::Io>()->context, p.string() + " is not a JSON object; refusing to overwrite");
  EXPECT_EQ(refused.error().source_message(), "unexpected JSON root");
  EXPECT_EQ(slurp(p), "[]");

  // Broken JSON is reported as a parse failure, not as a wrong root, so the user can tell a
  // damaged file from one of another kind.
  spit(p, "{\"a\": ");
  auto bad = jio::read_object(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().as<ApplyError::Io>()->context, "parse " + p.string() + "; refusing to overwrite");
}

// object_entry returns a pointer into the given object, so edits made through it change the
// document in place.
TEST(JsonIo, ObjectEntryOpensOrRefusesAMember) {
  auto o = boost::json::parse(R"({"flag": true, "x": {"k": 1}})").as_object();
  auto x = jio::object_entry(o, "/s.json", "x");
  ASSERT_TRUE(x);
  EXPECT_EQ((*x)->at("k").as_int64(), 1);
  // A missing member is created as an empty object at the end. Inserting can move the object's
  // storage, so the pointer held in x must not be used after this call.
  auto added = jio::object_entry(o, "/s.json", "new");
  ASSERT_TRUE(added);
  EXPECT_EQ(boost::json::serialize(o), R"({"flag":true,"x":{"k":1},"new":{}})");

  auto refused = jio::object_entry(o, "/s.json", "flag");
  ASSERT_FALSE(refused);
  // The error carries the file, the member, what was found and what was expected. The boolean
  // stays as it was: a value of another type is never replaced by an object.
  EXPECT_EQ(*refused.error().as<ForeignShape>(), (ForeignShape{"/s.json", "flag", "a boolean", "an object"}));
  EXPECT_TRUE(o.at("flag").as_bool());
}

// Both missing parent folders are created, and the file is readable by its owner alone. The text
// is indented by two spaces, keeps the member order (z before a), leaves an empty object as {} and
// has no newline at the end.
TEST(JsonIo, WriteObjectCreatesFoldersAndWritesPrivatePrettyText) {
  TempDir dir;
  const auto p = dir / "a" / "b" / "doc.json";
  ASSERT_TRUE(jio::write_object(p, boost::json::parse(R"({"z": [1], "a": {}})").as_object()));
  EXPECT_EQ(slurp(p), "{\n  \"z\": [\n    1\n  ],\n  \"a\": {}\n}");
  EXPECT_EQ(mode_of(p), 0600u);
}

// One command hook and one HTTP hook in the same group. The HTTP one starts out naming another
// host and carrying a device credential, and its headers are deliberately out of order, so
// replacing, removing and sorting can be seen separately.
constexpr std::string_view kHooks = R"({
  "hooks": {
    "Stop": [
      {
        "matcher": "*",
        "hooks": [
          {"type": "command", "command": "./run.sh", "event": "Stop"},
          {"type": "http", "url": "http://127.0.0.1:48217/hooks/p", "timeout": 30, "allowedEnvVars": [],
           "headers": {"z-other": "1", "x-veltranquist-host": "codex", "x-veltranquist-device-credential": "secret",
                       "Authorization": "Bearer hook"}}
        ]
      }
    ]
  }
})";

TEST(HookStamping, HttpEntriesNameTheHostAndLoseTheDeviceCredential) {
  TempDir dir;
  const auto p = dir / "hooks.json";
  spit(p, std::string(kHooks));
  ASSERT_TRUE(vb::integration::hooks::stamp_hooks_file(p, HostKind::ClaudeCode));
  const std::string text = slurp(p);
  EXPECT_EQ(text.find("x-veltranquist-device-credential"), std::string::npos);
  // The header's value is searched for as well as its name, since removing the name alone could
  // leave the credential elsewhere in the file.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // The headers come back sorted by byte value, so the capital A of Authorization precedes the
  // lower-case x and z. The host header is overwritten with claude-code, while unrelated headers
  // keep their values.
  EXPECT_NE(text.find(R"("Authorization": "Bearer hook",
              "x-veltranquist-host": "claude-code",
              "z-other": "1")"),
            std::string::npos)
      << text;
  // Command hooks do not take part in the stamping, so their content has to survive the rewrite.
  EXPECT_NE(text.find(R"("command": "./run.sh")"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(mode_of(p), 0600u);  // the file carries the hook bearer

  // Stamping again changes nothing; command-only files are rewritten as read.
  ASSERT_TRUE(vb::integration::hooks::stamp_hooks_file(p, HostKind::ClaudeCode));
  EXPECT_EQ(slurp(p), text);
}

// Having no hooks file is normal, and stamping must not create its folder as a side effect. A file
// whose hooks member has the wrong type is reported as a parse error, although it is valid JSON,
// and is left untouched.
TEST(HookStamping, MissingFileIsFineAndABadOneStops) {
  TempDir dir;
  EXPECT_TRUE(vb::integration::hooks::stamp_hooks_file(dir / "none" / "hooks.json", HostKind::ClaudeCode));
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
  spit(dir / "hooks.json", "{\"hooks\": 3}");
  auto r = vb::integration::hooks::stamp_hooks_file(dir / "hooks.json", HostKind::ClaudeCode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<ApplyError::Io>()->context, "parse " + (dir / "hooks.json").string());
  EXPECT_EQ(slurp(dir / "hooks.json"), "{\"hooks\": 3}");
}

// A URL counts when its scheme is plain http, its host is a loopback one and its path continues
// after /mcp/ with a server name. The port may be missing. So "/mcp/" alone fails, and so does
// https on 127.0.0.1.
TEST(ClaudePolicy, LoopbackMcpUrls) {
  const struct {
    const char* url;
    bool bridge;
  } cases[] = {
      {"http://127.0.0.1:48217/mcp/github", true},
      {"http://localhost/mcp/github/tools", true},
      {"http://[::1]:9/mcp/x", true},
      {"https://127.0.0.1:48217/mcp/github", false},
      {"http://example.com/mcp/github", false},
      {"http://127.0.0.1:48217/mcp/", false},
      {"http://127.0.0.1:48217/v1/messages", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cp::is_bridge_loopback_mcp_url(c.url), c.bridge) << c.url;
}

// The file belongs to the bridge when it lists at least one server and all of them use the
// bridge's loopback URLs. One outside URL, an empty list or a command-based server makes it
// foreign. Text that is not JSON is foreign too and not an error, which keeps it from being taken
// for the bridge's own file.
TEST(ClaudePolicy, ManagedMcpAuthor) {
  TempDir dir;
  const auto p = dir / "managed-mcp.json";
  EXPECT_EQ(cp::managed_mcp_author(p).value(), cp::McpPolicyAuthor::Absent);
  const struct {
    const char* text;
    cp::McpPolicyAuthor author;
  } cases[] = {
      {R"({"mcpServers": {"a": {"url": "http://127.0.0.1:48217/mcp/a"}}})", cp::McpPolicyAuthor::Bridge},
      {R"({"mcpServers": {"a": {"url": "http://127.0.0.1:48217/mcp/a"}, "b": {"url": "https://x.example/mcp"}}})",
       cp::McpPolicyAuthor::Foreign},
      {R"({"mcpServers": {}})", cp::McpPolicyAuthor::Foreign},
      {R"({"mcpServers": {"a": {"command": "npx"}}})", cp::McpPolicyAuthor::Foreign},
      {R"({"other": 1})", cp::McpPolicyAuthor::Foreign},
      {"not json", cp::McpPolicyAuthor::Foreign},
  };
  for (const auto& c : cases) {
    spit(p, c.text);
    EXPECT_EQ(cp::managed_mcp_author(p).value(), c.author) << c.text;
  }
}

TEST(ClaudePolicy, StrippedSettingsOnlyForTheBridgesAllowList) {
  TempDir dir;
  const auto p = dir / "managed-settings.json";
  // An empty optional means that there is nothing to strip, so the caller has no new text to
  // write. A missing file gives that answer and holds no foreign keys.
  EXPECT_FALSE(cp::stripped_settings(p).value());
  EXPECT_FALSE(cp::holds_foreign_mcp_keys(p));

  // The single allowed server is a loopback one, so the list is the bridge's. Both MCP keys go and
  // the unrelated model setting stays. Unlike write_object, this text ends with a newline.
  spit(p, R"({"allowedMcpServers": [{"serverUrl": "http://127.0.0.1:1/mcp/a"}], "model": "m",
              "allowManagedMcpServersOnly": true})");
  EXPECT_EQ(cp::stripped_settings(p).value(), std::optional<std::string>("{\n  \"model\": \"m\"\n}\n"));
  EXPECT_FALSE(cp::holds_foreign_mcp_keys(p));

  // Ownership is decided for the list as a whole. With one outside server in it, the bridge's own
  // entry is not picked out either, and the file is reported as foreign.
  spit(p, R"({"allowedMcpServers": [{"serverUrl": "http://127.0.0.1:1/mcp/a"}, {"serverUrl": "https://o.example"}]})");
  EXPECT_FALSE(cp::stripped_settings(p).value());
  EXPECT_TRUE(cp::holds_foreign_mcp_keys(p));

  // This key counts as someone else's policy even when there is no allow list beside it.
  spit(p, R"({"allowAllClaudeAiMcps": true})");
  EXPECT_FALSE(cp::stripped_settings(p).value());
  EXPECT_TRUE(cp::holds_foreign_mcp_keys(p));

  // Only stripped_settings can report the wrong root. holds_foreign_mcp_keys returns a plain bool,
  // so its false here does not mean that the file was understood.
  spit(p, "[1]");
  auto refused = cp::stripped_settings(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), p.string() + ": existing file is not a JSON object");
  EXPECT_FALSE(cp::holds_foreign_mcp_keys(p));

  // Blank space is treated like a file without settings and not as broken JSON. A missing file, in
  // contrast, is not called blank.
  spit(p, " \n\t");
  EXPECT_TRUE(cp::is_blank_file(p));
  EXPECT_FALSE(cp::stripped_settings(p).value());
  EXPECT_FALSE(cp::is_blank_file(dir / "missing"));
}

// Eight entries go in: four become folders and four become issues, both in input order. A bad
// entry does not spoil the others. An array entry such as ["/arr"] is accepted, with its first
// element as the path.
TEST(ClaudePolicy, WorkspaceFoldersAudit) {
  auto audit = cp::audit_workspace_folders(
      R"(["~", "~/src", {"path": "/w", "mode": "rw", "isDefaultSelected": true}, {"path": "/x", "color": "red"},
          "", {"path": "  "}, ["/arr"], 5])");
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->folders.size(), 4u);
  EXPECT_EQ(audit->folders[0].path, "~");
  EXPECT_EQ(audit->folders[2], (cp::WorkspaceFolder{"/w", "rw", true}));
  EXPECT_EQ(audit->folders[3].path, "/arr");
  EXPECT_TRUE(audit->allows_home());
  ASSERT_EQ(audit->issues.size(), 4u);
  // The first half of an issue is the offending entry as compact JSON, so an empty string shows up
  // as two quotes and the number as 5. The object with the blank path is issue 2, reported like
  // the empty string.
  EXPECT_EQ(audit->issues[0].first, R"({"path":"/x","color":"red"})");
  EXPECT_NE(audit->issues[0].second.find("unknown field `color`"), std::string::npos);
  EXPECT_EQ(audit->issues[1], (std::pair<std::string, std::string>{"\"\"", "empty path"}));
  EXPECT_EQ(audit->issues[2].second, "empty path");
  EXPECT_EQ(audit->issues[3].first, "5");

  // A folder below the home directory does not give access to the home directory itself; the list
  // needs "~" for that.
  auto only_sub = cp::audit_workspace_folders(R"(["~/src"])");
  ASSERT_TRUE(only_sub);
  EXPECT_FALSE(only_sub->allows_home());
  // When the text is not a JSON array the audit as a whole fails, since there are no entries to
  // attach issues to.
  EXPECT_FALSE(cp::audit_workspace_folders(R"({"path": "~"})"));
  EXPECT_FALSE(cp::audit_workspace_folders("[1,"));
}

}  // namespace
