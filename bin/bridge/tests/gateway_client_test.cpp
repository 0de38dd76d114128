// The gateway client core: refusal bodies and error texts, URL joins, and the
// token endpoints against the in-process test gateway over HTTPS.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <vq_test_gateway/gateway.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <veltranquist_bridge_testing/matchers.hpp>
#include "fsutil_test_support.hpp"

using veltranquist_bridge::testing::IsOk;

namespace {

namespace vb = veltranquist_bridge;
namespace gw = veltranquist_bridge::gateway;
namespace http = veltranquist_bridge::gateway::http;
using gw::GatewayError;
using gw::GatewayRejection;
using Kind = GatewayError::Kind;
using testing::HasSubstr;
using testing::StartsWith;
using vq_test_gateway::Gateway;
using vq_test_gateway::Reply;

// Appends the bytes of s n times; n = 0 gives an empty string. Whole characters go in, so a
// multi-byte character is never split here.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

using Opt = std::optional<std::string>;

// Each row feeds one body to GatewayRejection::parse and checks the parsed members, the excerpt
// and the text that display() picks from them.
TEST(GatewayRejectionParse, Table) {
  // 6 + 300 + 7 = 313 scalars but 613 bytes, so the last row can tell a limit counted in scalars
  // from one counted in bytes.
  const std::string long_page = "<html>" + repeat("\xC3\xA9", 300) + "</html>";  // "é" is two bytes
  // In the optional columns {} means the member is absent, while "" means it is present and empty.
  // The two lead to different display texts.
  struct Case {
    const char* name;
    std::string body;
    Opt code, error_key, message;
    std::string excerpt;
    std::string display;
  };
  // The rows fix the precedence: code beats error, message beats error_description, and display()
  // takes the message, then the excerpt, then "no response body". A code that is a boolean, array,
  // object or null only gives way to error, but a message or error_key of the wrong type discards
  // all three members and leaves just the excerpt. In the long row the cut keeps 6 + 234 = 240
  // scalars, which is 474 bytes.
  const Case cases[] = {
      {"empty", "", {}, {}, {}, "", "no response body"},
      {"only white space", " \n\t ", {}, {}, {}, "", "no response body"},
      {"html page",
       "\n  <html><body>Bad Gateway</body></html>\r\n",
       {},
       {},
       {},
       "<html><body>Bad Gateway</body></html>",
       "<html><body>Bad Gateway</body></html>"},
      {"oauth style",
       R"({"error":"invalid_grant","error_description":"PAT revoked"})",
       "invalid_grant",
       {},
       "PAT revoked",
       R"({"error":"invalid_grant","error_description":"PAT revoked"})",
       "PAT revoked"},
      {"all members: code and message win",
       R"({"code":"c","error":"e","message":"m","error_description":"d","error_key":"k"})", "c", "k", "m",
       R"({"code":"c","error":"e","message":"m","error_description":"d","error_key":"k"})", "m"},
      {"numeric code", R"({"code":403,"message":"no"})", "403", {}, "no", R"({"code":403,"message":"no"})", "no"},
      {"negative code", R"({"code":-7})", "-7", {}, {}, R"({"code":-7})", R"({"code":-7})"},
      {"fractional code", R"({"code":1.5})", "1.5", {}, {}, R"({"code":1.5})", R"({"code":1.5})"},
      {"boolean code falls back to error",
       R"({"code":true,"error":"e"})",
       "e",
       {},
       {},
       R"({"code":true,"error":"e"})",
       R"({"code":true,"error":"e"})"},
      {"array code falls back to error",
       R"({"code":[1],"error":7})",
       "7",
       {},
       {},
       R"({"code":[1],"error":7})",
       R"({"code":[1],"error":7})"},
      {"object code, no error", R"({"code":{"a":1}})", {}, {}, {}, R"({"code":{"a":1}})", R"({"code":{"a":1}})"},
      {"null code falls back to error",
       R"({"code":null,"error":"e"})",
       "e",
       {},
       {},
       R"({"code":null,"error":"e"})",
       R"({"code":null,"error":"e"})"},
      {"numeric message spoils the whole body",
       R"({"code":"c","error_key":"k","message":5})",
       {},
       {},
       {},
       R"({"code":"c","error_key":"k","message":5})",
       R"({"code":"c","error_key":"k","message":5})"},
      {"numeric error_key spoils the whole body",
       R"({"code":"c","error_key":1})",
       {},
       {},
       {},
       R"({"code":"c","error_key":1})",
       R"({"code":"c","error_key":1})"},
      {"empty message shows as empty", R"({"message":""})", {}, {}, "", R"({"message":""})", ""},
      {"trailing text after the object", R"({"code":"c"} x)", {}, {}, {}, R"({"code":"c"} x)", R"({"code":"c"} x)"},
      {"not an object", "[1,2]", {}, {}, {}, "[1,2]", "[1,2]"},
      {"unknown members ignored",
       R"({"detail":"x","error_key":"k"})",
       {},
       "k",
       {},
       R"({"detail":"x","error_key":"k"})",
       R"({"detail":"x","error_key":"k"})"},
      {"unicode white space trimmed", "\xC2\xA0 oops \xE3\x80\x80", {}, {}, {}, "oops", "oops"},
      {"long page cut at 240 scalars",
       long_page,
       {},
       {},
       {},
       "<html>" + repeat("\xC3\xA9", 234),
       "<html>" + repeat("\xC3\xA9", 234)},
  };
  // The checks are EXPECT rather than ASSERT, so one bad row does not hide the rows after it; the
  // row's name tells them apart in the output.
  for (const auto& c : cases) {
    const auto r = GatewayRejection::parse(c.body);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.error_key, c.error_key) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(r.excerpt, c.excerpt) << c.name;
    // An empty message is still a message: for {"message":""} the display is "", not the excerpt.
    EXPECT_EQ(r.display(), c.display) << c.name;
  }
}

// read() takes the status with either the body text or the error that stopped the body from being
// read, and returns the status next to a parsed rejection. The third HttpError argument is what
// separates this case from the plain read failure in the next test.
TEST(GatewayRejectionRead, ABodyCutOffByTheTimeLimitSaysSo) {
  auto [status, rejection] = GatewayRejection::read(
      500, std::unexpected(http::HttpError(http::HttpError::Kind::Body, "operation timed out", true)));
  EXPECT_EQ(status, 500u);
  // The time limit gets its own wording, so a slow gateway is not reported as one that sent no
  // body.
  EXPECT_EQ(rejection->display(), "the response body was cut off by the time limit");
}

TEST(GatewayRejectionRead, UnreadableBodyIsLoggedAndCountsAsEmpty) {
  // The capture has to exist before read() runs, because the warning checked below is logged
  // during that call.
  vb::obs::capture::Capture capture;
  auto [status, rejection] =
      GatewayRejection::read(502, std::unexpected(http::HttpError(http::HttpError::Kind::Body, "connection reset")));
  EXPECT_EQ(status, 502u);
  EXPECT_EQ(rejection->excerpt, "");
  // Without the timeout flag a failed read ends up as an empty excerpt, and display() treats it
  // like a body that was empty from the start. The log event is then the place where the cause can
  // still be found.
  EXPECT_EQ(rejection->display(), "no response body");
  auto events = capture.with_message("gateway rejection body unreadable");
  // ASSERT stops the test here when the count is wrong, since the next lines index events[0].
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, vb::obs::Level::Warn);
  EXPECT_EQ(events[0].field("status"), "502");
  // HttpError puts the prefix for Kind::Body before the given text, so "connection reset" is
  // logged with the stage at which it happened.
  EXPECT_EQ(events[0].field("error"), "error reading response body: connection reset");

  // Invalid UTF-8 is replaced, never passed on.
  auto [s2, lossy] = GatewayRejection::read(500, std::string("bad \xFF byte"));
  // The byte FF cannot occur in UTF-8. It becomes U+FFFD, the bytes EF BF BD, and the text on both
  // sides is kept.
  EXPECT_EQ(lossy->excerpt, "bad \xEF\xBF\xBD byte");
}

// Pins the exact wording of the errors, so a change to a prefix in the gateway code must be
// matched here.
TEST(GatewayErrorText, EveryVariant) {
  const http::HttpError client(http::HttpError::Kind::Request, "tcp connect error: refused");
  // The full text of the client error, including the prefix that Kind::Request adds. The rows
  // below append it to their own prefix, which shows that the cause is carried along unshortened.
  const std::string c = "error sending request: tcp connect error: refused";
  const auto plugin = veltranquist_identifiers::PluginId::try_new("acme-tools").value();
  const veltranquist_json::Error json{"expected value", 1, 1};
  // The rejection is held through a shared pointer to const, so the table row and the debug check
  // further down can use the same object.
  auto rejection = std::make_shared<const GatewayRejection>(GatewayRejection::parse(R"({"message":"PAT revoked"})"));

  struct Case {
    GatewayError error;
    std::string text;
  };
  // A rejected error is made of the status with its reason phrase, the endpoint label and the
  // rejection's display(). 599 has no registered phrase and prints "<unknown status code>", and a
  // default-constructed rejection prints "no response body". Plugin errors name the file as
  // id:path, for instance acme-tools:a/b.md.
  const Case cases[] = {
      {GatewayError::client(Kind::PubkeyFetch, client), "pubkey fetch failed: " + c},
      {GatewayError::client(Kind::PubkeyDecode, client), "malformed pubkey response: " + c},
      {GatewayError::pubkey_missing(), "pubkey field missing in response"},
      {GatewayError::client(Kind::ManifestFetch, client), "manifest fetch failed: " + c},
      {GatewayError::client(Kind::ManifestDecode, client), "malformed manifest response: " + c},
      {GatewayError::manifest_envelope_shape("<html>", json),
       "manifest response is not a signed envelope this bridge understands (expected value at line 1 column 1); "
       "response starts with: <html>"},
      {GatewayError::manifest_not_modified_without_cache(),
       "gateway answered 304 Not Modified but no stored manifest envelope exists"},
      {GatewayError::unsafe_path("../etc"), "refused unsafe path: ../etc"},
      {GatewayError::plugin_fetch(plugin, "a/b.md", client), "plugin fetch acme-tools:a/b.md failed: " + c},
      {GatewayError::plugin_read(plugin, "a/b.md", client), "plugin read acme-tools:a/b.md failed: " + c},
      {GatewayError::client(Kind::WhoamiFetch, client), "whoami fetch failed: " + c},
      {GatewayError::client(Kind::WhoamiDecode, client), "malformed whoami response: " + c},
      {GatewayError::client(Kind::HealthCheck, client), "health check failed: " + c},
      {GatewayError::client(Kind::ProfileFetch, client), "bridge profile fetch failed: " + c},
      {GatewayError::client(Kind::ProfileDecode, client), "malformed bridge profile response: " + c},
      {GatewayError::client(Kind::ProfileUsageFetch, client), "bridge profile usage fetch failed: " + c},
      {GatewayError::client(Kind::ProfileUsageDecode, client), "malformed bridge profile usage response: " + c},
      {GatewayError::client(Kind::PatRequest, client), "gateway PAT request failed: " + c},
      {GatewayError::client(Kind::OAuthClientRequest, client), "gateway oauth-client provisioning failed: " + c},
      {GatewayError::client(Kind::OAuthClientDecode, client), "malformed oauth-client response: " + c},
      {GatewayError::client(Kind::HookTokenRequest, client), "plugin hook token request failed: " + c},
      {GatewayError::client(Kind::HookTokenDecode, client), "malformed hook token response: " + c},
      {GatewayError::client(Kind::PostRequest, client), "gateway request failed: " + c},
      {GatewayError::client(Kind::AuthDecode, client), "malformed gateway response: " + c},
      {GatewayError::rejected("pat", 401, rejection), "gateway returned status 401 Unauthorized from pat: PAT revoked"},
      {GatewayError::rejected("manifest", 304, std::make_shared<const GatewayRejection>()),
       "gateway returned status 304 Not Modified from manifest: no response body"},
      {GatewayError::rejected("health", 599, std::make_shared<const GatewayRejection>(GatewayRejection::parse("down"))),
       "gateway returned status 599 <unknown status code> from health: down"},
      {GatewayError::client(Kind::ReleaseFetch, client), "release manifest fetch failed: " + c},
      {GatewayError::client(Kind::ReleaseDecode, client), "malformed release manifest response: " + c},
      {GatewayError::client(Kind::DeviceEnrollDecode, client), "malformed device enrolment response: " + c},
      {GatewayError::serialize(json), "serialize: expected value at line 1 column 1"},
  };
  // The kind's name labels a failure, because the rows have no name of their own.
  for (const auto& k : cases) EXPECT_EQ(k.error.message(), k.text) << GatewayError::kind_name(k.error.kind());

  // source_message() gives the wrapped cause alone, without the outer prefix. The plugin and
  // serialize errors have one, while the PatRequest error answers nullopt even though its
  // message() already contains the client's text.
  EXPECT_EQ(GatewayError::plugin_fetch(plugin, "p", client).source_message(), c);
  EXPECT_EQ(GatewayError::serialize(json).source_message(), "expected value at line 1 column 1");
  EXPECT_EQ(GatewayError::client(Kind::PatRequest, client).source_message(), std::nullopt);
  // The debug form quotes strings and escapes the quotes inside them, so the JSON excerpt shows up
  // with backslashes. Absent members print as None and present ones as Some(...).
  EXPECT_EQ(GatewayError::rejected("pat", 401, rejection).debug(),
            "Rejected { endpoint: \"pat\", status: 401, rejection: GatewayRejection { code: None, error_key: None, "
            "message: Some(\"PAT revoked\"), excerpt: \"{\\\"message\\\":\\\"PAT revoked\\\"}\" } }");
  EXPECT_EQ(GatewayError::plugin_read(plugin, "p", client).debug(),
            "PluginRead { plugin_id: \"acme-tools\", path: \"p\", source: \"" + c + "\" }");
}

TEST(GatewayClientUrl, JoinsWithExactlyOneSlash) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"https://gw.example", "/health", "https://gw.example/health"},
      {"https://gw.example/", "/health", "https://gw.example/health"},
      {"https://gw.example///", "/health", "https://gw.example/health"},
      {"https://gw.example/tenant/a/", "/v1/bridge/manifest", "https://gw.example/tenant/a/v1/bridge/manifest"},
      {"https://gw.example/tenant", "/v1/bridge/manifest", "https://gw.example/tenant/v1/bridge/manifest"},
      {"http://127.0.0.1:8080", "/v1/bridge/latest?channel=stable",
       "http://127.0.0.1:8080/v1/bridge/latest?channel=stable"},
  };
  // One runtime serves all rows. It is needed only because the HTTP client wants an executor;
  // url() joins text and the test sends nothing.
  std::shared_ptr<vb::runtime::Runtime> rt = vb::runtime::Runtime::build().value();
  for (const auto& c : cases) {
    gw::GatewayClient client(c.base, gw::build_http_client(vb::runtime::executor(*rt)));
    EXPECT_EQ(client.url(c.path), c.url) << c.base;
  }
}

// A TLS test gateway, a runtime and a gateway client that trusts the test CA.
class GatewayClientTest : public testing::Test {
 protected:
  // The members are initialised in the order of their declaration, so the gateway is up before the
  // runtime and before any client that needs its origin or its CA.
  GatewayClientTest() : gateway_(tls()), rt_(vb::runtime::Runtime::build().value()) {}
  // The client goes first because its HTTP client was built on the runtime's executor; after that
  // the runtime can be shut down with no fixture client left on it.
  ~GatewayClientTest() override {
    client_.reset();
    rt_->shutdown();
  }

  static Gateway::Options tls() {
    Gateway::Options o;
    o.tls = true;
    return o;
  }

  // Starts from the options that gateway clients normally use and adds only the test gateway's CA,
  // without which its certificate would not verify. Each call builds a new client; value() throws
  // if that fails, which fails the test.
  http::Client https() {
    auto options = http::gateway_client_options();
    options.extra_root_ca_pem = gateway_.ca_pem();
    return http::Client::build(vb::runtime::executor(*rt_), options).value();
  }

  // Built on first use and then kept, so repeated calls within a test go through the same HTTP
  // client. The added "/" gives the base a trailing slash, which the URL join has to remove again.
  // The reference is valid until the fixture is destroyed.
  gw::GatewayClient& client() {
    if (!client_) client_.emplace(gateway_.origin() + "/", https());
    return *client_;
  }

  // Runs a coroutine on the fixture's runtime and blocks the test thread until it has a result,
  // which lets tests call the client's async methods directly.
  template <class T>
  T run(vb::runtime::Task<T> task) {
    return vb::runtime::block_on(*rt_, std::move(task));
  }

  // with_message() returns its events by value, so the caller passes in the store that keeps them
  // alive. The returned pointer points into that store and is valid only while the store is
  // neither changed nor destroyed. With several matches the last one is taken; with none the
  // result is nullptr.
  static const vb::obs::capture::Event* span(const vb::obs::capture::Capture& c, std::string_view name,
                                             std::vector<vb::obs::capture::Event>& store) {
    store = c.with_message(name);
    return store.empty() ? nullptr : &store.back();
  }

  // Members are destroyed in reverse order, so the gateway goes last, after the runtime and the
  // client that talk to it.
  Gateway gateway_;
  std::shared_ptr<vb::runtime::Runtime> rt_;
  std::optional<gw::GatewayClient> client_;
  const veltranquist_identifiers::SessionId sid_{"sess_0123"};
};

constexpr std::string_view kPatPath = "/v1/auth/bridge/pat";

TEST_F(GatewayClientTest, PatExchangeSendsExactlyItsHeadersAndBody) {
  // A reply set with on() answers every matching request, while one set with once() is used up by
  // a single request.
  gateway_.on("POST", std::string(kPatPath),
              Reply::text(200, R"({"token":"bearer-1","ttl":600,"headers":{"X-Org":"o1"}})", "application/json"));
  vb::obs::capture::Capture capture;
  // The transport lets the blocking pat_exchange function use the async client by running it on
  // the given runtime.
  gw::GatewayTokenTransport transport(client(), *rt_);
  auto out = gw::auth::pat_exchange(transport, client().base(), "vqp_secret", sid_);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->token, "bearer-1");
  EXPECT_EQ(out->ttl, 600u);
  // The gateway sent "X-Org" and the lookup uses "x-org", so header names are found regardless of
  // case.
  EXPECT_EQ(*out->headers.get("x-org"), "o1");

  auto requests = gateway_.requests();
  // Exactly one request also shows that the exchange was not silently sent twice.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, kPatPath);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.header("authorization"), "Bearer vqp_secret");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-session-id"), "sess_0123");
  // The body "{}" is two bytes long.
  EXPECT_EQ(r.header("content-length"), "2");
  // Names are lowered before they are compared, because HTTP header names are not case-sensitive.
  // Comparing the whole set makes the test fail on an extra header, such as a user-agent, as well
  // as on a missing one.
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    names.insert(lower);
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-length", "authorization", "content-type", "x-session-id"}));

  // One span for the call, with the response's status and latency; the
  // PAT and the bearer stay out of it.
  std::vector<vb::obs::capture::Event> store;
  const auto* s = span(capture, "pat_exchange", store);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->level, vb::obs::Level::Debug);
  EXPECT_EQ(s->field("status"), "200");
  EXPECT_EQ(s->field("endpoint"), "pat");
  EXPECT_EQ(s->field("session_id"), "sess_0123");
  // The latency differs from run to run, so only its presence is checked.
  EXPECT_TRUE(s->field("latency_ms"));
  // Goes over every field rather than the expected ones, so a secret leaking through a newly added
  // field is caught too.
  for (const auto& f : s->fields) {
    EXPECT_THAT(f.value, testing::Not(HasSubstr("vqp_secret")));
    EXPECT_THAT(f.value, testing::Not(HasSubstr("bearer-1")));
  }
}

TEST_F(GatewayClientTest, RefusedPatCarriesTheGatewaysDescription) {
  gateway_.on("POST", std::string(kPatPath),
              Reply::text(401, R"({"error":"invalid_token","error_description":"PAT revoked","error_key":"auth.pat"})",
                          "application/json"));
  vb::obs::capture::Capture capture;
  gw::GatewayTokenTransport transport(client(), *rt_);
  auto out = gw::auth::pat_exchange(transport, client().base(), "vqp_old", sid_);
  ASSERT_FALSE(out);
  const auto& e = out.error();
  EXPECT_EQ(e.kind(), Kind::Rejected);
  EXPECT_EQ(e.status(), 401u);
  EXPECT_EQ(e.endpoint(), "pat");
  // The body has no "code" member, so the value comes from "error"; in the same way the message
  // below comes from "error_description".
  EXPECT_EQ(e.rejection()->code, "invalid_token");
  EXPECT_EQ(e.message(), "gateway returned status 401 Unauthorized from pat: PAT revoked");

  auto warned = capture.with_message("gateway rejected the request");
  // Taken before the second exchange at the end of the test, whose refusal would otherwise add to
  // the count.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, vb::obs::Level::Warn);
  EXPECT_EQ(warned[0].field("endpoint"), "pat");
  EXPECT_EQ(warned[0].field("status"), "401");
  EXPECT_EQ(warned[0].field("code"), "invalid_token");
  EXPECT_EQ(warned[0].field("error_key"), "auth.pat");

  // The span has the refusal's status and latency too.
  std::vector<vb::obs::capture::Event> store;
  const auto* s = span(capture, "pat_exchange", store);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->field("status"), "401");
  EXPECT_TRUE(s->field("latency_ms"));

  // The async method gives the same error.
  auto direct = run(client().pat_exchange("vqp_old", sid_));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), e.message());
}

TEST_F(GatewayClientTest, NothingListeningIsTheRequestError) {
  std::uint16_t port = 0;
  {
    // The inner gateway is there only to obtain a port number. It is destroyed at the end of the
    // block, so the connection attempt below finds no listener.
    Gateway closed;
    port = closed.port();
  }
  vb::obs::capture::Capture capture;
  gw::GatewayClient down("https://127.0.0.1:" + std::to_string(port), https());
  gw::GatewayTokenTransport transport(down, *rt_);
  auto out = gw::auth::pat_exchange(transport, down.base(), "vqp", sid_);
  ASSERT_FALSE(out);
  // PatRequest, not Rejected: a rejection needs a status from the gateway, and here no response
  // arrived.
  EXPECT_EQ(out.error().kind(), Kind::PatRequest);
  // ASSERT guards the dereference on the next line.
  ASSERT_TRUE(out.error().client_error());
  EXPECT_TRUE(out.error().client_error()->is_connect());
  EXPECT_THAT(out.error().message(), StartsWith("gateway PAT request failed: error sending request"));

  // No response: the span has neither status nor latency.
  std::vector<vb::obs::capture::Event> store;
  const auto* s = span(capture, "pat_exchange", store);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->field("status"));
  EXPECT_FALSE(s->field("latency_ms"));
}

TEST_F(GatewayClientTest, BrokenAnswersAreTheEndpointsDecodeError) {
  Reply cut = Reply::text(200, R"({"token":)", "application/json");
  // The body {"token": is 9 bytes long but 100 are announced. Together with close_after the stream
  // ends early, so the client fails while reading the body, before any JSON is decoded.
  cut.headers.emplace_back("Content-Length", "100");
  cut.close_after = true;
  // The two one-time replies are used in the order they were queued: the first call gets the cut
  // body, the second a complete one.
  gateway_.once("POST", std::string(kPatPath), cut);
  gateway_.once("POST", std::string(kPatPath), Reply::text(200, R"({"token":"t"})", "application/json"));

  auto broken = run(client().pat_exchange("vqp", sid_));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), Kind::AuthDecode);
  EXPECT_THAT(broken.error().message(), StartsWith("malformed gateway response: error reading response body"));

  // This JSON is well formed but lacks ttl, which is required. Both failures are AuthDecode, and
  // only the text after the prefix tells reading from decoding.
  auto no_ttl = run(client().pat_exchange("vqp", sid_));
  ASSERT_FALSE(no_ttl);
  EXPECT_EQ(no_ttl.error().kind(), Kind::AuthDecode);
  EXPECT_THAT(no_ttl.error().message(), StartsWith("malformed gateway response: error decoding response body: "));
}

TEST_F(GatewayClientTest, OAuthClientAndHookTokenCalls) {
  // The token endpoint in the reply points back to this same gateway, so the second call can
  // follow the provisioned address and still be recorded here.
  gateway_.on(
      "POST", "/v1/auth/bridge/oauth-client",
      Reply::text(
          200, R"({"client_id":"cid","client_secret":"cs","token_endpoint":")" + gateway_.url("/oauth/token") + R"("})",
          "application/json"));
  gateway_.on("POST", "/oauth/token",
              Reply::text(200, R"({"access_token":"hook-1","expires_in":300})", "application/json"));

  auto provisioned = run(client().provision_oauth_client("bearer-9"));
  ASSERT_THAT(provisioned, IsOk());
  EXPECT_EQ(provisioned->client_id, "cid");

  // The secret "c s&" holds a space and an ampersand to exercise the form encoding: it must arrive
  // as c+s%26, otherwise the & would start a new field.
  auto minted = run(client().mint_plugin_hook_token(provisioned->token_endpoint, "cid", "c s&",
                                                    veltranquist_identifiers::PluginId::try_new("p1").value()));
  ASSERT_THAT(minted, IsOk());
  EXPECT_EQ(minted->access_token, "hook-1");

  auto requests = gateway_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer bearer-9");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].target, "/oauth/token");
  // The client credentials travel in the form body, so neither the earlier bearer nor any other
  // Authorization header may be sent to the token endpoint.
  EXPECT_FALSE(requests[1].header("authorization"));
  EXPECT_EQ(requests[1].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].body,
            "grant_type=client_credentials&client_id=cid&client_secret=c+s%26&scope=hook%3Agovern+hook%3Atrack"
            "&audience=hook&plugin_id=p1");

  // The one-time reply takes precedence over the lasting one set for the same path above, so the
  // next call is refused.
  gateway_.once("POST", "/oauth/token", Reply::text(403, "<html>forbidden</html>", "text/html"));
  auto refused = run(client().mint_plugin_hook_token(provisioned->token_endpoint, "cid", "cs",
                                                     veltranquist_identifiers::PluginId::try_new("p1").value()));
  ASSERT_FALSE(refused);
  // The body is not JSON, so the excerpt is shown. The endpoint appears under its short label, not
  // its URL.
  EXPECT_EQ(refused.error().message(), "gateway returned status 403 Forbidden from hook-token: <html>forbidden</html>");
}

TEST_F(GatewayClientTest, SequentialCallsReusePooledConnections) {
  gateway_.on("POST", std::string(kPatPath), Reply::text(200, R"({"token":"t","ttl":1})", "application/json"));
  gw::GatewayTokenTransport transport(client(), *rt_);
  // The calls run one after another, so each can take over the connection that the previous one
  // has finished with.
  for (int i = 0; i < 100; ++i) {
    auto out = gw::auth::pat_exchange(transport, client().base(), "vqp", sid_);
    ASSERT_TRUE(out) << i << ": " << out.error().message();
  }
  EXPECT_EQ(gateway_.requests().size(), 100u);
  // One connection per call would give 100. The bound is 3 and not 1, so an occasional reconnect
  // does not fail the test.
  EXPECT_LE(gateway_.accepted_connections(), 3u);
}

// The context's one HTTPS client serves every gateway client built from it.
TEST(GatewayClientContext, ClientsShareTheContextsHttpsClient) {
  // Declared before the environment guards, so it is destroyed after them and the variables do not
  // outlive the directory they point to.
  vb::fsutil_test::TempDir d;
  vb::fsutil_test::ScopedEnv cfg("XDG_CONFIG_HOME", (d / "cfg").string());
  vb::fsutil_test::ScopedEnv cache("XDG_CACHE_HOME", (d / "cache").string());
  // Nothing creates this file. Together with the two directories above it keeps the context from
  // picking up the configuration of whoever runs the test, so all three must be set before
  // start().
  vb::fsutil_test::ScopedEnv file("QJ_BRIDGE_CONFIG", (d / "absent.toml").string());
  Gateway plain;
  plain.on("POST", std::string(kPatPath), Reply::text(200, R"({"token":"t","ttl":1})", "application/json"));

  auto ctx = vb::BridgeContext::start(vb::ProxyMode::Attach).value();
  const veltranquist_identifiers::SessionId sid("sess_ctx");
  for (int i = 0; i < 3; ++i) {
    // A new gateway client and transport are built in each round; the HTTP client taken from the
    // context is the only part that can carry a connection over to the next.
    gw::GatewayTokenTransport transport(gw::GatewayClient(plain.origin(), ctx->http_client()), ctx->runtime());
    auto out = gw::auth::pat_exchange(transport, plain.origin(), "vqp", sid);
    ASSERT_THAT(out, IsOk());
  }
  // Three rounds over one connection show that the pool is shared. Separate pools would have
  // opened three.
  EXPECT_EQ(plain.accepted_connections(), 1u);
  EXPECT_EQ(ctx->http_client().options().max_idle_per_host, 8u);
}

}  // namespace
