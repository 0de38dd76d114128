/*
 * Checks how token answers are read, how the helper output is written back as JSON, and what the
 * token requests put on the wire. The reading tests pass body text straight to the readers and
 * compare the record or the start of the error message. The request tests go through a fake
 * transport: the function under test builds a request, the fake keeps it and returns a fixed
 * answer, and that answer becomes a record or an endpoint-specific error. Each test builds its own
 * values, so their order does not matter, but the last one depends on a Latin-1 locale.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <veltranquist_bridge/gateway/auth.hpp>
#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_bridge/gateway/types/auth.hpp>
#include <veltranquist_bridge_testing/locale.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

using veltranquist_bridge::testing::IsOk;

namespace ga = veltranquist_bridge::gateway::auth;
namespace gt = veltranquist_bridge::gateway::types;
namespace gta = veltranquist_bridge::gateway::types::auth;
namespace json = veltranquist_json;

namespace {

// Answers every request with one canned outcome and remembers the request.
class FakeTransport : public ga::TokenTransport {
 public:
  explicit FakeTransport(std::expected<std::string, ga::TransportFailure> answer) : answer_(std::move(answer)) {}
  // The answer is copied out, not moved, so one fake can serve several calls in a row, as the
  // failure table below needs. `seen` holds only the latest request.
  std::expected<std::string, ga::TransportFailure> post(const ga::TokenRequest& request) override {
    seen = request;
    return answer_;
  }
  // Empty until the first post, so checking it also proves that the transport was reached.
  std::optional<ga::TokenRequest> seen;

 private:
  std::expected<std::string, ga::TransportFailure> answer_;
};

}  // namespace

// A missing `headers` member reads as an empty map, yet it is always written, as {}. The unknown
// `extra` member is accepted on reading and does not reappear in the output.
TEST(HelperOutputJson, AuthResponseWithoutHeadersWritesAnEmptyObject) {
  auto out = ga::read_pat_exchange(R"({"token":"tok","ttl":300,"extra":1})");
  ASSERT_THAT(out, IsOk());
  EXPECT_TRUE(out->headers.empty());
  EXPECT_EQ(gt::to_json(*out).value(), R"({"token":"tok","ttl":300,"headers":{}})");
}

// "X-Org" and "x-org" become the same key once lower-cased, so the two entries collapse into one
// and the value read last, "b", is kept.
TEST(HelperOutputJson, HeaderNamesAreWrittenLowerCaseAndLaterDuplicatesWin) {
  auto out = json::from_str<gt::HelperOutput>(R"({"token":"t","ttl":1,"headers":{"X-Org":"a","x-org":"b"}})");
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(gt::to_json(*out).value(), R"({"token":"t","ttl":1,"headers":{"x-org":"b"}})");
}

// `insert_unchecked` is needed to get the UTF-8 bytes of an accented letter into the map at all.
// Writing must then fail as a whole: a caller gets an error, not an output that quietly lacks one
// header.
TEST(HelperOutputJson, UnwritableHeaderValueFailsTheWholeOutput) {
  gt::HelperOutput out{"t", 1, {}};
  out.headers.insert_unchecked("x-name", "caf\xc3\xa9");
  auto text = gt::to_json(out);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "non-ascii header value: failed to convert header to a str");
}

TEST(HeaderMapJson, ReadFailures) {
  struct Case {
    const char* json;
    const char* prefix;
  };
  // In the raw string, \n is a JSON escape, so the header check sees a real line break in the
  // value. The last case sets null apart from absent: leaving `headers` out is accepted, but an
  // explicit null is a type error.
  const Case cases[] = {
      {R"({"token":"t","ttl":1,"headers":{"bad name":"v"}})", "invalid header name: invalid HTTP header name"},
      {R"({"token":"t","ttl":1,"headers":{"":"v"}})", "invalid header name: invalid HTTP header name"},
      {R"({"token":"t","ttl":1,"headers":{"x-a":"line\nbreak"}})",
       "invalid header value: failed to parse header value"},
      {R"({"token":"t","ttl":1,"headers":["x"]})",
       "invalid type: sequence, expected a map of HTTP header names to values"},
      {R"({"token":"t","ttl":1,"headers":null})", "invalid type: null, expected a map of HTTP header names to values"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<gt::HelperOutput>(c.json);
    ASSERT_FALSE(r) << c.json;
    // `rfind(prefix, 0) == 0` is a starts-with test, which leaves the rest of the message open.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
}

TEST(TokenRecords, UnreadableAnswersAreTheEndpointsDecodeError) {
  struct Case {
    const char* name;
    // The three readers return different record types, so each is wrapped in a lambda that keeps
    // only the error, with nullopt meaning that the read succeeded. The lambdas must stay without
    // captures, or they would no longer convert to this function pointer.
    std::optional<veltranquist_bridge::gateway::errors::GatewayError> (*read)(std::string_view);
    const char* body;
    const char* prefix;
  };
  auto pat = [](std::string_view b) -> std::optional<veltranquist_bridge::gateway::errors::GatewayError> {
    auto r = ga::read_pat_exchange(b);
    return r ? std::nullopt : std::optional(r.error());
  };
  auto oauth = [](std::string_view b) -> std::optional<veltranquist_bridge::gateway::errors::GatewayError> {
    auto r = ga::read_oauth_client(b);
    return r ? std::nullopt : std::optional(r.error());
  };
  auto hook = [](std::string_view b) -> std::optional<veltranquist_bridge::gateway::errors::GatewayError> {
    auto r = ga::read_hook_token(b);
    return r ? std::nullopt : std::optional(r.error());
  };
  // `ttl` must be a whole number that is not negative, so -5 and 1.5 are both refused. `scopes`
  // may be absent but not null. The prefix names the endpoint; only the missing-field cases also
  // pin the reason that follows it.
  const Case cases[] = {
      {"no ttl", pat, R"({"token":"t"})",
       "malformed gateway response: error decoding response body: missing field `ttl`"},
      {"negative ttl", pat, R"({"token":"t","ttl":-5})", "malformed gateway response: "},
      {"fractional ttl", pat, R"({"token":"t","ttl":1.5})", "malformed gateway response: "},
      {"not json", pat, "<html>", "malformed gateway response: "},
      {"no token endpoint", oauth, R"({"client_id":"c","client_secret":"s"})",
       "malformed oauth-client response: error decoding response body: missing field `token_endpoint`"},
      {"scopes null", oauth, R"({"client_id":"c","client_secret":"s","scopes":null,"token_endpoint":"u"})",
       "malformed oauth-client response: "},
      {"no expiry", hook, R"({"access_token":"a"})",
       "malformed hook token response: error decoding response body: missing field `expires_in`"},
  };
  for (const auto& c : cases) {
    auto err = c.read(c.body);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message().rfind(c.prefix, 0), 0u) << c.name << ": " << err->message();
  }
}

TEST(TokenRecords, OptionalMembersAndDefaults) {
  // Unlike `ttl`, `expires_in` may be negative and is handed on as it came, so -30 stays -30 and
  // the caller has to deal with a token that has already expired.
  auto hook = ga::read_hook_token(R"({"access_token":"a","expires_in":-30})");
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->expires_in, -30);
  EXPECT_FALSE(hook->token_type);
  EXPECT_FALSE(hook->scope);

  auto client = ga::read_oauth_client(R"({"client_id":"c","client_secret":"s","token_endpoint":"https://gw/t"})");
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->scopes.empty());

  // An unset device name is left out of the JSON, not written as null.
  EXPECT_EQ(json::to_string(gta::SessionPatRequest{"abc", std::nullopt}), R"({"code":"abc"})");
  EXPECT_EQ(json::to_string(gta::SessionPatRequest{"abc", "mac"}), R"({"code":"abc","device_name":"mac"})");
  EXPECT_EQ(json::to_string(gta::SessionExchangeRequest{"c"}), R"({"code":"c"})");
}

TEST(TokenRequests, PatExchangeSendsThePatAsBearerAndTheSessionId) {
  FakeTransport t(std::string(R"({"token":"bearer","ttl":60,"headers":{"x-tenant":"t1"}})"));
  auto out = ga::pat_exchange(t, "https://gw.example//", "vqp_secret", veltranquist_identifiers::SessionId("sess_1"));
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->token, "bearer");
  EXPECT_EQ(*out->headers.get("x-tenant"), "t1");
  ASSERT_TRUE(t.seen);
  EXPECT_EQ(t.seen->url, "https://gw.example/v1/auth/bridge/pat");
  EXPECT_EQ(t.seen->endpoint, "pat");
  EXPECT_EQ(t.seen->body, "{}");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"authorization", "Bearer vqp_secret"}, {"content-type", "application/json"}, {"x-session-id", "sess_1"}};
  // Comparing whole vectors fixes the order of the headers as well as their values, and fails if
  // another one is added.
  EXPECT_EQ(t.seen->headers, headers);
}

// In a form body a plus stands for a space, so the space between the two scopes becomes "+" while
// the literal plus in the secret must become %2B. Unescaped, the & and = in "s&cr=t/+" would split
// the secret into further fields. The client id and secret travel in the body, which is why no
// authorization header is expected.
TEST(TokenRequests, HookTokenFormIsPercentEncodedWithPlusForSpace) {
  auto req = ga::mint_plugin_hook_token_request("https://gw.example/oauth/token", "cid", "s&cr=t/+", "plug-1");
  EXPECT_EQ(req.url, "https://gw.example/oauth/token");
  EXPECT_EQ(req.body,
            "grant_type=client_credentials&client_id=cid&client_secret=s%26cr%3Dt%2F%2B"
            "&scope=hook%3Agovern+hook%3Atrack&audience=hook&plugin_id=plug-1");
  for (const auto& [name, value] : req.headers) EXPECT_NE(name, "authorization");
}

TEST(TokenRequests, TransportFailuresMapPerEndpoint) {
  using K = veltranquist_bridge::gateway::errors::GatewayError::Kind;
  using F = ga::TransportFailure::Kind;
  struct Case {
    F failure;
    K pat, oauth, hook;
  };
  // No response gives the endpoint's request error and a failed body read gives its decode error.
  // A rejection has the same kind for all three endpoints.
  const Case cases[] = {
      {F::NoResponse, K::PatRequest, K::OAuthClientRequest, K::HookTokenRequest},
      {F::Rejected, K::Rejected, K::Rejected, K::Rejected},
      {F::BodyRead, K::AuthDecode, K::OAuthClientDecode, K::HookTokenDecode},
  };
  for (const auto& c : cases) {
    // A rejection is built from a status and has its own factory; the other two kinds wrap an HTTP
    // error.
    ga::TransportFailure failure =
        c.failure == F::Rejected
            ? ga::TransportFailure::rejected(401, nullptr)
            : ga::TransportFailure{c.failure,
                                   veltranquist_bridge::gateway::http::HttpError(
                                       veltranquist_bridge::gateway::http::HttpError::Kind::Request, "boom")};
    FakeTransport t{std::unexpected(failure)};
    EXPECT_EQ(ga::pat_exchange(t, "https://g", "p", veltranquist_identifiers::SessionId("s")).error().kind(), c.pat);
    EXPECT_EQ(ga::provision_oauth_client(t, "https://g", "b").error().kind(), c.oauth);
    EXPECT_EQ(ga::mint_plugin_hook_token(t, "https://g/t", "c", "s", "p").error().kind(), c.hook);
  }
  FakeTransport down(std::unexpected(ga::TransportFailure::no_response(veltranquist_bridge::gateway::http::HttpError(
      veltranquist_bridge::gateway::http::HttpError::Kind::Request, ""))));
  EXPECT_EQ(ga::pat_exchange(down, "https://g", "p", veltranquist_identifiers::SessionId("s")).error().message(),
            "gateway PAT request failed: error sending request");
}

// The desktop encodes under the user's locale; in a Latin-1 one isalnum takes
// 0xC3 for a letter and would leave it raw in a query or a path.
TEST(GatewayAuthForm, EncodesUtf8BytesUnderALatin1Locale) {
  veltranquist_bridge_testing::ScopedLocale locale({"en_US.ISO-8859-1", "en_US", "de_DE.ISO-8859-1", "de_DE"});
  VQ_REQUIRE_LOCALE(locale);
  EXPECT_EQ(ga::form_urlencode({{"since", "caf\xC3\xA9 x"}}), "since=caf%C3%A9+x");
}
