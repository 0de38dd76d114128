/*
 * Tests reading, writing and policy lookup of a managed MCP server entry. The helper read gives a
 * server from a literal and reports a failed read to the running test. The tests then check how
 * the id is filled in, which keys are written and in what order, which inputs are refused, and how
 * an exact tool entry and the "*" entry together give a policy.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/bridge/manifest/managed_mcp.hpp>

namespace mm = veltranquist_models::bridge::manifest::managed_mcp;
namespace vj = veltranquist_json;
using mm::ToolPolicy;

namespace {
mm::ManagedMcpServer read(std::string_view text) {
  auto r = vj::from_str<mm::ManagedMcpServer>(text);
  // EXPECT is used because an ASSERT returns without a value and so cannot stand in a function
  // that returns one. After a failed read the caller goes on with a default server.
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return r ? *r : mm::ManagedMcpServer{};
}
}  // namespace

TEST(ManagedMcpServer, IdDefaultsToNameAndIsWrittenFirst) {
  auto s = read(R"({"url":"https://mcp.example.com/x","name":"search"})");
  EXPECT_EQ(s.id.as_str(), "search");
  EXPECT_EQ(vj::to_string(s), R"({"id":"search","name":"search","url":"https://mcp.example.com/x"})");

  // The id comes after the name here, yet it is still used and still written first: input order
  // has no effect on either.
  auto t = read(R"({"name":"search","id":"srv-7","url":"https://mcp.example.com/x"})");
  EXPECT_EQ(t.id.as_str(), "srv-7");
  EXPECT_EQ(t.name.as_str(), "search");
  EXPECT_EQ(vj::to_string(t), R"({"id":"srv-7","name":"search","url":"https://mcp.example.com/x"})");
}

TEST(ManagedMcpServer, PrettyWriteRoundTrips) {
  // Header names are sorted on writing, so X-a comes before X-b. The unknown key is dropped, while
  // oauth is written although false, because it was present.
  auto s = read(R"({"name":"n","url":"http://h:1","transport":"sse","headers":{"X-b":"2","X-a":"1"},
                    "oauth":false,"tool_policy":{"*":"deny","run":"allow"},"unknown":[1]})");
  const std::string pretty = vj::to_string_pretty(s);
  EXPECT_EQ(pretty, R"({
  "id": "n",
  "name": "n",
  "url": "http://h:1",
  "transport": "sse",
  "headers": {
    "X-a": "1",
    "X-b": "2"
  },
  "oauth": false,
  "tool_policy": {
    "*": "deny",
    "run": "allow"
  }
})");
  auto back = vj::from_str<mm::ManagedMcpServer>(pretty);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(ManagedMcpServer, ReadingRules) {
  struct Case {
    const char* text;
    // nullptr means that the read must fail but that the message is not pinned.
    const char* error;  // empty: the read succeeds
  };
  // A missing field is reported at the closing brace, and a repeated one at the end of its second
  // key: {"name":"n","name" is 18 characters long. Null is accepted for the optional members. The
  // record can also be given as an array, and then it needs all seven elements.
  const Case cases[] = {
      {R"({"name":"n","url":"http://h","transport":null,"headers":null,"oauth":null,"tool_policy":null,"id":null})",
       ""},
      {R"({"url":"http://h"})", "missing field `name` at line 1 column 18"},
      {R"({"id":"x"})", "missing field `name` at line 1 column 10"},
      {R"({"name":"n"})", "missing field `url` at line 1 column 12"},
      {R"({"name":"n","name":"n","url":"http://h"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"  ","url":"http://h"})", "McpServerId cannot be empty at line 1 column 12"},
      {R"({"id":"","name":"n","url":"http://h"})", "McpServerId cannot be empty at line 1 column 8"},
      {R"({"name":"n","url":"no-scheme"})", nullptr},
      {R"({"name":"n","url":"http://h","tool_policy":{" ":"allow"}})",
       "McpToolName cannot be empty at line 1 column 47"},
      {R"({"name":"n","url":"http://h","tool_policy":{"t":"block"}})",
       "unknown variant `block`, expected one of `allow`, `deny`, `prompt` at line 1 column 55"},
      {R"({"name":"n","url":"http://h","tool_policy":{"t":"allow","t":"deny"}})", ""},
      {R"({"name":"n","url":"http://h","oauth":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 42"},
      {R"(["n"])", "invalid length 1, expected struct ManagedMcpServerWire with 7 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<mm::ManagedMcpServer>(c.text);
    // This test must come first, since the next branch reads through the pointer.
    if (c.error == nullptr) {
      EXPECT_FALSE(r) << c.text;
    } else if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

// Repeating a field of the server is an error, but a repeated key inside headers or tool_policy
// replaces the earlier value.
TEST(ManagedMcpServer, LaterDuplicateInsideMapsWins) {
  auto s = read(R"({"name":"n","url":"http://h","headers":{"A":"1","A":"2"},"tool_policy":{"t":"allow","t":"deny"}})");
  EXPECT_EQ(s.headers->at("A"), "2");
  EXPECT_EQ(s.policy_for_tool("t"), ToolPolicy::deny);
}

TEST(ManagedMcpServer, PolicyLookup) {
  struct Case {
    const char* policies;  // the tool_policy member, or nullptr for none
    const char* tool;
    std::optional<ToolPolicy> want;
  };
  const Case cases[] = {
      {R"({"*":"deny","read_file":"allow"})", "read_file", ToolPolicy::allow},
      {R"({"*":"deny","read_file":"allow"})", "write_file", ToolPolicy::deny},
      {R"({"*":"deny","read_file":"allow"})", "Read_File", ToolPolicy::deny},
      {R"({"*":"deny","read_file":"allow"})", " read_file", ToolPolicy::deny},
      {R"({"*":"allow","rm":"deny"})", "rm", ToolPolicy::deny},
      {R"({"*":"prompt"})", "*", ToolPolicy::prompt},
      {R"({"run":"prompt"})", "run", ToolPolicy::prompt},
      {R"({"run":"prompt"})", "other", std::nullopt},
      {R"({"run":"prompt"})", "*", std::nullopt},
      {R"({})", "run", std::nullopt},
      {R"({})", "*", std::nullopt},
      {nullptr, "run", std::nullopt},
      {nullptr, "*", std::nullopt},
  };
  for (const auto& c : cases) {
    // The object is left open here so that the tool_policy member can be appended; the closing
    // brace is added in the call to read.
    std::string text = R"({"name":"n","url":"http://h")";
    if (c.policies) text += std::string(R"(,"tool_policy":)") + c.policies;
    auto s = read(text + "}");
    EXPECT_EQ(s.policy_for_tool(c.tool), c.want) << text << " tool " << c.tool;
    // Asking for "*" and asking for the default policy must agree, including when there is no star
    // entry.
    if (std::string_view(c.tool) == "*") EXPECT_EQ(s.default_tool_policy(), c.want) << text;
  }
}

// An empty map is kept apart from an absent one and is written back as {}.
TEST(ManagedMcpServer, EmptyPolicyMapIsPresent) {
  auto s = read(R"({"name":"n","url":"http://h","tool_policy":{}})");
  ASSERT_TRUE(s.tool_policy);
  EXPECT_TRUE(s.tool_policy->empty());
  EXPECT_EQ(vj::to_string(s), R"({"id":"n","name":"n","url":"http://h","tool_policy":{}})");
}

TEST(ManagedMcpServer, ListOfServers) {
  auto r = vj::from_str<std::vector<mm::ManagedMcpServer>>(
      R"([{"name":"a","url":"http://a"},{"name":"b","url":"http://b","id":"bee"}])");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].id.as_str(), "bee");
  // The second server has no url, and one bad entry fails the whole list.
  auto bad = vj::from_str<std::vector<mm::ManagedMcpServer>>(R"([{"name":"a","url":"http://a"},{"name":"b"}])");
  EXPECT_FALSE(bad);
}
