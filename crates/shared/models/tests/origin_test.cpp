/*
 * Checks how the client behind a request is worked out from three sources: a known host kind,
 * marks in the JSON body and the User-Agent header. Each source has its own step that ends in a
 * ClientKind or in nothing, and the last test checks the order in which they are consulted. The
 * header is first parsed into a product and then looked up by name, while the body first gives a
 * NativeMarker that is then mapped to a client. Small builders assemble the bodies, so each case
 * shows just the part that matters.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/origin.hpp>

namespace o = veltranquist_models::origin;
using o::ClientKind;
using o::NativeMarker;
using veltranquist_models::HostKind;
namespace vj = veltranquist_json;

TEST(ClientKind, TextsAndHostKinds) {
  EXPECT_EQ(vj::to_string(std::vector<ClientKind>{ClientKind::ClaudeCode, ClientKind::ClaudeDesktop, ClientKind::Codex,
                                                  ClientKind::OpenCode, ClientKind::Hermes, ClientKind::Pi,
                                                  ClientKind::Other, ClientKind::Internal}),
            R"(["claude-code","claude-desktop","codex","opencode","hermes","pi","other","internal"])");
  struct Case {
    HostKind host;
    ClientKind client;
  };
  // Several hosts may share one client: Codex and CodexCli both give Codex, and OpenCode and
  // OpenCodeCli both give OpenCode.
  const Case cases[] = {
      {HostKind::ClaudeCode, ClientKind::ClaudeCode}, {HostKind::ClaudeDesktop, ClientKind::ClaudeDesktop},
      {HostKind::Codex, ClientKind::Codex},           {HostKind::CodexCli, ClientKind::Codex},
      {HostKind::OpenCode, ClientKind::OpenCode},     {HostKind::OpenCodeCli, ClientKind::OpenCode},
      {HostKind::Hermes, ClientKind::Hermes}};
  for (const auto& c : cases) EXPECT_EQ(o::from_host_kind(c.host), c.client) << veltranquist_json::enum_text(c.host);
}

TEST(ClientKind, FromUaProduct) {
  struct Case {
    std::string name;
    std::optional<ClientKind> kind;
  };
  // The lookup is exact and does not fold case, so "Claude-CLI" finds nothing here; lower-casing
  // is the job of ua_product. Near names fail too: "hermes-agent" is known, "hermes" is not.
  const Case cases[] = {{"claude-cli", ClientKind::ClaudeCode},
                        {"claude-code", ClientKind::ClaudeCode},
                        {"claude-desktop", ClientKind::ClaudeDesktop},
                        {"codex_cli_rs", ClientKind::Codex},
                        {"opencode", ClientKind::OpenCode},
                        {"hermes-agent", ClientKind::Hermes},
                        {"Claude-CLI", std::nullopt},
                        {"hermes", std::nullopt},
                        {"codex", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(o::from_ua_product(c.name), c.kind) << c.name;
}

TEST(Classify, UaProduct) {
  using P = o::UaProduct;
  struct Case {
    std::optional<std::string> header;
    std::optional<P> product;
  };
  // Leading white space is skipped, and the first word is cut at its first slash into a
  // lower-cased name and a version. So "hermes-agent/1.0/extra more" gives version "1.0/extra",
  // and an empty version becomes nullopt. An empty name or a character such as @ in it refuses the
  // header.
  const Case cases[] = {
      {"  Claude-CLI/2.0.14 (external, cli)", P{"claude-cli", "2.0.14"}},
      {"codex_cli_rs/", P{"codex_cli_rs", std::nullopt}},
      {"opencode/", P{"opencode", std::nullopt}},
      {"opencode", P{"opencode", std::nullopt}},
      {"\t\r\nhermes-agent/1.0/extra more", P{"hermes-agent", "1.0/extra"}},
      {"/1.0 claude-cli/1.0", std::nullopt},  // later words are not tried
      {"claude@cli/1.0", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The view points into the string held by the case, which outlives the call. A missing header
    // is passed as nullopt and so stays distinct from an empty one.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(o::classify::ua_product(h), c.product) << c.header.value_or("<none>");
  }
  // Runs both steps together: the mixed-case header finds its client only because parsing
  // lower-cased the name first.
  auto p = o::classify::ua_product("  Claude-CLI/2.0.14 (external, cli)");
  EXPECT_EQ(o::from_ua_product(p->name), ClientKind::ClaudeCode);
  EXPECT_EQ(o::from_ua_product(o::classify::ua_product("codex_cli_rs/")->name), ClientKind::Codex);
}

namespace {
constexpr const char* kUuidA = "123e4567-e89b-12d3-a456-426614174000";
constexpr const char* kUuidB = "9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

// Split at underscores, the result has six pieces: user, second, account, fourth, session and a
// UUID, whose hyphens add no pieces. The tail "_x" therefore makes a seventh.
std::string legacy(std::string second, std::string fourth, std::string tail = "") {
  return "user_" + second + "_account_" + fourth + "_session_" + kUuidB + tail;
}
// The id is pasted in without escaping, so an id that is itself JSON has to arrive with its quotes
// already escaped.
std::string with_user_id(const std::string& id) { return R"({"metadata":{"user_id":")" + id + R"("}})"; }
// The entry sits between other pieces separated by semicolons, so the tests also cover finding it
// past cc_version.
std::string billing(const std::string& entry) {
  return "x-anthropic-billing-header: cc_version=2.0.1; cc_entrypoint=" + entry + "; cch=abc;";
}
// rest lands after the array and before the closing brace, so it must be empty or begin with a
// comma.
std::string array_system(const std::string& text, const std::string& rest = "") {
  return R"({"system":[{"type":"text","text":")" + text + R"("},{"text":"x"}])" + rest + "}";
}
// Same contract for rest as above. The text is pasted in raw, so a backslash followed by n in it
// is a JSON escape that turns into white space on parsing.
std::string string_system(const std::string& text, const std::string& rest = "") {
  return R"({"system":")" + text + "\"" + rest + "}";
}
}  // namespace

TEST(Classify, NativeMarker) {
  const std::string legacy_ok = legacy("a1b2c3", kUuidA);
  // Starts with a comma to fit the rest argument. It gives a body a second, valid marker, which
  // shows whether the search went on after the system text.
  const std::string user_tail = R"(,"metadata":{"user_id":")" + legacy_ok + "\"}";
  struct Case {
    std::string name;
    std::string body;
    std::optional<NativeMarker> marker;
  };
  // The codex pointer wins over the billing text, and an unknown entry point falls through to the
  // user id. Only the first cc_entrypoint piece counts: with sdk before cli, the system text gives
  // nothing. A legacy id needs six pieces, a non-empty second and a valid fourth UUID; a JSON id
  // needs a session_id that is a string.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"not json", "{\"system\":", std::nullopt},
      {"no markers", R"({"model":"m","messages":[]})", std::nullopt},
      {"codex pointer", R"({"client_metadata":{"x-codex-turn-metadata":null}})", NativeMarker::CodexTurnMetadata},
      {"codex beats billing", R"({"client_metadata":{"x-codex-turn-metadata":{}},"system":")" + billing("cli") + "\"}",
       NativeMarker::CodexTurnMetadata},
      {"codex pointer into array", R"({"client_metadata":["x-codex-turn-metadata"]})", std::nullopt},
      {"array cli", array_system(billing("cli")), NativeMarker::CliEntrypoint},
      {"string cli", string_system(billing("cli")), NativeMarker::CliEntrypoint},
      {"leading white space", string_system("  \\n\\t" + billing("cli")), NativeMarker::CliEntrypoint},
      {"array desktop", array_system(billing("claude-desktop-3p")), NativeMarker::DesktopEntrypoint},
      {"string desktop", string_system(billing("claude-desktop")), NativeMarker::DesktopEntrypoint},
      {"local agent", array_system(billing("local-agent")), NativeMarker::DesktopEntrypoint},
      {"other entry, no user id", array_system(billing("sdk-ts")), std::nullopt},
      {"other entry falls through", array_system(billing("sdk-ts"), user_tail), NativeMarker::LegacyUserId},
      {"string other falls through", string_system(billing("sdk-ts"), user_tail), NativeMarker::LegacyUserId},
      {"first entry piece decides",
       string_system("x-anthropic-billing-header: cc_entrypoint=sdk; cc_entrypoint=cli", user_tail),
       NativeMarker::LegacyUserId},
      {"entry value not re-trimmed", string_system("x-anthropic-billing-header:cc_entrypoint= cli"), std::nullopt},
      {"header not at start", string_system("hello x-anthropic-billing-header: cc_entrypoint=cli"), std::nullopt},
      {"empty system array", R"({"system":[])" + user_tail + "}", NativeMarker::LegacyUserId},
      {"legacy", with_user_id(legacy_ok), NativeMarker::LegacyUserId},
      {"legacy trimmed", with_user_id("  " + legacy_ok + " "), NativeMarker::LegacyUserId},
      {"legacy braced uuid", with_user_id(legacy("ff", std::string("{") + kUuidA + "}")), NativeMarker::LegacyUserId},
      {"legacy seventh piece", with_user_id(legacy("ff", kUuidA, "_x")), std::nullopt},
      {"legacy empty second", with_user_id(legacy("", kUuidA)), std::nullopt},
      {"legacy bad uuid", with_user_id(legacy("ff", "not-a-uuid")), std::nullopt},
      {"json user id", with_user_id(R"({\"device_id\":\"d\",\"session_id\":\"s\"})"), NativeMarker::JsonUserId},
      {"json user id missing session", with_user_id(R"({\"device_id\":\"d\"})"), std::nullopt},
      {"json user id number", with_user_id(R"({\"device_id\":\"d\",\"session_id\":1})"), std::nullopt},
      {"json user id broken", with_user_id(R"({\"device_id\")"), std::nullopt},
      {"user id not a string", R"({"metadata":{"user_id":5}})", std::nullopt},
  };
  // Broken or empty JSON must come back as nullopt like any body without marks, so the caller has
  // no separate error to handle.
  for (const auto& c : cases) EXPECT_EQ(o::classify::native_marker(c.body), c.marker) << c.name << ": " << c.body;
}

TEST(Classify, MarkerClients) {
  // Three different marks lead to ClaudeCode, so the marker cannot be recovered from the client.
  EXPECT_EQ(o::client_kind(NativeMarker::DesktopEntrypoint), ClientKind::ClaudeDesktop);
  EXPECT_EQ(o::client_kind(NativeMarker::CliEntrypoint), ClientKind::ClaudeCode);
  EXPECT_EQ(o::client_kind(NativeMarker::LegacyUserId), ClientKind::ClaudeCode);
  EXPECT_EQ(o::client_kind(NativeMarker::JsonUserId), ClientKind::ClaudeCode);
  EXPECT_EQ(o::client_kind(NativeMarker::CodexTurnMetadata), ClientKind::Codex);
}

TEST(Classify, RequestOrder) {
  // Carries a codex mark while the header below names another client, so each call shows which
  // source wins.
  const std::string codex_body = R"({"client_metadata":{"x-codex-turn-metadata":"t"}})";
  // The host kind beats both others. Without it the body mark decides, then the header product; an
  // unknown product such as curl leaves the client open.
  EXPECT_EQ(o::classify::request(HostKind::Hermes, codex_body, "claude-cli/1"), ClientKind::Hermes);
  EXPECT_EQ(o::classify::request(std::nullopt, codex_body, "claude-cli/1"), ClientKind::Codex);
  EXPECT_EQ(o::classify::request(std::nullopt, "{}", "claude-cli/1"), ClientKind::ClaudeCode);
  EXPECT_EQ(o::classify::request(std::nullopt, "{}", "curl/8"), std::nullopt);
  EXPECT_EQ(o::classify::request(std::nullopt, "", std::nullopt), std::nullopt);
}
