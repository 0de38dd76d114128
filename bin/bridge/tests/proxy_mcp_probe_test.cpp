// The MCP probe: its JSON-RPC records and answer reading, and whole probes
// through the served proxy to the project's MCP test server; then the
// desktop's folding of probe results.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/store/plist.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/handlers/mcp_auth_probe.hpp>
#include <veltranquist_bridge/install/mdm/sync.hpp>
#include <veltranquist_bridge/install/mdm/tool_catalog.hpp>
#include <veltranquist_bridge/proxy/mcp_probe.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/rpc.hpp>
#include <veltranquist_bridge/proxy/server.hpp>
#include <veltranquist_bridge/proxy/session.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge_testing/install/fake_elevation.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

#include <vq_test_mcp/server.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "fsutil_test_support.hpp"
#include "home_test_support.hpp"
#include "loop_test_support.hpp"
#include "proxy_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace mp = veltranquist_bridge::proxy::mcp_probe;
namespace rpc = veltranquist_bridge::proxy::mcp_probe::rpc;
namespace dp = veltranquist_bridge::gui::handlers::mcp_auth_probe;
using mp::McpAuthState;
using mp::McpServerAuth;
using mp::McpTool;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::TempDir;
using vq_test_mcp::Answer;
using vq_test_mcp::McpServer;
using namespace std::chrono_literals;

// ---- Records ----

TEST(McpRpc, RequestBodiesAndHeaders) {
  // Read from the brand, so the expected bodies follow the build's version and need no edit when
  // it changes.
  const std::string version(vb::brand::get().version);
  const std::string info = R"({"name":"veltranquist-bridge-probe","version":")" + version + R"("})";
  // The two closing braces end `_meta` and the params object; each body that uses this text adds
  // one more for the request itself.
  const std::string meta = R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":)" +
                           info + "}}";
  EXPECT_EQ(rpc::discover_body(), R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":)" + meta + "}");
  // The handshake offers the older protocol version, while the stateless requests name the newer
  // one. Mixing them up would still be valid JSON, so the complete text is compared.
  EXPECT_EQ(
      rpc::initialize_body(),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":)" +
          info + "}}");
  // A JSON-RPC notification has no id, which tells the server that no response is expected.
  EXPECT_EQ(rpc::initialized_notification(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(rpc::tools_list_stateless_body(),
            R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":)" + meta + "}");
  EXPECT_EQ(rpc::tools_list_session_body(), R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");

  // Only builds the request; nothing is sent to this address.
  auto r = rpc::post("http://127.0.0.1:1/mcp/a", "Bearer s");
  rpc::stateless(r, "tools/list");
  rpc::with_session(r, std::nullopt);
  // An absent session adds no header at all, not an empty one, so the list ends with the two
  // stateless headers.
  EXPECT_EQ(r.headers, (vb::gateway::http::Headers{{"Authorization", "Bearer s"},
                                                   {"Content-Type", "application/json"},
                                                   {"Accept", "application/json, text/event-stream"},
                                                   {"mcp-method", "tools/list"},
                                                   {"mcp-protocol-version", "2026-07-28"}}));
  rpc::with_session(r, "s-1");
  EXPECT_EQ(r.headers.get("mcp-session-id"), "s-1");
  EXPECT_EQ(rpc::content_type({{"Content-Type", "text/event-stream; charset=utf-8"}}),
            "text/event-stream; charset=utf-8");
  // A value with bytes outside ASCII reads as an empty type, just like a missing header.
  EXPECT_EQ(rpc::content_type({{"Content-Type", "caf\xc3\xa9"}}), "");
  EXPECT_EQ(rpc::content_type({}), "");
}

// The content type decides how a body is read: an event stream has its data lines joined before
// the JSON is parsed, and parameters such as a charset don't matter. In the split case
// `{"result":` and `{"tools":...}}` arrive on separate lines ended by CRLF and form one object.
TEST(McpRpc, ToolListings) {
  const std::string sse = "text/event-stream; charset=utf-8";
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    // The alternative held here says whether the case should succeed. A tool's description is
    // empty both when the key is absent and when it is null.
    std::variant<std::vector<McpTool>, std::string> want;  // tools or the error text
  } cases[] = {
      {"event stream with an empty list", sse,
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[]}}\n\n", std::vector<McpTool>{}},
      {"JSON split over two data lines", "text/event-stream",
       "data: {\"result\":\r\ndata:   {\"tools\":[{\"name\":\"a\",\"description\":null}]}}\r\n",
       std::vector<McpTool>{{"a", std::nullopt}}},
      {"plain JSON with a charset", "application/json; charset=utf-8",
       R"({"result":{"tools":[{"name":"b","description":"does b"},{"name":"c"}]}})",
       std::vector<McpTool>{{"b", "does b"}, {"c", std::nullopt}}},
      {"an error object wins over a result", "application/json",
       R"({"error":{"code":-32601,"message":"Method not found"},"result":{"tools":[]}})",
       std::string("MCP tools/list returned JSON-RPC error -32601: Method not found")},
      {"result without tools", "application/json", R"({"result":{}})",
       std::string("MCP tools/list response did not contain a result.tools array")},
  };
  for (const auto& c : cases) {
    auto got = rpc::parse_tools(c.type, c.body);
    if (auto* tools = std::get_if<std::vector<McpTool>>(&c.want)) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *tools) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want)) << c.name;
    }
  }
  // One stream has no data line and one tool has no name. Only the fixed start of the message is
  // compared, because the rest comes from the parser.
  for (auto [type, body] : {std::pair{"text/event-stream", "event: message\n\n"},
                            std::pair{"application/json", R"({"result":{"tools":[{"description":"x"}]}})"}}) {
    auto got = rpc::parse_tools(type, body);
    ASSERT_FALSE(got) << body;
    EXPECT_THAT(got.error().message(), StartsWith("MCP tools/list response: ")) << body;
  }
}

// Whatever can't be read as a list naming the current version gives a plain false, be it a missing
// key, a null or text that isn't JSON. Discovery therefore has no error of its own here; false
// means the server is not known to take stateless requests.
TEST(McpRpc, DiscoverySupportsTheCurrentVersionOnlyWhenItListsIt) {
  EXPECT_TRUE(rpc::discover_supports_current("application/json",
                                             R"({"result":{"supportedVersions":["2026-07-28","2025-11-25"]}})"));
  EXPECT_TRUE(rpc::discover_supports_current("text/event-stream",
                                             "data: {\"result\":{\"supportedVersions\":[\"2026-07-28\"]}}\n"));
  EXPECT_FALSE(
      rpc::discover_supports_current("application/json", R"({"result":{"supportedVersions":["2025-11-25"]}})"));
  EXPECT_FALSE(rpc::discover_supports_current("application/json", R"({"result":{}})"));
  EXPECT_FALSE(rpc::discover_supports_current("application/json", R"({"result":{"supportedVersions":null}})"));
  EXPECT_FALSE(rpc::discover_supports_current("application/json", "not json"));
}

TEST(McpProbe, SnippetsAreTrimmedAndCutAtACharacterBoundary) {
  EXPECT_EQ(mp::snippet("  short \n"), "short");
  // The limit is 200 bytes. From 300 characters 200 are kept and an ellipsis marks the cut.
  EXPECT_EQ(mp::snippet(std::string(300, 'x')), std::string(200, 'x') + "\u2026");
  // The two-byte character takes bytes 200 and 201. Cutting at 200 would leave half of it and
  // break the UTF-8, so the text ends after byte 199.
  EXPECT_EQ(mp::snippet(std::string(199, 'x') + "\xc3\xa9" + "tail"), std::string(199, 'x') + "\u2026")
      << "a character straddling byte 200 is left out whole";
  // A text of exactly the limit is whole and gets no ellipsis.
  EXPECT_EQ(mp::snippet(std::string(200, 'y')), std::string(200, 'y'));
}

// Absent values of the record itself are written as null, so a reader finds every key each time.
// An absent tool description is left out instead, as the tool "t" shows.
TEST(McpProbe, ResultJsonHasEveryKeyInOrder) {
  McpServerAuth none{"", "", McpAuthState::NoServers, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7};
  EXPECT_EQ(
      veltranquist_json::to_string(none),
      R"({"id":"","url":"","state":"no-servers","tools":[],"http_status":null,"latency_ms":null,"error":null,"session_id":null,"probed_at_unix":7})");
  McpServerAuth ok{"a", "u", McpAuthState::Authenticated, {{"t", std::nullopt}, {"d", "x"}}, 200, 3, std::nullopt,
                   "s", 9};
  EXPECT_EQ(
      veltranquist_json::to_string(ok),
      R"({"id":"a","url":"u","state":"authenticated","tools":[{"name":"t"},{"name":"d","description":"x"}],"http_status":200,"latency_ms":3,"error":null,"session_id":"s","probed_at_unix":9})");
}

// ---- Through the served proxy ----

class ProbeTest : public testing::Test {
 protected:
  // Starts a real proxy that shares the registry and token cache with the test. The registry slot
  // is handed over while still empty; servers added later through serve() are picked up by the
  // running proxy.
  void SetUp() override {
    // Port 0 lets the system choose a free port, so the real one is known only from `served`
    // afterwards.
    auto listener = vb::proxy::server::Listener::bind(*h.rt, 0);
    ASSERT_TRUE(listener);
    vb::proxy::ProxyServices services{vb::proxy::identity::InstallId("install-one"), registry, activity, h.client};
    // The proxy gets the same secret that endpoint() gives to the probes; with different ones
    // every probe would be turned away.
    vb::proxy::server::ServeInputs inputs{vb::ids::LoopbackSecret(secret),
                                          services,
                                          h.runtime_config,
                                          h.cache,
                                          std::make_shared<vb::proxy::session::SessionContext>(),
                                          nullptr,
                                          500ms};
    auto served_or = vb::proxy::server::start_with_listener(h.rt, std::move(*listener), std::move(inputs));
    ASSERT_TRUE(served_or);
    served = std::move(*served_or);
  }
  // Stops the proxy while the harness, the registry and the activity log it was given still exist.
  void TearDown() override { served.reset(); }

  // Adds or replaces one upstream by copying the current map and storing the copy. Anyone who
  // loaded the earlier map keeps an unchanged snapshot.
  void serve(std::string slug, std::string url) {
    auto map = std::make_shared<vb::mcp_registry::McpRegistry>(*registry->load());
    vb::mcp_registry::McpUpstream up;
    up.url = std::move(url);
    (*map)[std::move(slug)] = up;
    registry->store(map);
  }
  // Valid only after SetUp, since the port comes from the running proxy.
  vb::proxy::LoopbackEndpoint endpoint() const { return {served->port(), vb::ids::LoopbackSecret(secret)}; }
  std::vector<McpServerAuth> probe_all() { return h.run(mp::probe_all(endpoint(), *registry->load())); }
  // Dereferences the result unchecked, so the id must be in the registry; for an unknown one
  // probe_server returns no record.
  McpServerAuth probe(const std::string& id) { return *h.run(mp::probe_server(endpoint(), *registry->load(), id)); }

  // The order of these members matters: the folder must exist before the variables point to it,
  // and the variables must be set before the harness is built. Destruction runs the other way
  // round.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").string()};
  vb::loop_test::LoopHarness h;
  const std::string secret = "loopback-secret-for-tests-0123456789abcdef";
  vb::mcp_registry::Slot registry = vb::mcp_registry::empty_slot();
  std::shared_ptr<vb::activity::ActivityLog> activity = std::make_shared<vb::activity::ActivityLog>();
  std::unique_ptr<vb::proxy::ServedProxy> served;
};

// The second tool has no description, so each listing built from this also covers the absent
// value.
const std::string kTools = R"([{"name":"search","description":"finds"},{"name":"open"}])";

// With no servers the probe still returns one record instead of an empty list. It has a state, a
// time and a tone, but no id or URL as no server stands behind it.
TEST_F(ProbeTest, AnEmptyRegistryGivesExactlyOneNoServersRecord) {
  auto results = probe_all();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].state, McpAuthState::NoServers);
  EXPECT_EQ(results[0].id, "");
  EXPECT_EQ(results[0].url, "");
  EXPECT_EQ(vb::verdict::tone_of(results[0].state), vb::verdict::Tone::Warn);
  EXPECT_GT(results[0].probed_at_unix, 0u);
}

// Discovery names the current version, so the probe lists the tools straight away: two requests,
// no handshake and no session.
TEST_F(ProbeTest, TheStatelessPathWhenTheServerSupportsTheCurrentVersion) {
  McpServer server;
  Answer discover;
  discover.result = R"({"supportedVersions":["2026-07-28","2025-11-25"]})";
  server.on("server/discover", discover);
  auto tools = Answer::tools(kTools);
  // Sends the listing as an event stream, so that format is also covered on its way through the
  // proxy.
  tools.event_stream = true;
  server.on("tools/list", tools);
  serve("docs", server.url());

  auto r = probe("docs");
  EXPECT_EQ(r.state, McpAuthState::Authenticated) << r.error.value_or("");
  EXPECT_EQ(r.tools, (std::vector<McpTool>{{"search", "finds"}, {"open", std::nullopt}}));
  EXPECT_EQ(r.http_status, 200);
  EXPECT_TRUE(r.latency_ms);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.session_id);
  // The record shows the proxy's address, not the upstream's, because that is where the probe sent
  // its requests.
  EXPECT_EQ(r.url, "http://127.0.0.1:" + std::to_string(served->port()) + "/mcp/docs");
  EXPECT_THAT(server.methods(), ElementsAre("server/discover", "tools/list"));
  // Call 0 is the discovery, so the listing is call 1.
  const auto list = server.calls()[1].request;
  EXPECT_EQ(list.header("mcp-method"), "tools/list");
  EXPECT_EQ(list.header("mcp-protocol-version"), "2026-07-28");
  EXPECT_FALSE(list.header("mcp-session-id"));
}

// A refused discovery with status 405 doesn't end the probe; it goes on with the older handshake,
// in which the session id from the initialise answer must accompany all later requests.
TEST_F(ProbeTest, TheInitialiseHandshakeCarriesTheSessionAndReportsTheInitialiseStatus) {
  McpServer server;
  server.on("server/discover", Answer::http(405, "method not allowed"));
  Answer init;
  init.result = R"({"protocolVersion":"2025-11-25"})";
  init.headers = {{"mcp-session-id", "sess-1"}};
  server.on("initialize", init);
  auto tools = Answer::tools(kTools);
  // Gives the listing a status of its own. With 405, 200 and 203 in play, the 200 in the result
  // can only come from the initialise request.
  tools.status = 203;
  server.on("tools/list", tools);
  serve("docs", server.url());

  auto r = probe("docs");
  EXPECT_EQ(r.state, McpAuthState::Authenticated) << r.error.value_or("");
  EXPECT_EQ(r.http_status, 200) << "the status of the first answered request of the handshake";
  EXPECT_EQ(r.session_id, "sess-1");
  EXPECT_THAT(server.methods(),
              ElementsAre("server/discover", "initialize", "notifications/initialized", "tools/list"));
  const auto calls = server.calls();
  // The calls are, by index, discovery, initialise, the notification and the listing.
  EXPECT_FALSE(calls[1].request.header("mcp-method")) << "no stateless headers after the discovery";
  EXPECT_EQ(calls[2].request.header("mcp-session-id"), "sess-1");
  EXPECT_EQ(calls[3].request.header("mcp-session-id"), "sess-1");
  EXPECT_EQ(calls[3].request.body, rpc::tools_list_session_body());

  // A session header of blanks is no session.
  init.headers = {{"mcp-session-id", "   "}};
  server.on("initialize", init);
  // The second probe adds its calls to the same server's record, so its listing is read from the
  // end and not by a fixed index.
  auto blank = probe("docs");
  EXPECT_EQ(blank.state, McpAuthState::Authenticated);
  EXPECT_FALSE(blank.session_id);
  EXPECT_FALSE(server.calls().back().request.header("mcp-session-id"));
}

// Shows which answers end the probe. Statuses 404, 401, 403 and 500 at discovery are final, while
// 400 and 402 lead on to the handshake, where a second refusal supplies the error. The expected
// method list proves where each probe stopped.
TEST_F(ProbeTest, RefusalsAndBrokenListings) {
  struct Case {
    const char* name;
    Answer discover;
    // Left empty when the probe must not get this far.
    std::optional<Answer> initialize;
    std::optional<Answer> list;
    McpAuthState state;
    std::optional<std::uint16_t> status;
    // The answer's body trimmed and shortened as by snippet(): " no such server \n" becomes "no
    // such server", and 300 letters become 200 with an ellipsis. The JSON-RPC case has the
    // listing's own error text instead, with status 200, since HTTP itself succeeded.
    std::string error;
    std::vector<std::string> methods;
  } cases[] = {
      {"404 at discovery",
       Answer::http(404, " no such server \n"),
       std::nullopt,
       std::nullopt,
       McpAuthState::NotRegistered,
       404,
       "no such server",
       {"server/discover"}},
      {"401 at discovery",
       Answer::http(401, "sign in"),
       std::nullopt,
       std::nullopt,
       McpAuthState::GatewayUnauthorized,
       401,
       "sign in",
       {"server/discover"}},
      {"403 refusal cut",
       Answer::http(403, std::string(300, 'r')),
       std::nullopt,
       std::nullopt,
       McpAuthState::LoopbackMismatch,
       403,
       std::string(200, 'r') + "\u2026",
       {"server/discover"}},
      {"500 at discovery",
       Answer::http(500, "boom"),
       std::nullopt,
       std::nullopt,
       McpAuthState::UpstreamError,
       500,
       "boom",
       {"server/discover"}},
      {"402 at discovery, then at initialise",
       Answer::http(402, "pay"),
       Answer::http(402, "pay more"),
       std::nullopt,
       McpAuthState::UpstreamError,
       402,
       "pay more",
       {"server/discover", "initialize"}},
      {"JSON-RPC error of the listing",
       Answer::http(400, "no discover"),
       Answer{},
       Answer::rpc_error(-32601, "Method not found"),
       McpAuthState::ProtocolError,
       200,
       "MCP tools/list returned JSON-RPC error -32601: Method not found",
       {"server/discover", "initialize", "notifications/initialized", "tools/list"}},
  };
  for (const auto& c : cases) {
    McpServer server;
    server.on("server/discover", c.discover);
    if (c.initialize) server.on("initialize", *c.initialize);
    if (c.list) server.on("tools/list", *c.list);
    // The slug is the same for each case, so this points it at the new server.
    serve("s", server.url());
    auto r = probe("s");
    EXPECT_EQ(r.state, c.state) << c.name << ": " << r.error.value_or("");
    EXPECT_EQ(r.http_status, c.status) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_TRUE(r.tools.empty()) << c.name;
    EXPECT_EQ(server.methods(), c.methods) << c.name;
  }
}

TEST_F(ProbeTest, EveryServerAtOnceInKeyOrderAndTheProbesThatNeverReachAServer) {
  McpServer server;
  server.on("tools/list", Answer::tools("[]"));
  // Added out of order on purpose, so the sorted ids below can't come from the order of insertion.
  for (auto key : {"b", "a", "c"}) serve(key, server.url());
  auto results = probe_all();
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.id);
  EXPECT_THAT(ids, ElementsAre("a", "b", "c"));
  for (const auto& r : results) EXPECT_EQ(r.state, McpAuthState::Authenticated) << r.id << ": " << r.error.value_or("");

  // A server the proxy does not know.
  auto client = mp::build_client(vb::runtime::executor(*h.rt));
  ASSERT_TRUE(client);
  // probe_one doesn't consult the registry, so the request does go out and the proxy itself
  // answers that it doesn't know the server. probe_server, used next, looks the id up first and
  // returns nothing.
  auto unknown = h.run(mp::probe_one(endpoint(), *client, "gone"));
  EXPECT_EQ(unknown.state, McpAuthState::NotRegistered);
  EXPECT_EQ(unknown.error, "unknown managed MCP server: gone");
  EXPECT_FALSE(h.run(mp::probe_server(endpoint(), *registry->load(), "gone"))) << "no key of the registry";

  // No proxy on the port.
  auto unreachable =
      h.run(mp::probe_one({vb::proxy_test::unused_port(), vb::ids::LoopbackSecret(secret)}, *client, "a"));
  // No answer means no HTTP status, yet the time the attempt took is still reported.
  EXPECT_EQ(unreachable.state, McpAuthState::ProxyUnreachable);
  EXPECT_FALSE(unreachable.http_status);
  EXPECT_TRUE(unreachable.latency_ms);

  // A loopback secret that cannot be read: nothing is sent.
  TempDir unreadable;
  ScopedEnv config{"XDG_CONFIG_HOME", unreadable.path().string()};
  // Creates a folder where the key file belongs, so that reading the secret fails whatever user
  // runs the test.
  std::filesystem::create_directories(unreadable / std::string(vb::brand::get().short_name) / "bridge-loopback.key");
  // The servers answered earlier probes in this test, so only a change in the count would show a
  // new request.
  const auto before = server.calls().size();
  // The endpoint carries no secret, which makes the probes depend on the unreadable file. They
  // still return records, each with a local error.
  auto results_without = h.run(mp::probe_all({served->port(), std::nullopt}, *registry->load()));
  for (const auto& r : results_without) {
    EXPECT_EQ(r.state, McpAuthState::LocalError);
    EXPECT_THAT(r.error.value_or(""), StartsWith("loopback secret unavailable: "));
  }
  EXPECT_EQ(server.calls().size(), before);
}

// ---- The Claude Desktop policy writer, with the real probe ----

// The writer's probe goes through the proxy to each managed server; the tools
// an authenticated server lists become its catalogue entry, and the policy
// expands a wildcard over them. A server that refuses is withheld.
TEST_F(ProbeTest, TheDesktopPolicyWriterNamesTheToolsItsProbeListed) {
  namespace msync = vb::install::mdm::sync;
  namespace tc = vb::install::mdm::tool_catalog;
  namespace plist = vb::config::store::plist;
  vb::home_test::TempHome desk(false);
  // Unset for the test, so a value in the developer's own environment can't influence the policy.
  ScopedEnv egress(vb::brand::get().env("EGRESS_ALLOWED_HOSTS"), std::nullopt);
  const auto root = desk.dir.path() / "sys";
  // The policy lands under a temporary system root, and this is the file that installed() reads
  // back.
  const auto machine = root / "Library/Managed Preferences/com.anthropic.claudefordesktop.plist";
  // Takes the place of real elevation and counts the requests, so no administrator prompt appears.
  vb::install::elevation::FakeElevation elevation;
  std::filesystem::create_directories(desk.metadata_dir());
  vb::fsutil_test::spit(desk.metadata_dir() / "mcp-servers.json", "{}");  // the sync run wrote the managed servers
  auto bridge = vb::BridgeContext::start(vb::ProxyMode::Attach).value();

  McpServer docs, locked;
  docs.on("tools/list", Answer::tools(kTools));
  // Refuses at discovery, so this server never gets to list its tools.
  locked.on("server/discover", Answer::http(401, "sign in"));
  serve("docs", docs.url());
  serve("locked", locked.url());
  // A copy of the registry in which each server allows the wildcard. The proxy goes on serving the
  // original map; only the policy writer sees these rules.
  auto managed = std::make_shared<vb::mcp_registry::McpRegistry>(*registry->load());
  for (auto& [id, upstream] : *managed) upstream.tool_policy = {{"*", vb::mcp_registry::ToolPolicy::allow}};

  auto sources = msync::WriterSources::for_bridge();
  // Replaced by a step that succeeds at once, so the run doesn't depend on a profile refresh.
  sources.refresh_profile =
      [](const vb::host_sync::ApplyContext&) -> vb::host_sync::Task<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>{};
  };
  // The policy is kept as on a Mac, where it is written even before one is installed.
  sources.platform = {vb::SystemRoot{root}, [] { return std::optional<std::string>("alice"); },
                      vb::install::schedule::Os::MacOs};
  // These stay outside the lambda so that they outlive each context built from them and are the
  // same for both runs.
  const vb::host_sync::SignedManifest manifest;
  const std::map<std::string, std::vector<std::string>> plugin_servers;
  const auto plugins = desk.dir.path() / "plugins";
  const auto loopback = endpoint();
  // One run of the writer from probe to policy. Calling it again with the same inputs means that
  // any difference comes from what the servers answer.
  auto apply = [&] {
    const vb::host_sync::ApplyContext ctx{*bridge, manifest, plugins, plugin_servers, loopback, managed};
    return vb::runtime::block_on(bridge->runtime(), msync::refresh_tool_catalog(ctx, sources));
  };
  // The managed servers of the installed policy: id -> tool -> Desktop word.
  auto installed = [&] {
    // Returned empty when the file doesn't parse or has no managed servers, so an empty map means
    // "no servers in the policy" without saying which of the two applied.
    std::map<std::string, std::map<std::string, std::string>> out;
    auto doc = plist::parse(vb::fsutil_test::slurp(machine));
    if (!doc) return out;
    const auto& top = *doc->get<plist::Dict>();
    const auto it = top.find("managedMcpServers");
    if (it == top.end()) return out;
    for (const auto& entry : *it->second.get<plist::Array>()) {
      const auto& server = *entry.get<plist::Dict>();
      // Indexing creates the entry even for a server without a tool policy, so such a server
      // appears with no tools instead of vanishing from the comparison.
      auto& tools = out[*server.at("name").get<std::string>()];
      if (const auto policy = server.find("toolPolicy"); policy != server.end())
        for (const auto& [tool, word] : *policy->second.get<plist::Dict>()) tools[tool] = *word.get<std::string>();
    }
    return out;
  };

  auto first = apply();
  ASSERT_THAT(first, vb::testing::IsOk());
  // The server lists "search" first; the catalogue holds the names sorted.
  EXPECT_EQ(*tc::read(), (tc::Catalog{{"docs", {"open", "search"}}}));
  using Installed = std::map<std::string, std::map<std::string, std::string>>;
  // The wildcard has become one "allow" for each listed tool. The refusing server is missing
  // altogether, not present with an empty policy.
  EXPECT_EQ(installed(), (Installed{{"docs", {{"open", "allow"}, {"search", "allow"}}}}));
  EXPECT_THAT(locked.methods(), ElementsAre("server/discover")) << "probed through the proxy";

  // The server now refuses: its entry leaves the catalogue, and with no
  // wildcard server left to name the policy carries no managed servers.
  docs.on("server/discover", Answer::http(403, "no"));
  ASSERT_THAT(apply(), vb::testing::IsOk());
  EXPECT_EQ(*tc::read(), tc::Catalog{});
  EXPECT_EQ(installed(), Installed{});
  // One elevation request for each of the two runs: removing the servers needs a write just as
  // adding them did.
  EXPECT_EQ(elevation.requests().size(), 2u);
}

// ---- The desktop's panel ----

McpServerAuth result(std::string id, McpAuthState state, std::uint64_t at = 1) {
  // Only id, state and time vary. The time is what tells a kept row from a fresh one with the same
  // state.
  return McpServerAuth{std::move(id), "u", state, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, at};
}

// A timeout or an unreachable proxy says nothing about the server, so it must not wipe out a known
// state, whereas a definite refusal does replace it. Stored rows carry time 1 and fresh ones 2 or
// 3.
TEST(DesktopMcpAuth, AConclusiveResultSurvivesAnInconclusiveProbeOnly) {
  using S = McpAuthState;
  const std::vector<McpServerAuth> stored{result("a", S::Authenticated, 1), result("b", S::Authenticated, 1),
                                          result("gone", S::Authenticated, 1)};
  // The fresh results decide which rows exist and in what order: "a" keeps its stored row, "b"
  // takes the refusal, "gone" drops out, and "new" has nothing stored, so even its inconclusive
  // row is taken.
  auto folded = dp::fold_results(stored, {result("a", S::ProbeTimeout, 2), result("b", S::GatewayUnauthorized, 2),
                                          result("new", S::ProxyUnreachable, 2)});
  ASSERT_EQ(folded.size(), 3u) << "servers no longer listed disappear";
  EXPECT_EQ(folded[0], stored[0]) << "kept whole, with its earlier time";
  EXPECT_EQ(folded[1].state, S::GatewayUnauthorized);
  EXPECT_EQ(folded[2].state, S::ProxyUnreachable) << "nothing conclusive to keep";

  // Folding a single result leaves the other rows alone, so "gone" stays here, unlike in a full
  // probe.
  auto one = dp::fold_one(stored, result("a", S::LocalError, 3));
  EXPECT_EQ(one, stored);
  one = dp::fold_one(stored, result("b", S::NotRegistered, 3));
  EXPECT_EQ(one[1].state, S::NotRegistered);
  // An id that isn't stored is appended even when its state is inconclusive, which makes three
  // rows into four.
  one = dp::fold_one(stored, result("z", S::Unknown, 3));
  EXPECT_EQ(one.size(), 4u);
}

TEST(DesktopMcpAuth, ToneAndTheServersThatCannotAuthenticate) {
  using S = McpAuthState;
  using vb::verdict::Tone;
  const std::vector<McpServerAuth> rows{result("x", S::GatewayUnauthorized), result("y", S::Authenticated),
                                        result("z", S::NotRegistered)};
  // Only the two definite refusals are named, in row order.
  EXPECT_THAT(dp::cannot_authenticate(rows), ElementsAre("x", "z"));
  // A single refusal is enough for an error, even next to an authenticated server.
  EXPECT_EQ(dp::panel_tone(rows, false), Tone::Err);
  EXPECT_EQ(dp::panel_tone({result("", S::NoServers)}, false), Tone::Warn);
  // One timeout is enough to keep the panel from showing success, yet it doesn't make it an error.
  EXPECT_EQ(dp::panel_tone({result("y", S::Authenticated), result("t", S::ProbeTimeout)}, false), Tone::Unknown);
  // With no rows the flag decides: a probe under way shows as probing, otherwise the empty panel
  // is a warning.
  EXPECT_EQ(dp::panel_tone({}, true), Tone::Probing);
  EXPECT_EQ(dp::panel_tone({}, false), Tone::Warn);
  EXPECT_TRUE(dp::cannot_authenticate({result("y", S::Authenticated)}).empty());
}

// Runs the task with and without a server id and waits for the event it posts. The registry is
// empty, so the port and missing secret of the endpoint play no part in the outcome.
TEST(DesktopMcpAuth, TheProbeTaskPostsItsOutcome) {
  using Finished = vb::gui::UiEvent::McpAuthProbeFinished;
  vb::loop_test::LoopHarness h;
  auto registry = std::make_shared<const vb::mcp_registry::McpRegistry>();
  struct Case {
    std::optional<std::string> server;
    // A missing id asks for all servers and must come back as All; a given one must come back as
    // One.
    std::size_t outcome;  // index of All, One
  } cases[] = {{std::nullopt, 0}, {"left", 1}};
  for (const auto& c : cases) {
    // A new promise for each case, because a promise can be fulfilled only once. The callback
    // refers to it, so it has to live until the event has arrived.
    std::promise<vb::gui::UiEvent> done;
    dp::spawn_probe(*h.owner,
                    {dp::ReplyTarget{3, 7}, c.server, {1, std::nullopt}, registry, [&done](vb::gui::UiEvent e) {
                       done.set_value(std::move(e));
                     }});
    auto f = done.get_future();
    // The time limit turns a task that never posts into a failed test instead of one that hangs.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto event = f.get();
    const auto* finished = event.as<Finished>();
    ASSERT_NE(finished, nullptr);
    // The reply target comes back as it was given, so the answer can be matched to its request.
    EXPECT_EQ(finished->reply_to, (dp::ReplyTarget{3, 7}));
    ASSERT_EQ(finished->results.index(), c.outcome);
    if (c.outcome == 0) {
      EXPECT_EQ(std::get<Finished::All>(finished->results).results[0].state, McpAuthState::NoServers);
    }
    // A server that is not a managed one comes back as no record.
    if (c.outcome == 1) {
      EXPECT_FALSE(std::get<Finished::One>(finished->results).result.has_value());
    }
  }
}

}  // namespace
