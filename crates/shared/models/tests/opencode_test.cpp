/*
 * Pins the exact JSON that the OpenCode configuration types write, and how an MCP server entry is
 * read back. A config starts from its defaults, is filled through chained setters that replace or
 * add parts, and is then compared as one string, so key order and left-out keys are part of what
 * is checked. The server tests go both ways, from value to text and from text to value, and fix
 * the error text for bad input.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/bridge/opencode.hpp>

namespace oc = veltranquist_models::bridge::opencode;
namespace vj = veltranquist_json;

namespace {
// The config goes through its own to_json, which yields raw JSON, while a server is written
// directly; the two overloads hide that difference from the tests.
std::string json(const oc::OpenCodeConfig& c) { return vj::raw_to_string(oc::to_json(c)); }
std::string json(const oc::McpServer& s) { return vj::to_string(s); }
}  // namespace

TEST(OpenCodeConfig, DefaultDocument) {
  EXPECT_EQ(json(oc::OpenCodeConfig::defaults()),
            R"({"$schema":"https://opencode.ai/config.json","update":"disable","share":"disabled"})");
  // A default-constructed config must equal defaults(), so the two ways of starting a document
  // stay interchangeable.
  EXPECT_EQ(oc::OpenCodeConfig::defaults(), oc::OpenCodeConfig{});
}

TEST(OpenCodeConfig, WithModelReplaces) {
  auto c = oc::OpenCodeConfig::defaults();
  // Provider and model are joined with a slash, and the model id is kept as it is, brackets
  // included. The second call below overwrites the first instead of adding to it.
  c.with_model("veltranquist", "claude-sonnet-4[1m]");
  EXPECT_EQ(c.model, "veltranquist/claude-sonnet-4[1m]");
  c.with_model("veltranquist", "gpt-5");
  EXPECT_EQ(c.model, "veltranquist/gpt-5");
  EXPECT_EQ(json(c), R"({"$schema":"https://opencode.ai/config.json","model":"veltranquist/gpt-5",)"
                     R"("update":"disable","share":"disabled"})");
}

TEST(OpenCodeConfig, FullDocumentKeyOrder) {
  auto c = oc::OpenCodeConfig::defaults();
  // The entries are listed with m2 first, but std::map sorts them, so m1 is written first. m2 has
  // neither name nor limit, and its output shrinks to the modelID alone.
  std::map<std::string, oc::ModelEntry> models{
      {"m2", {"m2", std::nullopt, std::nullopt}},
      {"m1", {"m1", "Model One", oc::ModelLimit{200000, 8192}}},
  };
  c.with_provider("veltranquist", oc::gateway_provider("https://gw.example.com/", oc::ApiKeyRef::file("/k"),
                                                       {{"X-B", "b"}, {"X-A", "a"}}, models))
      .with_model("veltranquist", "m1")
      .with_policies({oc::Policy::deny(oc::PolicyAction::ToolUse, "bash"),
                      oc::Policy::allow(oc::PolicyAction::IntegrationUse, "*")});
  // The second, empty brace is the environment, which is left out of the written server when it
  // has no entries.
  c.mcp.servers["srv"] = oc::McpServer::local({{"node", "x.js"}, {}});
  EXPECT_EQ(json(c), R"({"$schema":"https://opencode.ai/config.json","model":"veltranquist/m1","update":"disable",)"
                     R"("share":"disabled","providers":{"veltranquist":{"name":"veltranquist",)"
                     R"("package":"aisdk:@ai-sdk/openai-compatible","settings":{"baseURL":"https://gw.example.com/v1",)"
                     R"("apiKey":"{file:/k}","headers":{"X-A":"a","X-B":"b"}},"models":{"m1":{"modelID":"m1",)"
                     R"("name":"Model One","limit":{"context":200000,"output":8192}},"m2":{"modelID":"m2"}}}},)"
                     R"("policies":[{"effect":"deny","action":"tool.use","resource":"bash"},)"
                     R"({"effect":"allow","action":"integration.use","resource":"*"}],)"
                     R"("mcp":{"servers":{"srv":{"type":"local","command":["node","x.js"]}}}})");

  // Setting an empty list replaces the two policies from above, and an empty list or server map
  // drops its whole key from the document.
  c.with_policies({});
  c.mcp.servers.clear();
  EXPECT_EQ(json(c).find("policies"), std::string::npos);
  EXPECT_EQ(json(c).find("mcp"), std::string::npos);
}

TEST(OpenCodeConfig, GatewayProviderBaseUrl) {
  struct Case {
    const char* base;
    const char* want;
  };
  // Trailing slashes are all removed before /v1 is added, so two slashes give the same result as
  // none, while an inner path such as /base stays.
  const Case cases[] = {
      {"https://gw.example.com", "https://gw.example.com/v1"},
      {"https://gw.example.com/", "https://gw.example.com/v1"},
      {"https://gw.example.com//", "https://gw.example.com/v1"},
      {"https://gw.example.com/base/", "https://gw.example.com/base/v1"},
  };
  for (const auto& c : cases) {
    auto p = oc::gateway_provider(c.base, oc::ApiKeyRef::env("KEY"), {}, {});
    EXPECT_EQ(p.settings.base_url, c.want) << c.base;
  }
  // With no headers and no models, both keys are missing from the provider instead of being
  // written as empty objects.
  auto p = oc::gateway_provider("https://gw//", oc::ApiKeyRef::env("KEY"), {}, {});
  EXPECT_EQ(p.name, "veltranquist");
  EXPECT_EQ(vj::to_string(p), R"({"name":"veltranquist","package":"aisdk:@ai-sdk/openai-compatible",)"
                              R"("settings":{"baseURL":"https://gw/v1","apiKey":"{env:KEY}"}})");
}

TEST(ApiKeyRef, Render) {
  // The reference is rendered as a placeholder holding the name or path unchanged: spaces and the
  // tilde stay, and an empty name still gives the braces.
  EXPECT_EQ(oc::ApiKeyRef::env("KEY").render(), "{env:KEY}");
  EXPECT_EQ(oc::ApiKeyRef::file("~/my keys/k.txt").render(), "{file:~/my keys/k.txt}");
  EXPECT_EQ(oc::ApiKeyRef::env("").render(), "{env:}");
}

TEST(McpServer, WrittenForms) {
  struct Case {
    oc::McpServer server;
    const char* want;
  };
  // An unset optional leaves its key out, whereas a present McpOAuth is written as false. Headers
  // come out sorted by name, and an empty command is still written as [].
  const Case cases[] = {
      {oc::McpServer::remote({"http://127.0.0.1:9/mcp/a", {}, std::nullopt, std::nullopt}),
       R"({"type":"remote","url":"http://127.0.0.1:9/mcp/a"})"},
      {oc::McpServer::remote({"u", {}, std::nullopt, oc::McpOAuth{}}), R"({"type":"remote","url":"u","oauth":false})"},
      {oc::McpServer::remote({"u", {{"b", "2"}, {"a", "1"}}, false, oc::McpOAuth{}}),
       R"({"type":"remote","url":"u","headers":{"a":"1","b":"2"},"codemode":false,"oauth":false})"},
      {oc::McpServer::local({{"cmd"}, {}}), R"({"type":"local","command":["cmd"]})"},
      {oc::McpServer::local({{}, {{"K", "v"}}}), R"({"type":"local","command":[],"environment":{"K":"v"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.server), c.want);
    // Reading the expected text must give back the starting value, which shows that the left-out
    // keys return as the same empty or unset members.
    auto back = vj::from_str<oc::McpServer>(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().message();
    EXPECT_EQ(*back, c.server) << c.want;
  }
}

TEST(McpServer, ReadingTheTag) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1. A missing field is reported at the closing brace, as in column 11 for
  // the eleven-character first text, and a bad value at its own last character.
  const Case cases[] = {
      {R"({"url":"u"})", "missing field `type` at line 1 column 11"},
      {R"({"type":"stdio","command":[]})", "unknown variant `stdio`, expected `remote` or `local` at line 1 column 15"},
      {R"({"type":"local"})", "missing field `command` at line 1 column 16"},
      {R"({"type":"remote","url":"u","oauth":true})",
       "invalid value: boolean `true`, expected `false` at line 1 column 39"},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<oc::McpServer>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}
