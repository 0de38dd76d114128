// Forwarding through the served proxy to the local test gateway: upstream
// headers, routes and body limits, replay, the re-send after a refused
// bearer, streaming with the usage tap and keep-alive, hook routes with
// their minted tokens and the drive signals; and the pure pieces behind them.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/auth/plugin_oauth/token.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_bridge/proxy/drive_signal.hpp>
#include <veltranquist_bridge/proxy/forward.hpp>
#include <veltranquist_bridge/proxy/forward/headers.hpp>
#include <veltranquist_bridge/proxy/forward/hook.hpp>
#include <veltranquist_bridge/proxy/forward/replay.hpp>
#include <veltranquist_bridge/proxy/forward/route.hpp>
#include <veltranquist_bridge/proxy/keepalive.hpp>
#include <veltranquist_bridge/proxy/scoped_token.hpp>
#include <veltranquist_bridge/proxy/server.hpp>
#include <veltranquist_bridge/proxy/session.hpp>
#include <veltranquist_bridge/proxy/token_cache.hpp>
#include <veltranquist_bridge/proxy/usage.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_bridge_testing/proxy/usage_reference.hpp>

#include <vq_test_gateway/gateway.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/feedback/credentials.hpp>
#include <veltranquist_bridge/feedback/outbox.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>

#include "fsutil_test_support.hpp"
#include "proxy_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace vp = veltranquist_bridge::proxy;
namespace fw = veltranquist_bridge::proxy::forward;
namespace po = veltranquist_bridge::auth::plugin_oauth;
namespace rt = veltranquist_bridge::runtime;
namespace http = veltranquist_bridge::gateway::http;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::TempDir;
using vb::proxy_test::request;
using veltranquist_identifiers::PluginId;
using vq_test_gateway::Gateway;
using vq_test_gateway::Reply;
using namespace std::chrono_literals;

// The id is unwrapped without a check, so callers must pass one that try_new accepts.
PluginId plugin(std::string_view id) { return *PluginId::try_new(std::string(id)); }

// ---- Upstream headers ----

http::Headers agent_headers() {
  // The list mixes hop-by-hop fields, the agent's own credentials, forged copies of fields the
  // proxy sets and plain fields that must pass. Accept comes twice in different case, to show that
  // a repeat survives and that names are compared without case.
  return {{"Host", "127.0.0.1:48217"},
          {"Connection", "keep-alive"},
          {"Authorization", "Bearer loopback"},
          {"X-Api-Key", "sk-agent"},
          {"X-Veltranquist-Client-Attestation", "forged"},
          {"x-veltranquist-client", "agent-says"},
          {"Accept", "text/event-stream"},
          {"accept", "application/json"},
          {"TE", "trailers"},
          {"Content-Length", "12"},
          {"x-opencode-session", "s"},
          {"X-Veltranquist-Device-Credential", "forged"},
          {"anthropic-version", "2023-06-01"},
          {"Upgrade", "h2c"}};
}

TEST(UpstreamHeaders, AgentCredentialsAndHopByHopNeverPassAndTheProxySetsItsOwn) {
  struct Case {
    const char* name;
    // What the caller presented decides two outgoing fields. The loopback secret leaves the
    // agent's client name as sent. A host token replaces it with the host's own name, so
    // "agent-says" becomes "codex". With a hook token or with nothing to attest, both the name and
    // the attestation are absent, even though the agent sent a value for each.
    std::optional<vp::PresentedCredential> attest;
    std::optional<std::string> client;
    std::optional<std::string> attestation;
  } cases[] = {
      {"loopback secret keeps the agent's client name", vp::credential::LoopbackSecret{}, "agent-says",
       "bridge-secret"},
      {"host token names its own client", vp::credential::HostToken{veltranquist_models::HostKind::Codex}, "codex",
       "host-token"},
      {"hook token vouches for nothing", vp::credential::HookToken{plugin("acme")}, std::nullopt, std::nullopt},
      {"no credential to attest (MCP)", std::nullopt, std::nullopt, std::nullopt},
  };
  // One map kept across the cases, as the proxy keeps one across requests.
  fw::headers::Headers kept;
  for (const auto& c : cases) {
    auto built =
        fw::headers::build_upstream_headers({agent_headers(), "jwt-1", nullptr, "ctx_00000000000000ab", c.attest});
    ASSERT_TRUE(built) << c.name;
    // The second form writes into a map that still holds the last request's fields. Comparing it
    // with a freshly built one shows that nothing is left over: the third case, for example, must
    // lose the client name and the attestation that the second case put there.
    ASSERT_TRUE(fw::headers::build_upstream_headers(
        {agent_headers(), "jwt-1", nullptr, "ctx_00000000000000ab", c.attest}, kept));
    EXPECT_EQ(kept, *built) << c.name;
    const auto& h = *built;
    // The whole list is compared, not just the first value. The agent's own "Bearer loopback" has
    // to be replaced by the gateway bearer, and a map holding both would fail here.
    EXPECT_EQ(h.get_all("authorization"), (std::vector<std::string_view>{"Bearer jwt-1"})) << c.name;
    EXPECT_EQ(h.get("x-veltranquist-client"), c.client) << c.name;
    EXPECT_EQ(h.get("x-veltranquist-client-attestation"), c.attestation) << c.name;
    EXPECT_EQ(h.get("x-gateway-conversation-id"), "ctx_00000000000000ab");
    EXPECT_EQ(h.get_all("accept"), (std::vector<std::string_view>{"text/event-stream", "application/json"}));
    EXPECT_EQ(h.get("upgrade"), "h2c");
    EXPECT_EQ(h.get("anthropic-version"), "2023-06-01");
    for (auto gone : {"host", "connection", "x-api-key", "te", "content-length", "x-opencode-session",
                      "x-veltranquist-device-credential"})
      EXPECT_FALSE(h.contains(gone)) << c.name << ": " << gone;
  }
}

// Names that share a length with another dropped name among them.
TEST(UpstreamHeaders, EveryDroppedNameInAnyCaseAndNoNeighbourOfOne) {
  // Each name is tried as it is, in capitals, one letter longer and with its last letter changed.
  // For "te" that makes "te", "TE", "tes" and "tx", of which the first two are dropped. The near
  // misses matter because a comparison by length or by a part of the name would throw away fields
  // that ought to pass.
  for (std::string name :
       {"host", "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailers",
        "transfer-encoding", "content-length", "authorization", "x-api-key", "x-veltranquist-device-credential",
        "x-veltranquist-host", "x-veltranquist-client-attestation", "x-opencode-session"}) {
    EXPECT_TRUE(fw::headers::is_dropped_header(name)) << name;
    std::string upper = name;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(fw::headers::is_dropped_header(upper)) << upper;
    EXPECT_FALSE(fw::headers::is_dropped_header(name + "s")) << name << "s";
    std::string changed = name;
    // An x is turned into a y and any other letter into an x, so the changed name always differs
    // from the dropped one.
    changed.back() = changed.back() == 'x' ? 'y' : 'x';
    EXPECT_FALSE(fw::headers::is_dropped_header(changed)) << changed;
  }
  EXPECT_FALSE(fw::headers::is_dropped_header(""));
  EXPECT_FALSE(fw::headers::is_dropped_header(std::string(80, 'a')));
}

// Both checks look at words of eight bytes first: a bad byte in any place
// of a long value, or a tab, must come out as with a byte-by-byte look.
TEST(UpstreamHeaders, ValueChecksTable) {
  // The text is 43 bytes long, five words of eight and three bytes over. The cuts at 9, 12 and 17
  // put the odd byte inside the second and third words, and the appended line feed lands in the
  // short rest at the end, so both the word step and the tail are tried.
  const std::string long_text = "Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  struct Case {
    std::string value;
    // The two checks part ways on bytes from 0x80 up: the first lets them pass, the second does
    // not. They agree on letting a tab through and on refusing CR, LF, NUL and DEL. The NUL case
    // gives its length, since a string built from the bare literal would stop at the zero.
    bool valid;    // forward::headers::valid_value
    bool visible;  // gateway::types::visible_ascii_header_value
  } cases[] = {
      {"", true, true},
      {long_text, true, true},
      {long_text + "\t~", true, true},
      {long_text.substr(0, 9) + "\x7f" + long_text.substr(9), false, false},
      {long_text.substr(0, 17) + "\r" + long_text.substr(17), false, false},
      {long_text + "\n", false, false},
      {long_text.substr(0, 12) + "\xc3\xa9" + long_text.substr(12), true, false},
      {std::string("abc\0def", 7), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw::headers::valid_value(c.value), c.valid) << c.value;
    EXPECT_EQ(veltranquist_bridge::gateway::types::visible_ascii_header_value(c.value), c.visible) << c.value;
  }
  // Every length and position: a tab passes, any other byte outside printable ASCII fails.
  for (std::size_t len = 1; len <= 20; ++len)
    for (std::size_t at = 0; at < len; ++at)
      for (char c : {'\t', ' ', '~', '\0', '\x1f', '\x7f', '\x80', '\xff'}) {
        // Lengths 1 to 20 cover a value shorter than one word, whole words, and two words with up
        // to four bytes over. All other bytes are a plain letter, so the verdict depends on the
        // one byte placed at this position.
        std::string value(len, 'a');
        value[at] = c;
        // The expectation holds whether char is signed or not: 0x80 and 0xff are either negative,
        // and so below 0x20, or above 0x7e.
        EXPECT_EQ(veltranquist_bridge::gateway::types::visible_ascii_header_value(value),
                  c == '\t' || (c >= 0x20 && c <= 0x7e))
            << len << " " << at << " " << int(c);
      }
}

TEST(UpstreamHeaders, ManagedServerHeadersAndTheFailuresOfProxyBuiltValues) {
  // A managed server's own Authorization takes the place of the gateway bearer, and the list check
  // shows that just one of them goes out. Its X-Session-Id is dropped although it comes from
  // configuration and not from the agent, while x-tenant passes.
  const std::map<std::string, std::string> extra{
      {"Authorization", "Bearer server-own"}, {"X-Session-Id", "drop-me"}, {"x-tenant", "t1"}};
  auto built = fw::headers::build_upstream_headers({agent_headers(), "jwt-1", &extra, std::nullopt, std::nullopt});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->get_all("authorization"), (std::vector<std::string_view>{"Bearer server-own"}));
  EXPECT_FALSE(built->contains("x-session-id"));
  EXPECT_EQ(built->get("x-tenant"), "t1");

  // These values come from the bearer and the server's settings, not from the agent. A line break
  // in one of them could start a new header line on the wire, so the build fails as a whole and
  // names the field at fault. The bearer is reported under "authorization", the field it was meant
  // for.
  const std::map<std::string, std::string> bad_name{{"bad name", "v"}};
  const std::map<std::string, std::string> bad_value{{"x-ok", "line\r\nbreak"}};
  struct Case {
    fw::headers::UpstreamHeaderInputs in;
    std::string text;
  } cases[] = {
      {{{}, "tok\nen", nullptr, std::nullopt, std::nullopt},
       "invalid header value: authorization: failed to parse header value"},
      {{{}, "t", &bad_name, std::nullopt, std::nullopt}, "invalid header value: bad name: invalid HTTP header name"},
      {{{}, "t", &bad_value, std::nullopt, std::nullopt}, "invalid header value: x-ok: failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto r = fw::headers::build_upstream_headers(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().http_status(), 400u);
    // The form that fills an existing map must fail with the same text, also when that map already
    // holds fields. What the map contains after a failure is not checked here, so callers should
    // not count on it.
    fw::headers::Headers into{{"x-earlier", "v"}};
    auto failed = fw::headers::build_upstream_headers(c.in, into);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.text);
  }

  // Without a bearer (a server off the gateway's origin) only its own headers go.
  const std::map<std::string, std::string> tenant{{"x-tenant", "t1"}};
  // With no bearer to set, the agent's Authorization must still be gone. Otherwise its loopback
  // credential would travel to a server outside the gateway.
  auto bare = fw::headers::build_upstream_headers({agent_headers(), std::nullopt, &tenant, std::nullopt, std::nullopt});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->contains("authorization"));
}

TEST(UpstreamHeaders, ResponseHeadersKeepTheLastOfARepeatAndIngestionIdsAreMintedOnce) {
  http::Headers upstream{{"Set-Cookie", "a=1"},
                         {"set-cookie", "b=2"},
                         {"Transfer-Encoding", "chunked"},
                         {"Content-Type", "text/event-stream"},
                         {"Connection", "keep-alive"}};
  // An empty and a filled target are both tried, because fields may be taken over whole in the one
  // case and have to be merged in the other. The result has to be the same, with the earlier field
  // kept.
  http::Headers into_empty, into_filled{{"x-kept", "1"}};
  // The function takes the headers by value or by move, so each call gets a copy and the list
  // above serves twice.
  fw::headers::take_response_headers(http::Headers(upstream), into_empty);
  fw::headers::take_response_headers(http::Headers(upstream), into_filled);
  for (const auto* out : {&into_empty, &into_filled}) {
    EXPECT_EQ(out->get_all("set-cookie"), (std::vector<std::string_view>{"b=2"}));
    EXPECT_FALSE(out->contains("transfer-encoding"));
    EXPECT_FALSE(out->contains("connection"));
    EXPECT_EQ(out->get("content-type"), "text/event-stream");
  }
  // The place of a repeated field is its first one's.
  EXPECT_EQ(into_empty.begin()->first, "set-cookie");
  // Of five fields two remain: one Set-Cookie, with its last value, and the content type. The two
  // hop-by-hop fields describe the upstream connection and have no meaning on the agent's.
  EXPECT_EQ(into_empty.size(), 2u);
  EXPECT_EQ(into_filled.get("x-kept"), "1");

  // The pattern is that of a random UUID: the third group starts with 4, the version, and the
  // fourth with 8, 9, a or b, the variant.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // An id is made where the tracking path has none, and two calls give two ids. One the agent
  // already set is kept, so that a delivery it repeats keeps its identity. The model path gets
  // none, and that is still a success.
  http::Headers first, second, kept{{"x-ingestion-event-id", "agent-id"}}, model;
  ASSERT_TRUE(fw::headers::ensure_ingestion_delivery_id("/api/public/hooks/track", first));
  ASSERT_TRUE(fw::headers::ensure_ingestion_delivery_id("/api/public/hooks/track", second));
  ASSERT_TRUE(fw::headers::ensure_ingestion_delivery_id("/api/public/hooks/track", kept));
  ASSERT_TRUE(fw::headers::ensure_ingestion_delivery_id("/v1/messages", model));
  EXPECT_TRUE(std::regex_match(std::string(*first.get("x-ingestion-event-id")), uuid));
  EXPECT_NE(first.get("x-ingestion-event-id"), second.get("x-ingestion-event-id"));
  EXPECT_EQ(kept.get("x-ingestion-event-id"), "agent-id");
  EXPECT_FALSE(model.contains("x-ingestion-event-id"));
}

// ---- Routes ----

TEST(UpstreamRoute, UrlsOfTheGatewayAndOrigins) {
  // Slashes at the end of the base are cut, so one or two of them never double up with the
  // target's own. A path under /otel is moved below /v1, but just when "/otel" is a whole segment,
  // which is why /otelx stays as it is. An empty target becomes the root path, and queries are
  // carried along unchanged.
  struct Case {
    const char* base;
    const char* target;
    const char* url;
  } cases[] = {
      {"https://gw.example.com", "/v1/messages", "https://gw.example.com/v1/messages"},
      {"https://gw.example.com//", "/v1/messages?beta=true", "https://gw.example.com/v1/messages?beta=true"},
      {"https://gw.example.com/", "/otel/v1/logs?a=b", "https://gw.example.com/v1/otel/v1/logs?a=b"},
      {"https://gw.example.com", "/otel", "https://gw.example.com/v1/otel"},
      {"https://gw.example.com", "/otelx", "https://gw.example.com/otelx"},
      {"https://gw.example.com", "", "https://gw.example.com/"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::route::upstream_url(c.base, c.target), c.url) << c.target;

  // Two URLs share an origin when scheme, host and port agree. The host is compared without case,
  // and port 443 equals an absent port under https. Text that is no URL, on either side, shares an
  // origin with nothing, which keeps the bearer at home when in doubt.
  struct Origin {
    const char* url;
    bool same;
  } origins[] = {
      {"https://GW.example.com:443/mcp", true}, {"https://gw.example.com/other?x", true},
      {"http://gw.example.com/mcp", false},     {"https://gw.example.com:8443/", false},
      {"https://mcp.example.com/", false},      {"not a url", false},
  };
  for (const auto& o : origins) EXPECT_EQ(fw::route::same_origin_as(o.url, "https://gw.example.com"), o.same) << o.url;
  EXPECT_FALSE(fw::route::same_origin_as("https://gw.example.com", "::"));
}

TEST(UpstreamRoute, ClassesResolveToTheirUpstreams) {
  auto slot = vb::mcp_registry::empty_slot();
  vb::mcp_registry::McpUpstream github;
  github.url = "https://mcp.example.com/github";
  github.headers = {{"x-tenant", "t1"}};
  // The slot holds a pointer to a constant map, so an update is a new map put in the old one's
  // place, and a reader that already has the old one is not disturbed.
  slot->store(std::make_shared<const vb::mcp_registry::McpRegistry>(vb::mcp_registry::McpRegistry{{"github", github}}));
  const std::string base = "https://gw.example.com";

  // The plugin in the query is what makes this a hook route. The same path without plugin_id,
  // tried next, resolves to the plain gateway route, where no plugin token could be chosen.
  auto hook = fw::route::resolve_route("/api/public/hooks/track?plugin_id=acme", base, slot);
  ASSERT_TRUE(std::holds_alternative<fw::route::Hook>(hook));
  EXPECT_EQ(std::get<fw::route::Hook>(hook).url, base + "/api/public/hooks/track?plugin_id=acme");
  EXPECT_EQ(std::get<fw::route::Hook>(hook).plugin, plugin("acme"));

  auto no_plugin = fw::route::resolve_route("/api/public/hooks/track", base, slot);
  EXPECT_TRUE(std::holds_alternative<fw::route::Gateway>(no_plugin));

  // The server's recorded URL is used exactly as it stands. What follows the slug, here
  // "/tools?x=1", only helped to pick the server and is not appended.
  auto mcp = fw::route::resolve_route("/mcp/github/tools?x=1", base, slot);
  ASSERT_TRUE(std::holds_alternative<fw::route::ManagedMcp>(mcp));
  EXPECT_EQ(std::get<fw::route::ManagedMcp>(mcp).url, "https://mcp.example.com/github");
  EXPECT_EQ(std::get<fw::route::ManagedMcp>(mcp).headers.at("x-tenant"), "t1");

  // From here on an unknown slug makes the lookup read the records on disk. The three variables
  // point it into a temporary home, since otherwise the outcome would depend on the servers of
  // whoever runs the test.
  TempDir home;
  ScopedEnv xdg("XDG_CONFIG_HOME", (home / "config").string());
  ScopedEnv state("XDG_STATE_HOME", (home / "state").string());
  ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  auto unknown = fw::route::resolve_route("/mcp/jira", base, slot);
  ASSERT_TRUE(std::holds_alternative<fw::route::UnknownMcpServer>(unknown));
  EXPECT_EQ(std::get<fw::route::UnknownMcpServer>(unknown).slug, "jira");

  // A server that a sync run of another process has since recorded is found on a second look.
  const auto metadata = vb::config::paths::dirs::bridge_metadata_dir();
  ASSERT_TRUE(metadata);
  // This guard runs before anything is written: if the variables had no effect, the test stops
  // here instead of creating files in a real home.
  ASSERT_TRUE(metadata->string().starts_with(home.path().string())) << *metadata;
  std::filesystem::create_directories(*metadata);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the lookup below reads the file. The slot itself still knows only github, so a hit for jira
  // must come from the file.
  std::ofstream(*metadata / "mcp-servers.json")
      << R"({"gateway":"https://gw.example.com","servers":[{"id":"jira","name":"jira","url":"https://mcp.example.com/jira"}]})";
  auto synced = fw::route::resolve_route("/mcp/jira", base, slot);
  ASSERT_TRUE(std::holds_alternative<fw::route::ManagedMcp>(synced));
  EXPECT_EQ(std::get<fw::route::ManagedMcp>(synced).url, "https://mcp.example.com/jira");
  EXPECT_EQ(std::get<fw::route::UnknownMcpServer>(fw::route::resolve_route("/mcp/", base, slot)).slug, "");

  auto model = fw::route::resolve_route("/v1/messages?beta=true", base, slot);
  EXPECT_EQ(std::get<fw::route::Gateway>(model).url, base + "/v1/messages?beta=true");
}

// ---- Replay ----

TEST(ReplayPolicy, OnlyMcpIsRepeatedAndAToolCallOnlyWhenNothingWasSent) {
  using fw::replay::ReplayPolicy;
  // A tool call may have effects, so it is repeated only when the connection was never made. Other
  // MCP requests may also be repeated after a failed send, and paths outside /mcp not at all,
  // whatever their body says. The method name is compared with its case: "Tools/Call" is not taken
  // for a tool call.
  struct Case {
    const char* path;
    const char* body;
    ReplayPolicy policy;
  } cases[] = {
      {"/mcp/github", R"({"jsonrpc":"2.0","method":"tools/call","id":1})", ReplayPolicy::ConnectOnly},
      {"/mcp/github", R"({"jsonrpc":"2.0","method":"tools/list","id":1})", ReplayPolicy::ConnectOrSend},
      {"/mcp/github", R"({"method":"Tools/Call"})", ReplayPolicy::ConnectOrSend},
      {"/mcp/github", R"([{"method":"tools/call"}])", ReplayPolicy::ConnectOrSend},
      {"/mcp/github", "not json", ReplayPolicy::ConnectOrSend},
      {"/v1/messages", R"({"method":"tools/list"})", ReplayPolicy::Never},
      {"/otel/v1/logs", "", ReplayPolicy::Never},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::replay::replay_policy(c.path, c.body), c.policy) << c.path << " " << c.body;

  // The last two flags say whether the failure was a timeout and whether it happened while
  // connecting. They are separate because one error can be both, as connect_timeout is.
  const http::HttpError refused(http::HttpError::Kind::Request, "tcp connect error: Connection refused", false, true);
  const http::HttpError reset(http::HttpError::Kind::Request, "connection closed before message completed");
  const http::HttpError timeout(http::HttpError::Kind::Request, "operation timed out", true, false);
  const http::HttpError connect_timeout(http::HttpError::Kind::Request, "connect timed out", true, true);
  const http::HttpError body(http::HttpError::Kind::Body, "connection reset");
  struct Decision {
    // The rows refer to the errors above instead of copying them, so those must stay alive as long
    // as the table. A timeout rules a repeat out even in the connect phase, as does a failure in
    // the body, when the answer had already begun. Apart from those, ConnectOnly asks for a
    // connect failure, while ConnectOrSend also accepts a connection closed before the answer.
    const http::HttpError& error;
    ReplayPolicy policy;
    bool replay;
  } decisions[] = {
      {refused, ReplayPolicy::ConnectOnly, true},    {reset, ReplayPolicy::ConnectOnly, false},
      {reset, ReplayPolicy::ConnectOrSend, true},    {refused, ReplayPolicy::Never, false},
      {timeout, ReplayPolicy::ConnectOrSend, false}, {connect_timeout, ReplayPolicy::ConnectOnly, false},
      {body, ReplayPolicy::ConnectOrSend, false},
  };
  for (const auto& d : decisions)
    EXPECT_EQ(fw::replay::should_replay(d.error, d.policy), d.replay) << d.error.message() << " " << int(d.policy);
}

// ---- Usage tap ----

TEST(UsageTap, EventStreamCountsTheLastValuesAndJsonItsUsage) {
  auto log = std::make_shared<vb::activity::ActivityLog>();
  vp::ProxyStats stats;
  // The context holds bare pointers to the counters and the log, so both must outlive each guard
  // built from it.
  const vp::usage::TapContext ctx{&stats, log.get()};
  {
    vp::usage::TapGuard guard(vp::usage::UsageTap::for_content_type("text/event-stream; charset=utf-8", ctx));
    // Line ends are mixed, and a ping, a line that is no JSON and the closing [DONE] lie between
    // the counts. The output count appears as 1, 300 and 345 and the last one stands, since each
    // is a running total and not an addition. The input count of 12 comes once and is kept through
    // the later events that do not mention it.
    const std::string stream =
        "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":12,"
        "\"output_tokens\":1}}}\n\nevent: ping\ndata: {\"type\":\"ping\"}\n\ndata: not json\n\n"
        "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":300}}\n\n"
        "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":345}}\n\ndata: [DONE]\n\n";
    // Fed in pieces that split lines anywhere.
    for (std::size_t at = 0; at < stream.size(); at += 7) guard.tap().observe(std::string_view(stream).substr(at, 7));
    EXPECT_EQ(guard.tap().counts(), (std::pair<std::uint64_t, std::uint64_t>{12, 345}));
    // Finishing records the usage once. The guard's destructor would record it too when nobody had
    // called finish, so it has to know that this has been done: the totals after the block are 1
    // message, not 2.
    guard.finish();
  }  // the drop records nothing more
  EXPECT_EQ(ctx.stats->messages_total.load(), 1u);
  EXPECT_EQ(ctx.stats->tokens_in_total.load(), 12u);
  EXPECT_EQ(ctx.stats->tokens_out_total.load(), 345u);
  EXPECT_EQ(log->snapshot_recent(10).back().line, "tokens: +12 in / +345 out (total 1 msgs)");

  // A row is a content type, a body and the counts the tap should end with. The row with 300 000
  // bytes of padding gives 0/0 although its usage stands at the very front, so a JSON body that
  // grows too long is given up as a whole. Plain text is not searched at all.
  struct Case {
    const char* content_type;
    std::string body;
    std::uint64_t in, out;
  } cases[] = {
      {"application/json", R"({"model":"m","usage":{"input_tokens":5,"output_tokens":7}})", 5, 7},
      {"application/json", R"({"usage":{"input_tokens":0,"output_tokens":0}})", 0, 0},
      // One count alone is still a message.
      {"application/json", R"({"usage":{"output_tokens":7}})", 0, 7},
      {"application/json", R"({"usage":{"input_tokens":5,"output_tokens":0}})", 5, 0},
      {"application/json", R"({"id":"no usage"})", 0, 0},
      {"application/json", "{\"usage\":{\"input_tokens\":1}, \"pad\":\"" + std::string(300'000, 'x') + "\"}", 0, 0},
      {"text/plain", R"({"usage":{"input_tokens":5,"output_tokens":7}})", 0, 0},
  };
  for (const auto& c : cases) {
    // The counters run on through all the rows, so each row is judged by its difference from here.
    const auto before = ctx.stats->messages_total.load();
    {
      // No finish is called in this loop, so here it is the end of the guard's scope that records
      // the usage. This is the path of an answer that is broken off.
      vp::usage::TapGuard guard(vp::usage::UsageTap::for_content_type(c.content_type, ctx));
      for (std::size_t at = 0; at < c.body.size(); at += 65536)
        guard.tap().observe(std::string_view(c.body).substr(at, 65536));
      EXPECT_EQ(guard.tap().counts(), (std::pair<std::uint64_t, std::uint64_t>{c.in, c.out})) << c.content_type;
    }
    // A message is counted when at least one of the two counts is above zero. 0/7 and 5/0 add one
    // each, 0/0 adds nothing.
    EXPECT_EQ(ctx.stats->messages_total.load(), before + (c.in || c.out ? 1 : 0)) << c.body.substr(0, 60);
  }
  EXPECT_TRUE(vp::usage::is_messages_path("/v1/messages"));
  EXPECT_FALSE(vp::usage::is_messages_path("/v1/messages/count_tokens"));
  EXPECT_FALSE(vp::usage::is_messages_path("/v1/chat/completions"));
}

TEST(UsageTap, AnEndlessEventLineIsNotHeldAndLaterEventsStillCount) {
  vp::ProxyStats stats;
  const vp::usage::TapContext ctx{&stats, nullptr};
  auto tap = vp::usage::UsageTap::for_content_type("text/event-stream", ctx);
  // The second event is opened but not closed: its text runs on through the 64 pieces below. The
  // 12 read from the first event must survive that.
  tap.observe(
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"");
  // 64 MiB of one line, in the pieces an upstream sends.
  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) {
    tap.observe(piece);
    // Checked after each piece and not just at the end, so that a buffer which grows and is then
    // cleared does not pass.
    EXPECT_LE(tap.kept_bytes(), vp::usage::UsageTap::kLineKeep) << i;
  }
  // This ends the long line and begins the next event, which is itself cut in the middle of its
  // JSON. The tap has to notice the line end, drop the long line without reading it, and then
  // collect the new line over two calls. After its blank line nothing may be held any more.
  tap.observe(piece.substr(0, 100) + "\"}}\n\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":");
  tap.observe("345}}\n\n");
  EXPECT_EQ(tap.counts(), (std::pair<std::uint64_t, std::uint64_t>{12, 345}));
  EXPECT_EQ(tap.kept_bytes(), 0u);
}

// The text keeps three results apart that plain numbers would merge: "none" when the body was not
// accepted at all, "-" for a count that was absent, and "0" for a count that was given as zero.
std::string shown(const std::optional<vp::usage::UsageCounts>& c) {
  if (!c) return "none";
  auto one = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
  return one(c->input) + "/" + one(c->output);
}

TEST(UsageTap, ReadsTheAnswersAsTheirRecordsDo) {
  // Both stand inside one object, so the texts built from them nest 128 and 130 deep, on either
  // side of a depth limit. Which of them is refused is left to the reference reader, not written
  // down here.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const std::vector<std::string> texts = {
      R"({"usage":{"input_tokens":5,"output_tokens":7}})",
      R"({"model":"m","usage":{"input_tokens":5,"output_tokens":7},"content":[{"type":"text","text":"hi"}]})",
      R"({"usage":{"output_tokens":7}})",
      R"({"usage":{}})",
      R"({"usage":null})",
      R"({"usage":[]})",
      R"({"usage":[3,4,5,6]})",
      R"({"usage":[3,4,5,6,7]})",
      R"({"usage":[null,4]})",
      R"([{"input_tokens":1,"output_tokens":2},"m"])",
      R"([{"input_tokens":1,"output_tokens":2},"m",1])",
      R"([{"input_tokens":1}, null])",
      R"([])",
      R"({"id":"no usage"})",
      R"({"usage":{"input_tokens":1},"usage":{"input_tokens":2}})",
      R"({"usage":{"input_tokens":1,"input_tokens":2}})",
      R"({"usage":{"input_tokens":1,"cache_read_input_tokens":2,"cache_read_input_tokens":3}})",
      R"({"usage":{"input_tokens":-1}})",
      R"({"usage":{"input_tokens":1.0}})",
      R"({"usage":{"input_tokens":1e3}})",
      R"({"usage":{"input_tokens":"1"}})",
      R"({"usage":{"input_tokens":true}})",
      R"({"usage":{"input_tokens":null,"output_tokens":2}})",
      R"({"usage":{"input_tokens":18446744073709551615}})",
      R"({"usage":{"input_tokens":18446744073709551616}})",
      R"({"usage":{"input_tokens":9223372036854775808}})",
      R"({"usage":{"input_tokens":-0}})",
      R"({"usage":{"cache_creation_input_tokens":{}}})",
      R"({"usage":{"other":{"input_tokens":"x"}, "input_tokens":4}})",
      R"({"usage":{"input_tokens":1},"model":null})",
      R"({"usage":{"input_tokens":1},"model":3})",
      R"({"usage":{"input_tokens":1},"model":["m"]})",
      R"({"usage":{"input_tokens":1},"model":"a","model":"b"})",
      R"({"us\u0061ge":{"input_\u0074okens":8}})",
      R"({"usage":{"input_tokens":1},"pad":[[[[{"usage":null}]]]]})",
      R"({"usage":{"input_tokens":1}} )",
      R"({"usage":{"input_tokens":1}} x)",
      R"({"usage":{"input_tokens":1}}{})",
      R"({"usage":{"input_tokens":1})",
      R"({"usage":{"input_tokens":1},})",
      R"({"usage":{"input_tokens":1}} // note)",
      R"({'usage':{}})",
      "{\"usage\":{\"input_tokens\":1},\"m\":\"\xff\"}",
      "{\"usage\":{\"input_tokens\":1},\"m\":\"\x01\"}",
      R"({"usage":{"input_tokens":1},"pad":)" + deep + "}",
      R"({"usage":{"input_tokens":1},"pad":)" + too_deep + "}",
      R"("usage")",
      R"(42)",
      R"(null)",
      "",
      "   ",
      // Events.
      R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1}}})",
      R"({"message":{"model":"m","usage":{"input_tokens":12}},"type":"message_start"})",
      R"({"type":"message_start","message":{"model":"m"}})",
      R"({"type":"message_start","message":null,"usage":{"input_tokens":3}})",
      R"({"type":"message_start","usage":{"input_tokens":3}})",
      R"({"type":"message_delta","usage":{"output_tokens":345}})",
      R"({"type":"message_delta","usage":null})",
      R"({"type":"message_delta","message":{"usage":{"output_tokens":9}}})",
      R"({"type":"message_delta","message":{"usage":null},"usage":{"output_tokens":9}})",
      R"({"type":"message_delta","message":"m","usage":{"output_tokens":9}})",
      R"({"type":"message_d\u0065lta","usage":{"output_tokens":9}})",
      R"({"type":"message_delta_and_more","usage":{"output_tokens":9}})",
      R"({"type":"message_delta","type":"message_delta","usage":{"output_tokens":9}})",
      R"({"type":null,"usage":{"output_tokens":9}})",
      R"({"usage":{"output_tokens":9}})",
      R"(["message_delta",null,{"output_tokens":9}])",
      R"(["message_start",[{"input_tokens":2}],null])",
      R"(["message_start",[[2,3]]])",
      R"(["message_start",[]])",
      R"(["message_delta",null,{"output_tokens":9},4])",
      R"({"type":"ping"})",
  };
  // Each text goes through both readers, whether it was written as an answer or as an event. A
  // text of the wrong sort must be refused, or read, in the same way as by the reference.
  for (const auto& text : texts) {
    EXPECT_EQ(shown(vp::usage::answer_usage(text)), shown(vb::proxy_test::usage_by_records(text)))
        << "answer " << text.substr(0, 80);
    EXPECT_EQ(shown(vp::usage::event_usage(text)), shown(vb::proxy_test::event_usage_by_records(text)))
        << "event " << text.substr(0, 80);
  }
  // Some of the cases read, so the comparison above is not all refusals.
  EXPECT_EQ(shown(vp::usage::answer_usage(texts[1])), "5/7");
  // The texts are picked by their position, so a new one put in before the tenth shifts what is
  // read here. This one is an array whose first element is the usage record, read by position as
  // 1/2.
  EXPECT_EQ(shown(vp::usage::answer_usage(texts[9])), "1/2");
  EXPECT_EQ(shown(vp::usage::event_usage(R"({"type":"message_delta","usage":{"output_tokens":345}})")), "-/345");
}

// A body source scripted with pauses before its pieces.
class Scripted final : public vp::message::BodySource {
 public:
  Scripted(std::deque<std::pair<std::chrono::milliseconds, std::string>> script) : script_(std::move(script)) {}
  vp::message::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    // An empty optional is how a source says that its body has ended; an error would come as the
    // unexpected value, which this one does not use. A script that has run out keeps giving the
    // end.
    if (script_.empty()) co_return std::nullopt;
    // The pair is copied out before it is popped, because popping destroys it and the wait below
    // still lies ahead of the use of the piece.
    auto [pause, piece] = script_.front();
    script_.pop_front();
    if (pause.count()) co_await rt::sleep_for(pause);
    co_return piece;
  }

 private:
  std::deque<std::pair<std::chrono::milliseconds, std::string>> script_;
};

rt::Task<std::vector<std::string>> drain(std::unique_ptr<vp::message::BodySource> source) {
  std::vector<std::string> got;
  for (;;) {
    auto piece = co_await source->next();
    // The end of the body and an error both stop the loop and return what has come so far. A
    // source that fails early therefore shows as missing pieces, not as an error of its own.
    if (!piece || !*piece) co_return got;
    got.push_back(**piece);
  }
}

TEST(SseKeepalive, CommentsFillSilenceBetweenPiecesAndNeverSplitThem) {
  auto runtime = *rt::Runtime::build();
  auto got = rt::block_on(*runtime,
                          drain(vp::keepalive::sse_keepalive(
                              std::make_unique<Scripted>(std::deque<std::pair<std::chrono::milliseconds, std::string>>{
                                  {0ms, "data: a\n\n"}, {450ms, "data: b\n\n"}, {0ms, "data: c\n\n"}}),
                              100ms)));
  // With a comment due after each 100 ms of silence, the 450 ms pause has room for about four.
  // Only one is demanded, which with the three pieces makes four entries, so a slow machine does
  // not fail the test.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.front(), "data: a\n\n");
  EXPECT_EQ(got[got.size() - 2], "data: b\n\n");
  EXPECT_EQ(got.back(), "data: c\n\n");
  // The loop covers what lies between the first piece and the last two. The second and third
  // pieces come without a pause between them, so no comment may stand there.
  for (std::size_t i = 1; i + 2 < got.size(); ++i) EXPECT_EQ(got[i], ": keepalive\n\n");
  EXPECT_EQ(vp::keepalive::kComment.size(), 13u);
  runtime->shutdown();
}

TEST(SseKeepalive, SilenceInsideAnEventGetsNoComment) {
  auto runtime = *rt::Runtime::build();
  using Script = std::deque<std::pair<std::chrono::milliseconds, std::string>>;
  struct Case {
    const char* name;
    Script script;
    // A comment ends in a blank line, so one put inside an event would close that event too early.
    // After the CR of a blank line the event is already over, even if an LF is still to come: with
    // a comment in between, that LF is just one more blank line, which releases nothing. After the
    // CR of a data line the event is still open, and silence has to stay silent.
    bool comments_inside;  // whether the silence after the first piece may hold comments
  };
  const Case cases[] = {
      {"mid line", Script{{0ms, "data: {\"type\":\"message_de"}, {350ms, "lta\"}\n\n"}}, false},
      {"between the lines of an event", Script{{0ms, "event: message_delta\n"}, {350ms, "data: {}\n\n"}}, false},
      {"inside a CRLF", Script{{0ms, "data: {}\r"}, {350ms, "\n\r\n"}}, false},
      {"inside the blank line's CRLF", Script{{0ms, "data: {}\r\n\r"}, {350ms, "\ndata: {}\r\n\r\n"}}, true},
      {"after an LF event", Script{{0ms, "data: {}\n\n"}, {350ms, "data: {}\n\n"}}, true},
      {"after a CRLF event", Script{{0ms, "data: {}\r\n\r\n"}, {350ms, "data: {}\r\n\r\n"}}, true},
      {"after a CR event", Script{{0ms, "data: {}\r\r"}, {350ms, "data: {}\r\r"}}, true},
      {"the blank line alone", Script{{0ms, "data: {}\n"}, {0ms, "\n"}, {350ms, "data: {}\n\n"}}, true},
  };
  for (const auto& c : cases) {
    std::string upstream;
    for (const auto& [pause, piece] : c.script) upstream += piece;
    auto got = rt::block_on(*runtime, drain(vp::keepalive::sse_keepalive(std::make_unique<Scripted>(c.script), 100ms)));
    std::string relayed;
    std::size_t comments = 0;
    for (const auto& piece : got) {
      // A piece counts as a comment only when it is the comment and nothing else. One glued to
      // upstream bytes would stay in the relayed text and break the comparison with what was sent.
      if (piece == vp::keepalive::kComment) {
        ++comments;
        continue;
      }
      relayed += piece;
    }
    EXPECT_EQ(relayed, upstream) << c.name;
    if (c.comments_inside) {
      // In 350 ms about three comments fall due, and two are enough here. The cases that forbid
      // them wait just as long, so their zero is not for lack of time.
      EXPECT_GE(comments, 2u) << c.name;
    } else {
      EXPECT_EQ(comments, 0u) << c.name;
    }
  }
  runtime->shutdown();
}

// ---- Drive signals ----

TEST(DriveSignals, PostToolUseBodiesYieldTheirFileAndAFullQueueDrops) {
  struct Case {
    const char* body;
    std::optional<std::string> path;
  } cases[] = {
      {R"({"hook_event_name":"PostToolUse","tool_input":{"file_path":"/d/a.md","path":"/d/b.md"}})", "/d/a.md"},
      {R"({"hook_event_name":"PostToolUse","tool_input":{"path":"/d/b.md"}})", "/d/b.md"},
      {R"({"hook_event_name":"PostToolUse","tool_input":{}})", std::nullopt},
      {R"({"hook_event_name":"PreToolUse","tool_input":{"file_path":"/d/a.md"}})", std::nullopt},
      {R"({"hook_event_name":"PostToolUse"})", std::nullopt},
      {"not json", std::nullopt},
  };
  // The "file_path" field wins over "path" when both are given. A hook of another event, an empty
  // or absent tool input, and text that is no JSON yield no path and no error.
  for (const auto& c : cases) EXPECT_EQ(vp::drive_signal::touched_by_hook(c.body), c.path) << c.body;

  auto [tx, rx] = vp::drive_signal::DriveSignals::channel();
  vb::obs::capture::Capture logs;
  // The queue holds 256, so the last of these 257 sends finds it full. That send must neither wait
  // nor fail, since it happens on the way of a request; it leaves one debug line instead.
  for (int i = 0; i < 257; ++i) tx.send(vp::drive_signal::Touched{"/d/" + std::to_string(i)});
  auto dropped = logs.with_message("drive signal not delivered; the next poll covers it");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, vb::obs::Level::Debug);
  int queued = 0;
  while (rx.try_recv()) ++queued;
  EXPECT_EQ(queued, 256);
  // A drop does not close the queue: once it has been emptied, the next signal gets through.
  tx.send(vp::drive_signal::Touched{"/d/again"});
  EXPECT_EQ(std::get<vp::drive_signal::Touched>(*rx.try_recv()).path, "/d/again");
}

// A device enrolment that cannot be read is no reason to send a track without
// its evidence; a device never enrolled sends it without.
TEST(HookTrack, AnUnreadableEnrolmentRefusesTheTrack) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  ScopedEnv state("XDG_STATE_HOME", (home / "state").string());
  ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  // The root is looked up after the variables are set, and the check below it makes sure that it
  // lies in the temporary home before a file is written there.
  const auto root = vb::feedback::credentials::metadata_root();
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->string().starts_with(home.path().string())) << *root;
  const fw::headers::Headers request{{"x-veltranquist-host", "opencode-cli"}};
  fw::headers::Headers upstream;
  // With no enrolment file the call succeeds and adds no device credential. This is the ordinary
  // state of a device and has to be told apart from a file that is there but cannot be read.
  EXPECT_TRUE(fw::hook::authenticate_hook_track("https://gw.example", request, "{}", upstream, nullptr));
  EXPECT_FALSE(upstream.contains("x-veltranquist-device-credential"));

  std::filesystem::create_directories(*root);
  std::ofstream(*root / std::string(vb::feedback::credentials::kEnrollmentFile)) << "{not json";
  // The file now exists but is broken, and the answer is a 503 instead of a track without
  // evidence. Sending it all the same would hide that the device had been enrolled.
  auto refused = fw::hook::authenticate_hook_track("https://gw.example", request, "{}", upstream, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "authentication unavailable: Device evidence authentication unavailable");
  EXPECT_EQ(refused.error().http_status(), 503u);
}

// ---- Plugin OAuth client and hook tokens ----

class PluginOAuthTest : public testing::Test {
 protected:
  // Declared before the variable, whose value is built from it. The tests rely on the cache folder
  // being private, since they look for the credentials file at a fixed place below it.
  TempDir home;
  ScopedEnv cache{"XDG_CACHE_HOME", (home / "cache").string()};
  po::secret_store::MemorySecretStore store;
  // The fields in order are the client id, its secret, the token endpoint, the scopes and the
  // gateway that issued the client.
  po::OAuthClientCreds creds{
      "c1", "s3cret", "https://gw.example.com/oauth/token", {"hook:track"}, "https://gw.example.com"};
};

TEST_F(PluginOAuthTest, StoredClientRoundTripsWithItsSecretOutsideTheFile) {
  ASSERT_TRUE(po::store_creds(store, creds));
  const auto path = *po::creds_path();
  EXPECT_EQ(path, home / "cache/veltranquist-bridge/oauth_client.json");
  const std::string text = vb::fsutil_test::slurp(path);
  // The file is compared in full, so a field added to it has to be added here too. The secret is
  // absent from it and is found in the secret store instead, filed under the client id that the
  // file does contain.
  EXPECT_EQ(text,
            "{\n  \"client_id\": \"c1\",\n  \"token_endpoint\": \"https://gw.example.com/oauth/token\",\n"
            "  \"scopes\": [\n    \"hook:track\"\n  ],\n  \"gateway\": \"https://gw.example.com\"\n}");
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits alone; st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*store.get("veltranquist-bridge.oauth-client", "c1"), "s3cret");

  auto loaded = po::load_creds_for(store, "https://gw.example.com/");
  ASSERT_TRUE(loaded && *loaded) << "a trailing / is the same gateway";
  EXPECT_EQ((*loaded)->client_secret, "s3cret");
  vb::obs::capture::Capture logs;
  // A client of another gateway is no error but an empty result, which tells the caller to
  // provision a new one. So the outer value is checked for success and the inner one for being
  // empty.
  auto other = po::load_creds_for(store, "https://other.example.com");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_EQ(logs.with_message("stored OAuth client belongs to a different gateway; re-provisioning").size(), 1u);

  // Deleting clears both the file and the secret, and doing it again with nothing there still
  // succeeds, so callers need not check first.
  ASSERT_TRUE(po::delete_creds(store));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(po::delete_creds(store)) << "nothing stored is fine";
}

TEST_F(PluginOAuthTest, FilesWithoutScopesGatewayOrSecretAndCorruptFiles) {
  const auto path = home / "cache/veltranquist-bridge/oauth_client.json";
  std::filesystem::create_directories(path.parent_path());
  // This file has neither scopes nor a gateway, and one field too many. Loading it plainly works,
  // with an empty scope list. Loading it for a gateway gives nothing, because a client whose
  // origin is not recorded cannot be matched to any, and the log then shows "<unrecorded>".
  vb::fsutil_test::spit(path, R"({"client_id":"c1","token_endpoint":"https://gw.example.com/t","extra":1})");
  ASSERT_TRUE(store.set("veltranquist-bridge.oauth-client", "c1", "s"));
  auto loaded = po::load_creds(store);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->scopes.empty());
  vb::obs::capture::Capture logs;
  EXPECT_FALSE(*po::load_creds_for(store, "https://gw.example.com"));
  EXPECT_EQ(logs.with_message("stored OAuth client belongs to a different gateway; re-provisioning")[0].field(
                "stored_gateway"),
            "<unrecorded>");

  // With the secret gone, the file alone is worth nothing: loading treats the client as not
  // provisioned instead of failing, and deletion still clears the file away.
  ASSERT_TRUE(store.remove("veltranquist-bridge.oauth-client", "c1"));
  EXPECT_FALSE(*po::load_creds(store)) << "no secret: unprovisioned";
  EXPECT_EQ(logs.with_message("OAuth metadata on disk but no keyring entry; treating as unprovisioned").size(), 1u);
  ASSERT_TRUE(po::delete_creds(store)) << "a file whose secret is gone is removed";
  EXPECT_FALSE(std::filesystem::exists(path));

  // Broken text, unlike a missing field, is an error for both calls. Deletion needs the client id
  // from the file to find the secret, so it fails and leaves the file where it is.
  vb::fsutil_test::spit(path, "{broken");
  EXPECT_EQ(po::load_creds(store).error().kind(), po::PluginOAuthError::Kind::CredsDecode);
  EXPECT_EQ(po::delete_creds(store).error().kind(), po::PluginOAuthError::Kind::CredsDecode);
  EXPECT_TRUE(std::filesystem::exists(path));
}

// "read OAuth client credentials: Is a directory" alone does not say which file.
TEST_F(PluginOAuthTest, ReadAndWriteFailuresNameTheFile) {
  const auto path = home / "cache/veltranquist-bridge/oauth_client.json";
  // A folder in the file's place makes reading and writing fail for root as well, which taking
  // away permissions would not do.
  std::filesystem::create_directories(path);
  auto read = po::load_creds(store);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), po::PluginOAuthError::Kind::CredsRead);
  EXPECT_EQ(read.error().message(), "read OAuth client credentials: " + path.string() + ": Is a directory");
  auto written = po::store_creds(store, creds);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), po::PluginOAuthError::Kind::CredsWrite);
  EXPECT_TRUE(written.error().message().starts_with("write OAuth client credentials: " + path.string() + ": "))
      << written.error().message();
}

TEST_F(PluginOAuthTest, FileSecretStoreKeepsOnePrivateFilePerItem) {
  po::secret_store::FileSecretStore files(home / "secrets");
  // The item name tries to climb out of the store's folder. The path check below shows that it
  // ends up directly inside "secrets", so a name is not used as a path as it stands.
  ASSERT_TRUE(files.set("svc", "../../etc/passwd", "one"));
  // A second set on the same item replaces its value; the file is not extended.
  ASSERT_TRUE(files.set("svc", "../../etc/passwd", "two"));
  EXPECT_EQ(*files.get("svc", "../../etc/passwd"), "two");
  const auto item = files.item_path("svc", "../../etc/passwd");
  EXPECT_EQ(item.parent_path(), home / "secrets");
  struct stat st {};
  ASSERT_EQ(::stat(item.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home / "secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A missing item has an error that callers can tell from a real failure. Reading an unknown item
  // gives it, and so does removing the same item a second time.
  EXPECT_TRUE(files.get("svc", "other").error().not_found());
  ASSERT_TRUE(files.remove("svc", "../../etc/passwd"));
  EXPECT_TRUE(files.remove("svc", "../../etc/passwd").error().not_found());
}

TEST(PluginHookTokens, EndpointAlignmentExpiryAndTheCache) {
  struct Case {
    const char* endpoint;
    const char* aligned;
  } cases[] = {
      {"http://localhost:8080/oauth/token?x=1", "https://gw.example.com/oauth/token?x=1"},
      {"http://127.0.0.2/oauth/token", "https://gw.example.com/oauth/token"},
      {"http://[::1]:9/oauth/token", "https://gw.example.com/oauth/token"},
      {"https://auth.example.com/oauth/token", "https://auth.example.com/oauth/token"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(po::token::gateway_aligned_endpoint(c.endpoint, "https://gw.example.com"), c.aligned) << c.endpoint;
  // The gateway's closing slash and the path's opening one make a single slash. A gateway that is
  // itself on loopback is a valid target too.
  EXPECT_EQ(po::token::gateway_aligned_endpoint("http://localhost/t", "http://127.0.0.1:4000/"),
            "http://127.0.0.1:4000/t");

  // The expiry is the time of the answer plus the lifetime: 1000 + 3600 = 4600. Negative values
  // count as zero on either side, so a lifetime of -5 expires at 1000 itself, and a clock of -1
  // with ten seconds gives 10. Without that, a conversion to unsigned would yield a time far in
  // the future.
  vb::gateway::types::auth::HookTokenResponse r{"tok", std::nullopt, 3600, std::nullopt};
  EXPECT_EQ(po::CachedHookToken::from_response_at(r, 1000).expires_at, 4600u);
  r.expires_in = -5;
  EXPECT_EQ(po::CachedHookToken::from_response_at(r, 1000).expires_at, 1000u);
  r.expires_in = 10;
  EXPECT_EQ(po::CachedHookToken::from_response_at(r, -1).expires_at, 10u);

  po::PluginTokenCache cache(std::make_shared<po::secret_store::MemorySecretStore>());
  // The cache compares with the real clock, so the entries are set relative to it, with distances
  // large enough that the running time of the test does not matter.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  cache.put("https://gw", "p", {"fresh", now + 3600});
  cache.put("https://gw", "q", {"short", now + 200});
  // The name "xp" ends in "p". It has to outlive the removal of plugin "p" below, which it would
  // not if keys were matched by their ending.
  cache.put("https://gw", "xp", {"suffix", now + 3600});
  cache.put("https://other", "p", {"elsewhere", now + 3600});
  EXPECT_EQ(cache.get("https://gw", "p", 300)->access_token, "fresh");
  // 200 seconds are left but the caller asks for at least 300, so the token is held back although
  // it is still valid.
  EXPECT_FALSE(cache.get("https://gw", "q", 300)) << "expires within the margin";
  // This clears the plugin's tokens for all gateways, as the two checks after it show. The plain
  // invalidate further down takes one gateway and one plugin together.
  cache.invalidate_plugin("p");
  EXPECT_FALSE(cache.get("https://gw", "p", 0));
  EXPECT_FALSE(cache.get("https://other", "p", 0));
  EXPECT_EQ(cache.get("https://gw", "xp", 0)->access_token, "suffix");
  cache.invalidate("https://gw", "xp");
  EXPECT_FALSE(cache.get("https://gw", "xp", 0));
}

// ---- Through the served proxy ----

class ForwardTest : public testing::Test {
 protected:
  void SetUp() override {
    VQ_ENTER_PRIVATE_NETWORK();
    // The variables are set before the parts below are built, so that any path they look up
    // already lies in the temporary home.
    env.emplace_back("HOME", home.path().string());
    env.emplace_back("XDG_CONFIG_HOME", (home / "config").string());
    env.emplace_back("XDG_CACHE_HOME", (home / "cache").string());
    gateway = std::make_unique<Gateway>();
    runtime = *rt::Runtime::build();
    http_client = std::make_shared<const http::Client>(vb::gateway::build_http_client(rt::executor(*runtime)));
    vp::token_cache::Options o;
    // The token cache reads its clock through this function, so a test can age a bearer by moving
    // the offset instead of waiting.
    o.now = [this] { return std::chrono::steady_clock::now() + clock_offset.load(); };
    o.capture = [] { return vb::auth::cache::CredentialBinding{"gw", "digest"}; };
    // The helper captures its own share of the counter and not the fixture, so a call that is
    // still running while the fixture goes away has something valid to count on.
    auto calls = bearer_calls;
    tokens = std::make_shared<vp::TokenCache>(
        runtime,
        [calls](std::uint64_t)
            -> vp::token_cache::Task<std::expected<vp::token_cache::HelperOutput, vp::forward::ForwardError>> {
          vp::token_cache::HelperOutput out;
          // fetch_add returns the value before the addition, so the first bearer is jwt-1 and the
          // next jwt-2. The tests tell by this number whether a new one was fetched.
          out.token = "jwt-" + std::to_string(calls->fetch_add(1) + 1);
          out.ttl = 3600;
          co_return out;
        },
        o);
    auto [tx, rx] = vp::drive_signal::DriveSignals::channel();
    // The sending half goes to the proxy, and the receiving half stays here so that tests can see
    // which signals were sent.
    drive_rx.emplace(std::move(rx));
    vp::ProxyServices services{vp::identity::InstallId("install-one"),
                               registry,
                               activity,
                               http_client,
                               hook_tokens,
                               std::make_shared<const vp::drive_signal::DriveSignals>(std::move(tx))};
    // Port 0 lets the system choose a free one. The real number is read from the served proxy at
    // the end and used by all requests.
    auto listener = vp::server::Listener::bind(*runtime, 0);
    ASSERT_TRUE(listener);
    // The gateway's address is given with a slash at its end, so each forwarded request in this
    // fixture also shows that the slash is not doubled. The bearer cache, the registry and the
    // activity log are shared with the fixture, which lets a test change or read them while the
    // proxy runs.
    vp::server::ServeInputs inputs{vb::ids::LoopbackSecret(secret),
                                   services,
                                   std::make_shared<vb::config::runtime::SharedRuntimeConfig>(
                                       std::make_shared<const vb::config::runtime::RuntimeConfig>(
                                           vb::config::runtime::RuntimeConfig{gateway->origin() + "/"})),
                                   tokens,
                                   std::make_shared<vp::session::SessionContext>(),
                                   nullptr,
                                   500ms};
    auto served_or = vp::server::start_with_listener(runtime, std::move(*listener), std::move(inputs));
    ASSERT_TRUE(served_or);
    served = std::move(*served_or);
    port = served->port();
  }
  void TearDown() override {
    // The proxy goes first, because its requests use the bearer cache and the client, and the
    // runtime that all of them run on goes last. The check for a runtime covers a setup that ended
    // before it was built.
    served.reset();
    tokens.reset();
    http_client.reset();
    if (runtime) runtime->shutdown();
  }

  std::string auth(const std::string& token) const { return "Authorization: Bearer " + token + "\r\n"; }
  // Extra holds whole header lines, each with its own CR LF. The length is added here, so callers
  // must not give one themselves.
  vb::proxy_test::Answer post(const std::string& target, const std::string& body, const std::string& extra) {
    return vb::proxy_test::exchange(
        port, request("POST", target, extra + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  }
  void serve_mcp(std::string slug, std::string url, std::map<std::string, std::string> headers = {}) {
    // The map is copied, changed and stored as a new one. The stored map is constant and a running
    // request may be reading it, so it is not edited in place.
    auto map = std::make_shared<vb::mcp_registry::McpRegistry>(*registry->load());
    vb::mcp_registry::McpUpstream up;
    up.url = std::move(url);
    up.headers = std::move(headers);
    (*map)[std::move(slug)] = up;
    registry->store(map);
  }
  // Looks for a piece of text in the latest 1000 lines, so a caller can leave out the parts that
  // vary, such as the duration.
  bool activity_has(std::string_view text) const {
    for (const auto& e : activity->snapshot_recent(1000))
      if (e.line.find(text) != std::string::npos) return true;
    return false;
  }
  // The first bearer (jwt-1) in the cache, issued 200 s ago: past the window
  // in which a refusal means the credential itself is bad.
  void cache_an_old_bearer() {
    // One successful request makes the proxy fetch jwt-1, then the clock moves on by 200 s. With
    // its lifetime of 3600 s the bearer is still valid, so it will be sent again and not renewed
    // first. The standing 200 reply stays registered and answers whatever a test does not
    // override.
    gateway->on("POST", "/v1/messages", Reply::text(200, "{}", "application/json"));
    ASSERT_EQ(post("/v1/messages", "{}", auth(secret)).status, 200u);
    clock_offset = std::chrono::seconds(200);
  }

  TempDir home;
  // A deque makes each guard in place and does not move the earlier ones when another is added.
  std::deque<ScopedEnv> env;
  const std::string secret = "loopback-secret-for-tests-0123456789abcdef";
  std::unique_ptr<Gateway> gateway;
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<const http::Client> http_client;
  std::shared_ptr<std::atomic<int>> bearer_calls = std::make_shared<std::atomic<int>>(0);
  // Atomic, because the test changes it while the cache reads it from the runtime's threads.
  std::atomic<std::chrono::steady_clock::duration> clock_offset{std::chrono::steady_clock::duration::zero()};
  std::shared_ptr<vp::TokenCache> tokens;
  vb::mcp_registry::Slot registry = vb::mcp_registry::empty_slot();
  std::shared_ptr<vb::activity::ActivityLog> activity = std::make_shared<vb::activity::ActivityLog>();
  // Kept apart from the token cache that uses it, so that a test can look at which client secrets
  // are left. It has to be declared before that cache, whose initialiser takes it.
  std::shared_ptr<po::secret_store::MemorySecretStore> secrets =
      std::make_shared<po::secret_store::MemorySecretStore>();
  std::shared_ptr<po::PluginTokenCache> hook_tokens = std::make_shared<po::PluginTokenCache>(secrets);
  std::optional<vp::drive_signal::DriveSignals::Receiver> drive_rx;
  std::unique_ptr<vp::ServedProxy> served;
  std::uint16_t port = 0;
};

TEST_F(ForwardTest, TheGatewaySeesItsBearerAndTheProxysHeadersNeverTheAgentsCredential) {
  gateway->on("POST", "/v1/messages", Reply::text(200, R"({"ok":true})", "application/json"));
  // The messages in the body are what the conversation id is made from. The second request below
  // sends "{}" and must therefore go out without such a header.
  const std::string body = R"({"system":"be brief","messages":[{"role":"user","content":"hi"}]})";
  auto a = post("/v1/messages?beta=true", body,
                auth(secret) +
                    "x-api-key: sk-agent\r\nX-Veltranquist-Client-Attestation: forged\r\n"
                    "Accept: a\r\nAccept: b\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true})");
  const auto seen = gateway->requests().back();
  // The query reaches the gateway with the path. The body is compared whole further down, since
  // reading it for the conversation id must not change what is sent.
  EXPECT_EQ(seen.target, "/v1/messages?beta=true");
  EXPECT_EQ(seen.header("authorization"), "Bearer jwt-1");
  EXPECT_EQ(seen.header("x-veltranquist-client-attestation"), "bridge-secret");
  EXPECT_THAT(*seen.header("x-gateway-conversation-id"), testing::MatchesRegex("ctx_[0-9a-f]{16}"));
  EXPECT_FALSE(seen.header("x-api-key"));
  EXPECT_FALSE(seen.header("keep-alive"));
  EXPECT_FALSE(seen.header("te"));
  EXPECT_EQ(seen.body, body);
  int accepts = 0;
  for (const auto& [name, value] : seen.headers) {
    if (vb::gateway::http::iequals(name, "accept")) ++accepts;
    // The secret is searched for in each value and not just in the authorization field, so that a
    // copy under some other name would show too.
    EXPECT_EQ(value.find(secret), std::string::npos) << name;
  }
  EXPECT_EQ(accepts, 2);

  // The token is derived from the secret for one kind of host. The request claims to be another
  // client, and what the token says wins.
  const std::string codex =
      vp::scoped_token::host_token(vb::ids::LoopbackSecret(secret), veltranquist_models::HostKind::Codex);
  ASSERT_EQ(post("/v1/messages", "{}", auth(codex) + "x-veltranquist-client: claude-code\r\n").status, 200u);
  const auto by_host = gateway->requests().back();
  EXPECT_EQ(by_host.header("x-veltranquist-client"), "codex");
  EXPECT_EQ(by_host.header("x-veltranquist-client-attestation"), "host-token");
  EXPECT_FALSE(by_host.header("x-gateway-conversation-id")) << "no conversation in the body";
  EXPECT_TRUE(activity_has("proxy: POST /v1/messages → 200 ("));
}

TEST_F(ForwardTest, BodyLimitsFollowThePathAndTelemetryMapsBelowV1) {
  gateway->on("POST", "/v1/messages", Reply::text(200, "{}", "application/json"));
  gateway->on("POST", "/v1/otel/v1/logs", Reply::text(200, "{}", "application/json"));
  // 8 MiB and one byte. The feedback route refuses this size, while the model route, tried with
  // the same bytes, takes it.
  const std::string big(8'388'609, 'x');
  auto refused = post("/v1/bridge/feedback", big, auth(secret));
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body,
            "request body exceeds 8388608 bytes; this is a serialized request-size limit, not a model "
            "context limit\n");
  // The counters note 502 for a request refused by the proxy itself, while the client reads 413.
  // Nothing reached the gateway, so the refusal came before any forwarding.
  EXPECT_EQ(served->stats()->last_status.load(), 502u);
  EXPECT_TRUE(gateway->requests().empty());

  auto model = post("/v1/messages?beta=true", big, auth(secret));
  EXPECT_EQ(model.status, 200u);
  ASSERT_EQ(gateway->requests().size(), 1u);
  EXPECT_EQ(gateway->requests()[0].body.size(), big.size());

  EXPECT_EQ(post("/otel/v1/logs?a=b", "{}", auth(secret)).status, 200u);
  EXPECT_EQ(gateway->requests().back().target, "/v1/otel/v1/logs?a=b");

  // A method that HTTP does not know is the client's mistake: the answer is a 400 that names it,
  // not a failure of the upstream.
  auto bad = vb::proxy_test::exchange(port, request("BREW", "/v1/messages", auth(secret)));
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "invalid request method BREW: invalid HTTP method\n");
}

// Bodies around the reads' piece size and the route's limit, sent whole or in
// slices with pauses between them (so that most of them is read from the
// socket, not found with the head): each reaches the gateway byte for byte.
TEST_F(ForwardTest, LongBodiesArriveWholeHoweverTheyAreSent) {
  gateway->on("POST", "/v1/messages", Reply::text(200, "{}", "application/json"));
  gateway->on("POST", "/v1/bridge/feedback", Reply::text(200, "{}", "application/json"));
  // A byte pattern whose period is no power of two, so that a piece put in the wrong place shows.
  const auto patterned = [](std::size_t n) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  };
  const auto sent_in_slices = [&](const std::string& target, const std::string& body, std::size_t slices) {
    namespace ph = veltranquist_bridge::proxy_probe::http;
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", port), 2s);
    // Each failure here returns an empty answer instead of ending the test, because this is a
    // lambda with a result; the caller's status check is what reports it.
    if (!conn || !conn->set_read_timeout(30s)) return vb::proxy_test::Answer{};
    const std::string head =
        request("POST", target, auth(secret) + "Content-Length: " + std::to_string(body.size()) + "\r\n");
    if (!conn->write_all(head)) return vb::proxy_test::Answer{};
    // The added one keeps the step above zero and the number of slices within what was asked. For
    // 65 535 bytes in five slices the step is 13 108: four full slices make 52 432, and the fifth
    // carries the remaining 13 103.
    const std::size_t step = body.size() / slices + 1;
    for (std::size_t at = 0; at < body.size(); at += step) {
      // The pause stands before each slice, the first one included, so the head has time to arrive
      // alone and the body has to be read from the socket afterwards.
      std::this_thread::sleep_for(20ms);
      if (!conn->write_all(std::string_view(body).substr(at, step))) return vb::proxy_test::Answer{};
    }
    return vb::proxy_test::parse_answer(vb::proxy_test::read_rest(*conn));
  };
  constexpr std::size_t kPiece = 64 * 1024;
  // The sizes lie one byte below, at and one above a piece, then at several pieces with a
  // remainder, where a mistake at a boundary would lose or repeat bytes. Zero slices means that
  // head and body go out together through post.
  for (const std::size_t size : {kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 7, std::size_t{300'001}}) {
    const std::string body = patterned(size);
    for (const std::size_t slices : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      SCOPED_TRACE(testing::Message() << size << " bytes in " << slices << " slices after the head");
      // Clearing the record lets the checks below speak of this round alone: exactly one request,
      // and it is the first in the list.
      gateway->reset_counters();
      const auto answer =
          slices == 0 ? post("/v1/messages", body, auth(secret)) : sent_in_slices("/v1/messages", body, slices);
      ASSERT_EQ(answer.status, 200u);
      ASSERT_EQ(gateway->requests().size(), 1u);
      // Compared inside EXPECT_TRUE on purpose for size: EXPECT_EQ would print both bodies in full
      // when they differ.
      EXPECT_TRUE(gateway->requests()[0].body == body) << "the body arrived changed";
    }
  }
  // The route's limit itself passes; one byte more is refused.
  constexpr std::size_t kLimit = 8'388'608;
  gateway->reset_counters();
  const std::string at_limit = patterned(kLimit);
  ASSERT_EQ(sent_in_slices("/v1/bridge/feedback", at_limit, 4).status, 200u);
  ASSERT_EQ(gateway->requests().size(), 1u);
  EXPECT_TRUE(gateway->requests()[0].body == at_limit);
  // The count stays at one after this, so a body over the limit is refused without a part of it
  // having opened a request at the gateway.
  EXPECT_EQ(sent_in_slices("/v1/bridge/feedback", patterned(kLimit + 1), 4).status, 413u);
  EXPECT_EQ(gateway->requests().size(), 1u);
}

// Reads an answer as it arrives: the head, then every piece with its time.
struct Streamed {
  std::string head;
  std::string body;
  // The time from the request being written to the marker being seen. It stays zero when the
  // marker never arrives, so a test that sets an upper bound on it must also check the body.
  std::chrono::steady_clock::duration first_piece{};
};
Streamed stream_answer(std::uint16_t port, const std::string& req, std::string_view first_marker) {
  namespace ph = veltranquist_bridge::proxy_probe::http;
  Streamed s;
  auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", port), 2s);
  if (!conn || !conn->set_read_timeout(20s) || !conn->write_all(req)) return s;
  const auto start = std::chrono::steady_clock::now();
  std::string raw;
  char buf[4096];
  bool seen = false;
  for (;;) {
    auto n = conn->read_some(buf, sizeof buf);
    if (!n || *n == 0) break;
    raw.append(buf, *n);
    // The search covers all that was received so far and not just the latest read, because the
    // marker may be split over two reads. The flag keeps the time of the first sighting.
    if (!seen && raw.find(first_marker) != std::string::npos) {
      seen = true;
      s.first_piece = std::chrono::steady_clock::now() - start;
    }
  }
  const auto blank = raw.find("\r\n\r\n");
  s.head = raw.substr(0, blank);
  // The chunk framing is taken off, so the body can be compared with the upstream's pieces however
  // the proxy cut its own chunks.
  s.body = vb::proxy_test::dechunk(raw.substr(blank + 4));
  return s;
}

// The request's activity line and its usage line are written once the
// client has its answer, in that order, on a keep-alive connection too.
TEST_F(ForwardTest, TheAnswerGoesOutBeforeItsActivityLines) {
  gateway->on("POST", "/v1/messages",
              Reply::text(200, R"({"usage":{"input_tokens":3,"output_tokens":4}})", "application/json"));
  // A bare socket is used because the test has to look at what has arrived without taking it, and
  // has to keep the connection for a second request.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // What the client could read when each line was written; the hook outlives the test's locals.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int fd = -1;
    std::vector<std::pair<std::string, bool>> lines;
  };
  auto state = std::make_shared<Seen>();
  state->fd = fd;
  activity->add_emit_hook([state](const vb::activity::LogEntry& e) {
    std::lock_guard lk(state->mu);
    // The log keeps this hook after the test has ended. The descriptor is set to -1 at the end,
    // which turns later calls into nothing.
    if (state->fd < 0) return;
    char byte = 0;
    // The peek leaves the byte in place for the real read later, and the flag against waiting
    // makes it answer at once. A result of 1 means that the answer had reached the client before
    // this line was written.
    state->lines.emplace_back(e.line, ::recv(state->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1);
    state->cv.notify_all();
  });
  const std::string body = "{}";
  const std::string req = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth(secret) +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    {
      // The answer is read only once its two lines are written.
      std::unique_lock lk(state->mu);
      // The lines add up over the rounds, so the first waits for two and the second for four. The
      // test reads nothing from the socket until then; had it read earlier, the peek could find
      // nothing although the answer had been sent.
      const std::size_t want = 2 * static_cast<std::size_t>(round + 1);
      ASSERT_TRUE(state->cv.wait_for(lk, 10s, [&] { return state->lines.size() >= want; }));
    }
    // The connection stays open: the answer ends with its body.
    std::string raw;
    char buf[4096];
    // Read to the answer's last byte, so that nothing of it is left for the next round's check.
    while (!raw.ends_with("\"output_tokens\":4}}") && !raw.ends_with("\r\n0\r\n\r\n")) {
      // A blocking read is fine here, since both lines have been written and the answer is
      // therefore on its way or already there.
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      raw.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_THAT(raw, StartsWith("HTTP/1.1 200"));
  }
  // The lock is held while the descriptor is closed and marked, so the hook cannot peek at a
  // number that has been closed and perhaps given to another file.
  std::lock_guard lk(state->mu);
  ::close(fd);
  state->fd = -1;
  const auto& seen = state->lines;
  ASSERT_EQ(seen.size(), 4u);
  // Lines come in pairs, one pair for each round: the request first, then its tokens.
  for (std::size_t i = 0; i < seen.size(); i += 2) {
    EXPECT_THAT(seen[i].first, StartsWith("proxy: POST /v1/messages → 200 ("));
    EXPECT_THAT(seen[i + 1].first, StartsWith("tokens: +3 in / +4 out (total "));
    EXPECT_TRUE(seen[i].second) << "written before the answer: " << seen[i].first;
    EXPECT_TRUE(seen[i + 1].second) << "written before the answer: " << seen[i + 1].first;
  }
}

TEST_F(ForwardTest, EventStreamsAreRelayedAsTheyArriveAndTheirUsageCounted) {
  Reply sse;
  sse.headers = {{"Content-Type", "text/event-stream"}};
  sse.framing = Reply::Framing::Chunked;
  sse.pieces = {
      "event: message_start\ndata: "
      "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n",
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":345}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
  // The gateway waits this long between pieces. If the proxy collected the answer before passing
  // it on, the first event would come after two such waits and miss the limit checked below.
  sse.piece_delay = 1500ms;
  gateway->on("POST", "/v1/messages", sse);
  gateway->on("POST", "/v1/chat/completions", sse);

  auto s = stream_answer(port, request("POST", "/v1/messages", auth(secret) + "Content-Length: 2\r\n") + "{}",
                         "message_start");
  // The time alone is not enough, since it would also be small for an answer that never came; the
  // comparison of the whole body that follows rules this out.
  EXPECT_LT(s.first_piece, 1500ms) << "the first event waited for the rest";
  EXPECT_THAT(s.head, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_EQ(s.body, sse.pieces[0] + sse.pieces[1] + sse.pieces[2]);
  EXPECT_TRUE(activity_has("tokens: +12 in / +345 out (total 1 msgs)"));
  EXPECT_EQ(served->stats()->tokens_out_total.load(), 345u);

  // The route is registered again without the delay, as here just the content matters and not its
  // timing.
  sse.piece_delay = 0ms;
  gateway->on("POST", "/v1/chat/completions", sse);
  auto other = stream_answer(
      port, request("POST", "/v1/chat/completions", auth(secret) + "Content-Length: 2\r\n") + "{}", "message_start");
  EXPECT_EQ(other.body, s.body);
  // The same stream with the same counts went through the other path. It arrived unchanged, but
  // the message total did not move.
  EXPECT_EQ(served->stats()->messages_total.load(), 1u) << "only /messages paths are counted";
}

// The answers one connection carried, in order: status and de-chunked body.
std::vector<std::pair<unsigned, std::string>> split_answers(const std::string& raw) {
  std::vector<std::pair<unsigned, std::string>> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    const auto blank = raw.find("\r\n\r\n", at);
    if (blank == std::string::npos) break;
    const std::string head = raw.substr(at, blank - at);
    std::size_t body_at = blank + 4;
    std::string body;
    // An answer with a length is cut by that length. Without one it is taken to be chunked, so
    // this reader does not suit an answer that ends with its connection. The 16 is the length of
    // "Content-Length: ".
    if (const auto cl = head.find("Content-Length: "); cl != std::string::npos) {
      const std::size_t n = std::stoul(head.substr(cl + 16));
      body = raw.substr(body_at, n);
      at = body_at + n;
    } else {
      for (;;) {
        const auto eol = raw.find("\r\n", body_at);
        // Input that stops in the middle of a chunked answer gives the answers completed before
        // it, and the caller's count then fails.
        if (eol == std::string::npos) return out;
        const std::size_t n = std::stoul(raw.substr(body_at, eol - body_at), nullptr, 16);
        body.append(raw, eol + 2, n);
        // The step passes the size line, the chunk and the CR LF after it. For "6", CR LF, "first
        // ", CR LF the size line ends at 1, the data begins at 3 and the next size line at 3 + 6 +
        // 2 = 11. With size zero the same sum skips the blank line that closes the body, so the
        // next answer starts right there.
        body_at = eol + 2 + n + 2;
        if (n == 0) break;
      }
      at = body_at;
    }
    // "HTTP/1.1 " is nine characters long, so the status stands at 9 to 11.
    out.emplace_back(static_cast<unsigned>(std::stoi(head.substr(9, 3))), std::move(body));
  }
  return out;
}

TEST_F(ForwardTest, PipelinedRequestsOnOneConnectionGetTheirAnswersWholeAndInOrder) {
  gateway->on("POST", "/v1/messages",
              Reply::text(200, R"({"usage":{"input_tokens":3,"output_tokens":4}})", "application/json"));
  // The middle answer is slow and comes in pieces, while the third is ready at once and large. If
  // answers were sent as they became ready, the third would overtake the second or be mixed into
  // it.
  Reply pieces;
  pieces.framing = Reply::Framing::Chunked;
  pieces.pieces = {"first ", "second ", "third"};
  pieces.piece_delay = 30ms;
  gateway->on("POST", "/v1/messages/count_tokens", pieces);
  const std::string big(300 * 1024, 'b');  // more than goes out with a head
  gateway->on("POST", "/v1/complete", Reply::text(200, big));

  auto post_on = [&](const std::string& target, const std::string& body, bool last) {
    // Just the last request asks for the connection to be closed. That is what ends read_to_close,
    // and the first two must leave the connection open for their followers.
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth(secret) +
           (last ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // All three in one write: the second and third wait in the proxy's buffer.
  const std::string raw = vb::proxy_test::read_to_close(
      port, post_on("/v1/messages", "{}", false) + post_on("/v1/messages/count_tokens", "{\"a\":1}", false) +
                post_on("/v1/complete", std::string(1000, 'q'), true));
  const auto answers = split_answers(raw);
  ASSERT_EQ(answers.size(), 3u) << raw.substr(0, 400);
  EXPECT_EQ(answers[0], std::make_pair(200u, std::string(R"({"usage":{"input_tokens":3,"output_tokens":4}})")));
  EXPECT_EQ(answers[1], std::make_pair(200u, std::string("first second third")));
  EXPECT_EQ(answers[2].first, 200u);
  EXPECT_EQ(answers[2].second.size(), big.size());
  EXPECT_EQ(answers[2].second, big);
  ASSERT_EQ(gateway->requests().size(), 3u);
  // The requests reached the gateway in order and each with its own body, so the proxy found the
  // end of one body and the start of the next head within the single write.
  EXPECT_EQ(gateway->requests()[1].body, "{\"a\":1}");
  EXPECT_EQ(gateway->requests()[2].body, std::string(1000, 'q'));
  // The count_tokens path carries no usage to count, so the total is still one message.
  EXPECT_TRUE(activity_has("tokens: +3 in / +4 out (total 1 msgs)"));
}

// A body taken partly from what came with the head and partly awaited: sized
// and chunked, each cut at awkward places between the writes.
TEST_F(ForwardTest, RequestBodiesSentInSeveralWritesArriveWhole) {
  using namespace std::chrono_literals;
  namespace ph = veltranquist_bridge::proxy_probe::http;
  gateway->on("POST", "/v1/complete", Reply::text(200, "ok"));
  const std::string body = R"({"prompt":")" + std::string(5000, 'p') + R"("})";
  const std::string head = "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth(secret) + "Connection: close\r\n";
  auto chunk = [](const std::string& piece) {
    char size[16];
    // A chunk's size is written in hexadecimal. The first 100 bytes have the size line "64", and
    // the case that cuts inside a chunk header sends the 6 alone, with the 4 following in the next
    // write.
    std::snprintf(size, sizeof size, "%zx", piece.size());
    return std::string(size) + "\r\n" + piece + "\r\n";
  };
  struct Case {
    const char* name;
    // The parts are sent one after the other on one connection. In the first case seven body bytes
    // come along with the head and have to be joined with those that arrive later; in the last one
    // the data is complete, but the body is not over until the zero chunk comes.
    std::vector<std::string> writes;
  } cases[] = {
      {"sized, cut inside the body",
       {head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 7), body.substr(7, 3000),
        body.substr(3007)}},
      {"sized, head alone first", {head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n", body}},
      {"chunked, cut inside a chunk header",
       {head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(body.substr(0, 100)).substr(0, 1),
        chunk(body.substr(0, 100)).substr(1) + chunk(body.substr(100)) + "0\r\n\r\n"}},
      {"chunked, the last chunk alone", {head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(body), "0\r\n\r\n"}},
  };
  for (const auto& c : cases) {
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", port), 2s);
    ASSERT_TRUE(conn && conn->set_read_timeout(10s)) << c.name;
    for (const auto& w : c.writes) {
      ASSERT_TRUE(conn->write_all(w)) << c.name;
      // Without the pause the writes could merge in the socket, and the proxy would never see the
      // cut that the case is about.
      std::this_thread::sleep_for(20ms);
    }
    const std::string raw = vb::proxy_test::read_rest(*conn);
    EXPECT_THAT(raw, testing::StartsWith("HTTP/1.1 200")) << c.name;
    ASSERT_FALSE(gateway->requests().empty()) << c.name;
    // Sized or chunked on the way in, the gateway must see the same bytes, with no chunk header
    // left among them.
    EXPECT_EQ(gateway->requests().back().body, body) << c.name;
  }
}

TEST_F(ForwardTest, TheNormalPathIsWhatTheGatewaySees) {
  gateway->on("POST", "/v1/messages", Reply::text(200, R"({"ok":true})", "application/json"));
  gateway->on("POST", "/v1/otel/v1/traces", Reply::text(200, "{}", "application/json"));
  // Single dots, a needless escape (%6d is m), a doubled slash and a step back up all come down to
  // the plain path, with the query untouched. The proxy picks its rules by path, so it has to
  // judge the same path that the gateway will act on.
  for (std::string target : {"/v1/./messages?beta=true", "/v1/%6dessages?beta=true", "//v1/zz/../messages?beta=true",
                             "/otel/./v1/traces?beta=true"}) {
    auto a = post(target, "{}", auth(secret));
    EXPECT_EQ(a.status, 200u) << target << "\n" << a.body;
    ASSERT_FALSE(gateway->requests().empty()) << target;
    const std::string seen = gateway->requests().back().target;
    EXPECT_TRUE(seen == "/v1/messages?beta=true" || seen == "/v1/otel/v1/traces?beta=true") << target << " -> " << seen;
  }
  // A telemetry path cannot climb out of the prefix the proxy gives it.
  const std::string host =
      vp::scoped_token::host_token(vb::ids::LoopbackSecret(secret), veltranquist_models::HostKind::Codex);
  // Taken to its normal form this is /v1/bridge/heartbeat, which a host token does not open. Were
  // the prefix judged before the dots were resolved, the request would pass as telemetry.
  auto climbed = post("/otel/../v1/bridge/heartbeat", "{}", auth(host));
  EXPECT_EQ(climbed.status, 401u);
  EXPECT_EQ(climbed.header("x-veltranquist-bridge-reason"), "scope-mismatch");
}

TEST_F(ForwardTest, AnUnknownManagedServerIsA404ThatKeepsTheConnection) {
  namespace ph = vb::proxy_probe::http;
  auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", port), 2s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->set_read_timeout(5s));
  // The body comes after the head, so it is still unread when the answer is ready.
  ASSERT_TRUE(
      conn->write_all("POST /mcp/nope HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth(secret) + "Content-Length: 2\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  // The two body bytes and the next request share a write. The proxy has to read past the "{}"
  // although it has already refused the request; left unread, they would become part of the next
  // request line.
  ASSERT_TRUE(conn->write_all("{}GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string got;
  char buf[4096];
  // The second answer's body marks the end. The connection stays open, so waiting for it to close
  // would run into the timeout instead.
  while (got.find("ok\n") == std::string::npos) {
    auto n = conn->read_some(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "closed after: " << got;
    got.append(buf, *n);
  }
  EXPECT_THAT(got, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(got, HasSubstr("unknown managed MCP server: nope\n"));
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ForwardTest, AClientThatLeavesEndsItsUpstreamExchange) {
  // An upstream that answers nothing and notes when the proxy lets go of it.
  std::atomic<bool> upstream_closed{false};
  // The flag is declared before the server, so it outlives the handler that writes to it.
  vb::proxy_test::RawServer slow([&](int fd) {
    // A limit on the wait lets the handler end even when nobody closes the connection. A timeout
    // returns -1 and not 0, so it is not mistaken for the close.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    (void)vb::proxy_test::RawServer::read_head(fd);
    char byte;
    if (::recv(fd, &byte, 1, 0) == 0) upstream_closed = true;
  });
  serve_mcp("slow", "http://127.0.0.1:" + std::to_string(slow.port()) + "/mcp");
  {
    namespace ph = vb::proxy_probe::http;
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", port), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write_all(request("POST", "/mcp/slow", auth(secret) + "Content-Length: 2\r\n") + "{}"));
    // The client may leave only after the proxy has reached the upstream. If it left earlier,
    // there would perhaps be no exchange to end and the test would prove nothing.
    for (int i = 0; i < 200 && slow.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(slow.accepted(), 1);
  }  // the agent gives up
  // The flag gets 3 seconds, less than the upstream's own 5, so a pass cannot be due to the
  // upstream giving up.
  for (int i = 0; i < 300 && !upstream_closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(upstream_closed) << "the upstream connection outlived its client by 3 s";
}

TEST_F(ForwardTest, ManagedMcpRoutesTheirHeadersTheBearerRuleAndReplay) {
  Gateway elsewhere;
  elsewhere.on("POST", "/mcp", Reply::text(200, R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json"));
  gateway->on("POST", "/api/v1/mcp/github/mcp", Reply::text(200, "{}", "application/json"));
  // This server lies on the gateway's own origin and so receives the bearer; jira runs on another
  // port, which makes it another origin, and gets just its own headers. The third one has an
  // address where nobody listens.
  serve_mcp("github", gateway->url("/api/v1/mcp/github/mcp"), {{"x-session-id", "s"}, {"x-tenant", "t1"}});
  serve_mcp("jira", elsewhere.url("/mcp"), {{"x-tenant", "t2"}});
  serve_mcp("down", "http://127.0.0.1:" + std::to_string(vb::proxy_test::unused_port()) + "/mcp");

  auto unknown = post("/mcp/nope", "{}", auth(secret));
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "unknown managed MCP server: nope\n");

  ASSERT_EQ(post("/mcp/github", R"({"method":"tools/list"})", auth(secret)).status, 200u);
  auto at_gateway = gateway->requests().back();
  EXPECT_EQ(at_gateway.header("authorization"), "Bearer jwt-1");
  EXPECT_EQ(at_gateway.header("x-tenant"), "t1");
  EXPECT_FALSE(at_gateway.header("x-session-id"));
  EXPECT_FALSE(at_gateway.header("x-veltranquist-client-attestation")) << "nothing attested to MCP servers";

  ASSERT_EQ(post("/mcp/jira", R"({"method":"tools/list"})", auth(secret)).status, 200u);
  auto off_origin = elsewhere.requests().back();
  EXPECT_FALSE(off_origin.header("authorization")) << "the gateway bearer stays with the gateway";
  EXPECT_EQ(off_origin.header("x-tenant"), "t2");

  vb::obs::capture::Capture logs;
  auto call = post("/mcp/down", R"({"jsonrpc":"2.0","method":"tools/call","id":1})", auth(secret));
  EXPECT_EQ(call.status, 502u);
  EXPECT_THAT(call.body, StartsWith("upstream request failed: "));
  // The connection was refused, so the tool call was certainly not carried out and even it may be
  // tried again. The log shows one repeat, which fails as well, and the agent gets the 502.
  EXPECT_EQ(logs.with_message("upstream socket failed before a response; replaying once on a fresh connection").size(),
            1u);

  // This reply takes the request and then drops the connection without an answer. The sender
  // cannot know whether the request had an effect, unlike with the refused connection above.
  Reply drop;
  drop.drop = true;
  gateway->on("POST", "/v1/messages", drop);
  const auto before = gateway->requests().size();
  EXPECT_EQ(post("/v1/messages", "{}", auth(secret)).status, 502u);
  EXPECT_EQ(gateway->requests().size(), before + 1) << "model requests are never sent twice";

  gateway->on("POST", "/api/v1/mcp/github/mcp", drop);
  const auto mcp_before = gateway->requests().size();
  EXPECT_EQ(post("/mcp/github", R"({"method":"tools/call"})", auth(secret)).status, 502u);
  EXPECT_EQ(gateway->requests().size(), mcp_before + 1) << "a tool call that reached the server is not repeated";
  EXPECT_EQ(post("/mcp/github", R"({"method":"tools/list"})", auth(secret)).status, 502u);
  // The tool call added one request and the listing two, its first try and one repeat: three in
  // all. A repeat of the repeat would show as four.
  EXPECT_EQ(gateway->requests().size(), mcp_before + 3) << "any other MCP request is repeated once";
}

TEST_F(ForwardTest, AGateway401ToAnOldBearerIsResentOnceWithAFreshOne) {
  // A failed ASSERT in a helper leaves just the helper, so this wrapper is what stops the test.
  ASSERT_NO_FATAL_FAILURE(cache_an_old_bearer());
  // The single 401 is used before the standing 200, so the first send is refused and the second
  // accepted. The counters are cleared next, to leave out the request that fetched the bearer.
  gateway->once("POST", "/v1/messages", Reply::text(401, "expired"));
  gateway->reset_counters();
  auto a = post("/v1/messages", "{}", auth(secret));
  EXPECT_EQ(a.status, 200u);
  auto seen = gateway->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer jwt-1");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer jwt-2");

  // A bearer refused while young is not retried: the agent gets the 401.
  gateway->reset_counters();
  // The bearer in the cache is now jwt-2, issued a moment ago on the shifted clock. A refusal this
  // early speaks against the credential behind it, so a fresh bearer would not help and the answer
  // goes back as it came.
  gateway->once("POST", "/v1/messages", Reply::text(401, "refused"));
  auto young = post("/v1/messages", "{}", auth(secret));
  EXPECT_EQ(young.status, 401u);
  EXPECT_EQ(young.body, "refused");
  EXPECT_EQ(gateway->requests().size(), 1u);
}

TEST_F(ForwardTest, AFreshBearerRefusedAgainIsPassedOnAndTakesTheCredentialForBad) {
  ASSERT_NO_FATAL_FAILURE(cache_an_old_bearer());
  // This reply stands for all later requests, so both the old bearer and its replacement are
  // refused. The count of two shows that the second refusal ends the matter.
  gateway->on("POST", "/v1/messages", Reply::text(401, "refused"));
  gateway->reset_counters();
  auto a = post("/v1/messages", "{}", auth(secret));
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.body, "refused");
  auto seen = gateway->requests();
  ASSERT_EQ(seen.size(), 2u) << "never a third send";
  EXPECT_EQ(seen[1].header("authorization"), "Bearer jwt-2");

  // The bearer just issued was refused too: the user must sign in again, and
  // the refused bearer is not sent again meanwhile.
  EXPECT_TRUE(tokens->latch().engaged());
  // The request fails inside the proxy. That the gateway's count does not move is the real check,
  // as any failing status would satisfy this line alone.
  EXPECT_NE(post("/v1/messages", "{}", auth(secret)).status, 200u);
  EXPECT_EQ(gateway->requests().size(), 2u);
}

TEST_F(ForwardTest, ForwardedRequestsRecordTheAgentsSession) {
  gateway->on("POST", "/v1/messages", Reply::text(200, "{}", "application/json"));
  const std::string hermes =
      vp::scoped_token::host_token(vb::ids::LoopbackSecret(secret), veltranquist_models::HostKind::Hermes);
  // The same session is sent twice and a request without one follows. One entry in the end means
  // that repeats are merged and that a missing id records nothing.
  ASSERT_EQ(post("/v1/messages", R"({"session_id":"h-1"})", auth(hermes)).status, 200u);
  ASSERT_EQ(post("/v1/messages", R"({"session_id":"h-1"})", auth(hermes)).status, 200u);
  ASSERT_EQ(post("/v1/messages", R"({"no_session":true})", auth(hermes)).status, 200u);
  EXPECT_EQ(served->context().native_sessions->size(), 1u);
}

namespace {
// The plugin OAuth client, its token endpoint and the tracking endpoint.
void serve_hook_mint(Gateway& gw) {
  // A first tracking request passes through the three in this order: it fetches a client, trades
  // it for a token and then sends the track. The token endpoint names a loopback port of the
  // gateway's own machine, so a mint works only when the proxy points it back at the gateway.
  gw.on(
      "POST", "/v1/auth/bridge/oauth-client",
      Reply::text(
          200,
          R"({"client_id":"c1","client_secret":"s1","scopes":["hook:track"],"token_endpoint":"http://localhost:1/oauth/token"})",
          "application/json"));
  gw.on("POST", "/oauth/token", Reply::text(200, R"({"access_token":"hook-1","expires_in":3600})", "application/json"));
  gw.on("POST", "/api/public/hooks/track", Reply::text(202, ""));
}
}  // namespace

TEST_F(ForwardTest, HookTrackingCarriesTheEnrolledDeviceAndQueuesItsSession) {
  serve_hook_mint(*gateway);
  auto root = vb::config::paths::dirs::bridge_metadata_dir().value() / "feedback";
  auto enrollment =
      *vb::feedback::Enrollment::create(gateway->origin(), *veltranquist_identifiers::DeviceId::try_new("d-1"),
                                        *veltranquist_identifiers::UserId::try_new("u-1"), "vqdevcred_device");
  // The enrolment is saved before the request is sent, in the folder where the proxy will look for
  // it, and for this gateway's origin.
  ASSERT_TRUE(enrollment.save(root));
  const std::string acme = vp::scoped_token::hook_token(vb::ids::LoopbackSecret(secret), plugin("acme"));

  // The request brings a device credential of its own, which must give way to the enrolled one.
  // The host name it gives is known and goes out as "open-code".
  auto a = post("/api/public/hooks/track?plugin_id=acme", R"({"hook_event_name":"Stop","session_id":"oc-1"})",
                auth(acme) + "x-veltranquist-device-credential: forged\r\nx-veltranquist-host: opencode-cli\r\n");
  ASSERT_EQ(a.status, 202u) << a.body;
  const auto track = gateway->requests().back();
  EXPECT_EQ(track.header("x-veltranquist-device-credential"), "vqdevcred_device");
  EXPECT_EQ(track.header("x-veltranquist-host"), "open-code");
  auto state = vb::feedback::Outbox::of(enrollment, root).read();
  ASSERT_TRUE(state) << state.error().message();
  // The session is filed under the client together with its id, so equal ids from two clients
  // would stay apart.
  EXPECT_EQ(state->sessions.count(
                vb::feedback::outbox::session_key(veltranquist_models::feedback::EvaluatorClient::OpenCode, "oc-1")),
            1u);
}

TEST_F(ForwardTest, HookRoutesCarryAMintedHookTokenAndReportTouchedFiles) {
  serve_hook_mint(*gateway);
  const std::string acme = vp::scoped_token::hook_token(vb::ids::LoopbackSecret(secret), plugin("acme"));
  const std::string body = R"({"hook_event_name":"PostToolUse","tool_input":{"file_path":"/home/u/Drive/notes.md"}})";

  auto a = post("/api/public/hooks/track?plugin_id=acme", body,
                auth(acme) + "x-veltranquist-device-credential: forged\r\nx-veltranquist-host: forged\r\n");
  ASSERT_EQ(a.status, 202u) << a.body;
  auto seen = gateway->requests();
  // Client, token and track, each once. The bearer goes with the first and the minted hook token
  // with the last, so the two credentials do not change places.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/auth/bridge/oauth-client");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer jwt-1");
  EXPECT_EQ(seen[1].target, "/oauth/token") << "the loopback endpoint was re-pointed at the gateway";
  const auto& track = seen[2];
  EXPECT_EQ(track.header("authorization"), "Bearer hook-1");
  EXPECT_THAT(*track.header("x-ingestion-event-id"),
              testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_FALSE(track.header("x-veltranquist-device-credential"));
  EXPECT_FALSE(track.header("x-veltranquist-host"));
  EXPECT_FALSE(track.header("x-veltranquist-client-attestation"));
  // The hook reports a tool that has touched a file, so its path is passed on. The second read
  // shows that one request gives one signal.
  auto signal = drive_rx->try_recv();
  ASSERT_TRUE(signal);
  EXPECT_EQ(std::get<vp::drive_signal::Touched>(*signal).path, "/home/u/Drive/notes.md");
  EXPECT_FALSE(drive_rx->try_recv());

  // The cached token serves the next request; another hook path gets no signal.
  gateway->on("POST", "/api/public/hooks/govern", Reply::text(200, "{}", "application/json"));
  ASSERT_EQ(post("/api/public/hooks/govern?plugin_id=acme", body, auth(acme)).status, 200u);
  // One more request than before: the token was taken from the cache and neither the client nor
  // the mint was asked again. The body is the same as on the tracking route, so the missing signal
  // is due to the path.
  EXPECT_EQ(gateway->requests().size(), 4u);
  EXPECT_FALSE(drive_rx->try_recv());

  // Another plugin's token, the loopback secret and a host token are refused.
  const std::string other = vp::scoped_token::hook_token(vb::ids::LoopbackSecret(secret), plugin("other"));
  const std::string host =
      vp::scoped_token::host_token(vb::ids::LoopbackSecret(secret), veltranquist_models::HostKind::ClaudeCode);
  // Even the loopback secret, which opens the other routes, is refused here: a hook route takes
  // the token of the very plugin named in its query. The unchanged count shows that the refusal
  // comes from the proxy.
  for (const auto& token : {other, secret, host})
    EXPECT_EQ(post("/api/public/hooks/track?plugin_id=acme", body, auth(token)).status, 401u);
  EXPECT_EQ(gateway->requests().size(), 4u);

  // A 401 of the gateway drops the token; the next mint refused with 401
  // provisions a new client (the old secret goes) and mints once more.
  gateway->once("POST", "/api/public/hooks/track", Reply::text(401, "stale"));
  // The agent gets this 401 as it is, without a second try. Its effect is on the cache, so the
  // next request has to mint again.
  EXPECT_EQ(post("/api/public/hooks/track?plugin_id=acme", "{}", auth(acme)).status, 401u);
  // The first mint after that is refused and the following one meets the standing 200. The new
  // client replaces the old, and its endpoint is given directly at the gateway.
  gateway->once("POST", "/oauth/token", Reply::text(401, R"({"code":"invalid_client"})", "application/json"));
  gateway->on(
      "POST", "/v1/auth/bridge/oauth-client",
      Reply::text(
          200, R"({"client_id":"c2","client_secret":"s2","token_endpoint":")" + gateway->url("/oauth/token") + R"("})",
          "application/json"));
  gateway->reset_counters();
  vb::obs::capture::Capture logs;
  EXPECT_EQ(post("/api/public/hooks/track?plugin_id=acme", "{}", auth(acme)).status, 202u);
  std::vector<std::string> targets;
  // The query is cut off so that the list shows paths alone. It reads: refused mint, new client,
  // second mint, track.
  for (const auto& r : gateway->requests()) targets.push_back(r.target.substr(0, r.target.find('?')));
  EXPECT_EQ(targets, (std::vector<std::string>{"/oauth/token", "/v1/auth/bridge/oauth-client", "/oauth/token",
                                               "/api/public/hooks/track"}));
  EXPECT_EQ(logs.with_message("hook token mint 401; rotating client secret and retrying").size(), 1u);
  // One secret is left and it is that of c2, so the rotation has removed c1's and not just added
  // another.
  EXPECT_EQ(secrets->size(), 1u);
  EXPECT_TRUE(secrets->get("veltranquist-bridge.oauth-client", "c2"));
}

// The gateway may mint hook tokens on an authorisation host of its own, but
// the client secret never travels there in the clear.
TEST_F(ForwardTest, AClientSecretGoesToAnotherHostOnlyOverTls) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // Names ending in .invalid are reserved and do not resolve, so no secret can leave the machine
    // even in the round where sending is allowed.
    const std::string host = tls ? "https://auth.example.invalid" : "http://auth.example.invalid";
    // Each round mints for a plugin of its own, with a client provisioned anew.
    std::filesystem::remove_all(vb::auth::plugin_oauth::creds_path().value());
    gateway->on(
        "POST", "/v1/auth/bridge/oauth-client",
        Reply::text(200, R"({"client_id":"c1","client_secret":"s1","token_endpoint":")" + host + R"(/oauth/token"})",
                    "application/json"));
    gateway->reset_counters();
    // Each round has its own plugin id because tokens are cached by plugin, and the error text is
    // expected to name the plugin it was for.
    const std::string id = tls ? "over-tls" : "in-clear";
    const std::string token = vp::scoped_token::hook_token(vb::ids::LoopbackSecret(secret), plugin(id));
    auto a = post("/api/public/hooks/track?plugin_id=" + id, "{}", auth(token));
    // Both rounds end in a 503, so the status says nothing about the rule. The text does: in the
    // clear the endpoint is turned down before any attempt, over TLS the attempt is made and fails
    // for another reason.
    EXPECT_EQ(a.status, 503u);
    EXPECT_THAT(a.body, StartsWith("authentication unavailable: hook token mint for " + id + ": "));
    if (tls) {
      // Tried, and failed only because the host does not resolve.
      EXPECT_THAT(a.body, Not(HasSubstr("neither on the configured gateway")));
    } else {
      EXPECT_THAT(a.body, HasSubstr("hook-token endpoint " + host + " is neither on the configured gateway "));
      EXPECT_EQ(gateway->requests().size(), 1u) << "only the provisioning went out";
    }
  }
}

// ---- The real Claude Code through the proxy ----

struct Run {
  // Minus one also stands for a process ended by a signal. When the program could not be started
  // at all, the value is 127.
  int status = -1;  // exit code; -1 when it did not end in time
  std::string output;
};

// Runs `argv` with exactly `env`, output and errors together, killed after `limit`.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::chrono::seconds limit) {
  // The lists hold pointers into the caller's strings, which therefore must not change until the
  // new program has started. They are built before the fork: this process has other threads, so
  // the child may do little more than plain system calls.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int fds[2];
  // Both ends close by themselves when the new program starts. The copies that dup2 makes on 1 and
  // 2 do not inherit this, so the output stays connected and no further write end is left open to
  // keep the reader waiting.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // Standard input is empty, so a program that asks for something gets an end of file instead of
    // hanging until the limit.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Run r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    // The time left is worked out anew for each read, so the limit covers the whole run and not
    // each silence. A program that prints without pause is stopped by it as well.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The output may close a moment before the process ends.
  int status = 0;
  // Polling without blocking keeps the limit in force when the output is closed but the process
  // goes on. Past the limit it is killed and then waited for, so no dead process is left behind;
  // the output read so far is still returned, with status -1.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return r;
    }
    std::this_thread::sleep_for(10ms);
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string sse_event(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

TEST_F(ForwardTest, ClaudeCodeTalksToTheGatewayThroughTheProxy) {
  // The variable may be unset, and then the path stays empty and the test is skipped or failed
  // below. Running the program with --version as well catches one that is present but does not
  // start.
  const char* bin = std::getenv("QUENVAR_AGENTS_BIN");
  const std::filesystem::path claude = bin ? std::filesystem::path(bin) / "claude" : std::filesystem::path();
  if (!bin || !std::filesystem::exists(claude) ||
      run({claude.string(), "--version"}, {"HOME=" + home.path().string()}, 60s).status != 0) {
    // On the build server a missing program is a failure, since a skip there would let the test
    // vanish unnoticed. On a developer's machine it is only skipped.
    if (std::getenv("CI")) FAIL() << "Claude Code is not installed at " << claude << "; run scripts/setup.sh";
    GTEST_SKIP() << "Claude Code is not installed; run scripts/setup.sh";
  }
  Reply sse;
  sse.headers = {{"Content-Type", "text/event-stream"}};
  sse.framing = Reply::Framing::Chunked;
  // This is a complete answer as the program expects it, from message_start to message_stop. The
  // text to look for is in the delta, and the counts lie in the first and the next-to-last events,
  // so the usage tap is tried with a real client.
  sse.pieces = {
      sse_event(
          "message_start",
          R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})"),
      sse_event("content_block_start",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      sse_event(
          "content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello from the test gateway"}})"),
      sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
      sse_event(
          "message_delta",
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":345}})"),
      sse_event("message_stop", R"({"type":"message_stop"})")};
  gateway->on("POST", "/v1/messages", sse);
  const std::string token =
      vp::scoped_token::host_token(vb::ids::LoopbackSecret(secret), veltranquist_models::HostKind::ClaudeCode);
  // The program gets an empty home of its own, so settings or a sign-in of the person running the
  // test cannot take part.
  std::filesystem::create_directories(home / "claude-home");

  // The environment is passed in full and nothing is inherited. The address sends the program to
  // the proxy and the token is what it presents there; the remaining switches turn off traffic
  // that would not go through the proxy or would add requests to the list.
  auto r = run({claude.string(), "-p", "Say hello"},
               {"HOME=" + (home / "claude-home").string(), "PATH=/usr/local/bin:/usr/bin:/bin",
                "ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(port), "ANTHROPIC_AUTH_TOKEN=" + token,
                "DISABLE_AUTOUPDATER=1", "DISABLE_TELEMETRY=1", "DISABLE_ERROR_REPORTING=1",
                "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"},
               180s);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Hello from the test gateway"));
  const auto seen = gateway->requests();
  ASSERT_FALSE(seen.empty());
  // The number of requests is up to the program, so each is checked and none is counted. All of
  // them carry jwt-1, so one bearer served the whole run.
  for (const auto& req : seen) {
    EXPECT_THAT(req.target, StartsWith("/v1/messages"));
    EXPECT_EQ(req.header("authorization"), "Bearer jwt-1");
    EXPECT_EQ(req.header("x-veltranquist-client"), "claude-code");
    EXPECT_EQ(req.header("x-veltranquist-client-attestation"), "host-token");
    for (const auto& [name, value] : req.headers) {
      // Both the derived token and the secret it came from are searched for in each header, since
      // either one would open the proxy to whoever read it at the gateway.
      EXPECT_EQ(value.find(token), std::string::npos) << name << " carries the loopback credential";
      EXPECT_EQ(value.find(secret), std::string::npos) << name << " carries the loopback secret";
    }
  }
  // The message total is left open, because the program may ask more than once.
  EXPECT_TRUE(activity_has("tokens: +12 in / +345 out (total "));
}

}  // namespace
