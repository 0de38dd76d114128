// The served proxy end to end, on the product's own ports inside a private
// network namespace: port choice, health and identity, refusals, the
// sign-in latch against the local test gateway, and the drain.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/proxy/forward.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>
#include <veltranquist_bridge/proxy/scoped_token.hpp>
#include <veltranquist_bridge/proxy/server.hpp>
#include <veltranquist_bridge/proxy/token_cache.hpp>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_bridge/proxy_probe/http.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>

#include <vq_test_gateway/gateway.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fsutil_test_support.hpp"
#include "proxy_test_support.hpp"

namespace {

namespace vp = veltranquist_bridge::proxy;
namespace rt = veltranquist_bridge::runtime;
using veltranquist_bridge::fsutil_test::ScopedEnv;
using veltranquist_bridge::fsutil_test::spit;
using veltranquist_bridge::fsutil_test::TempDir;
using veltranquist_bridge::proxy_test::exchange;
using veltranquist_bridge::proxy_test::request;
using vq_test_gateway::Gateway;
using vq_test_gateway::Reply;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

class ServedProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    VQ_ENTER_PRIVATE_NETWORK();
    gateway = std::make_unique<Gateway>();
    env.emplace_back("HOME", home.path().string());
    env.emplace_back("XDG_CONFIG_HOME", (home / "config").string());
    env.emplace_back("XDG_CACHE_HOME", (home / "cache").string());
    env.emplace_back("XDG_STATE_HOME", (home / "state").string());
    env.emplace_back("XDG_DATA_HOME", (home / "data").string());
    std::filesystem::create_directories(home / "config/veltranquist");
    spit(home / "config/veltranquist/veltranquist-bridge.toml",
         "gateway_url = \"" + gateway->origin() + "\"\n[pat]\nfile = \"~/token.pat\"\n");
    spit(home / "token.pat", "vqb_pat_one\n");
    runtime = *rt::Runtime::build();
    http = std::make_shared<const veltranquist_bridge::gateway::http::Client>(
        veltranquist_bridge::gateway::build_http_client(rt::executor(*runtime)));
  }
  void TearDown() override {
    handles.clear();
    http.reset();
    if (runtime) runtime->shutdown();
  }

  vp::ProxyServices services(std::string install = "install-one") {
    return vp::ProxyServices{vp::identity::InstallId(std::move(install)), veltranquist_bridge::mcp_registry::empty_slot(),
                             activity, http};
  }
  std::shared_ptr<vp::ProxyHandle> serve(vp::ServeOptions options = {}, std::string install = "install-one") {
    options.probe = {200ms, 500ms, 500ms};
    auto h = vp::ProxyHandle::serve(runtime, services(std::move(install)), veltranquist_bridge::config::Config::load(), faults, options);
    handles.push_back(h);
    return h;
  }
  bool activity_has(std::string_view text) const {
    for (const auto& e : activity->snapshot_recent(1000))
      if (e.line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string config_file() const { return (home / "config/veltranquist/veltranquist-bridge.toml").string(); }

  TempDir home;
  std::deque<ScopedEnv> env;
  std::unique_ptr<Gateway> gateway;
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<const veltranquist_bridge::gateway::http::Client> http;
  std::shared_ptr<veltranquist_bridge::activity::ActivityLog> activity = std::make_shared<veltranquist_bridge::activity::ActivityLog>();
  std::vector<veltranquist_bridge::obs::StartupFault> faults;
  std::vector<std::shared_ptr<vp::ProxyHandle>> handles;
};

TEST_F(ServedProxyTest, ServesOnTheFirstPortAndPublishesItsRecord) {
  veltranquist_bridge::obs::capture::Capture logs;
  auto h = serve();
  ASSERT_EQ(vp::role::name(h->role()), "Serving") << h->debug();
  EXPECT_EQ(h->loopback().port, 48217);
  EXPECT_TRUE(h->loopback().secret_copy);
  EXPECT_TRUE(h->session_id());
  EXPECT_FALSE(h->sign_in_required());
  EXPECT_EQ(logs.with_message("proxy: listening on localhost:48217").size(), 1u);
  auto record = vp::portfile::read(vp::identity::InstallId("install-one"));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->port, 48217);
  EXPECT_TRUE(faults.empty()) << faults[0].message();

  // A second start of the same install finds it and binds nothing.
  auto again = serve();
  ASSERT_EQ(vp::role::name(again->role()), "AlreadyRunning");
  const auto& running = std::get<vp::role::AlreadyRunning>(again->role());
  EXPECT_EQ(running.port, 48217);
  EXPECT_EQ(running.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(again->loopback().secret_copy);
  EXPECT_FALSE(again->token_cache());

  // An attached process uses the recorded port.
  std::vector<veltranquist_bridge::obs::StartupFault> attach_faults;
  auto attached = vp::ProxyHandle::attach(services(), veltranquist_bridge::config::Config::load(), attach_faults, {200ms, 500ms, 500ms});
  EXPECT_EQ(vp::role::name(attached->role()), "Attached");
  EXPECT_EQ(attached->loopback().port, 48217);
  EXPECT_FALSE(attached->auth_state());
  EXPECT_FALSE(attached->sign_in_required());
}

TEST_F(ServedProxyTest, UnrelatedListenerPushesItToTheNextPortAndAllTenHeldIsABindFailure) {
  std::vector<std::unique_ptr<Gateway>> holders;
  auto hold = [&](std::uint16_t port) {
    Gateway::Options o;
    o.port = port;
    holders.push_back(std::make_unique<Gateway>(o));
  };
  hold(48217);
  {
    veltranquist_bridge::obs::capture::Capture logs;
    auto h = serve();
    ASSERT_EQ(vp::role::name(h->role()), "Serving");
    EXPECT_EQ(h->loopback().port, 48218);
    EXPECT_EQ(logs.with_message("proxy: port 48217 is held by an unidentified listener; trying the next port").size(), 1u);
    EXPECT_EQ(logs.with_message("proxy: port 48217 was taken by another listener; listening on 48218 instead.\n"
                                "       Client configs written for port 48217 will be rejected with 403 — run "
                                "`veltranquist-bridge install --apply` to repoint them, then restart the client.")
                  .size(),
              1u);
    handles.clear();
  }
  std::filesystem::remove(*vp::portfile::portfile_path());
  for (std::uint16_t p = 48218; p <= 48226; ++p) hold(p);
  auto h = serve();
  ASSERT_EQ(vp::role::name(h->role()), "Failed");
  EXPECT_EQ(std::get<vp::role::Failed>(h->role()).failure.message(),
            "no candidate port could be bound (tried [48217, 48218, 48219, 48220, 48221, 48222, 48223, 48224, 48225, "
            "48226]): no candidate port could be bound");
  EXPECT_FALSE(h->loopback().secret_copy);
}

TEST_F(ServedProxyTest, AnotherInstallOnAPortIsAFaultAndTheNextPortIsUsed) {
  auto theirs = serve({}, "install-two");
  ASSERT_EQ(theirs->loopback().port, 48217);
  auto ours = serve({}, "install-one");
  ASSERT_EQ(vp::role::name(ours->role()), "Serving");
  EXPECT_EQ(ours->loopback().port, 48218);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].component, "proxy port");
  EXPECT_THAT(faults[0].error, StartsWith("127.0.0.1:48217 is served by another "));
}

TEST_F(ServedProxyTest, ConfigurationThatCannotBeReadRefusesToServe) {
  spit(config_file(), "gateway_url = [\n");
  auto h = serve();
  ASSERT_EQ(vp::role::name(h->role()), "Failed");
  EXPECT_THAT(std::get<vp::role::Failed>(h->role()).failure.message(),
              StartsWith("config unreadable; refusing to serve against defaults: "));
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].component, "config");
  EXPECT_EQ(exchange(48217, request("GET", "/healthz")).status, 0u) << "nothing listens";
}

TEST_F(ServedProxyTest, HealthAndIdentityNeedNoCredential) {
  auto h = serve();
  auto health = exchange(48217, request("GET", "/healthz"));
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(health.header("content-type"), "text/plain");
  EXPECT_EQ(health.header("connection"), "close");
  auto head = exchange(48217, request("HEAD", "/healthz"));
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");

  auto who = exchange(48217, request("GET", "/__bridge/whoami?x=1"));
  ASSERT_EQ(who.status, 200u);
  EXPECT_EQ(who.header("content-type"), "application/json");
  auto doc = boost::json::parse(who.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "product", "install_id", "config_dir", "port", "pid", "version",
                                            "started_at_unix"}));
  EXPECT_EQ(doc["product"], "veltranquist-bridge");
  EXPECT_EQ(doc["port"], 48217);

  for (auto [method, path] : {std::pair{"POST", "/healthz"}, std::pair{"HEAD", "/__bridge/whoami"}}) {
    auto refused = exchange(48217, request(method, path));
    EXPECT_EQ(refused.status, 403u) << method << " " << path;
    EXPECT_EQ(refused.header("x-veltranquist-bridge-reason"), "no-credential");
  }
}

TEST_F(ServedProxyTest, CredentialRefusalsTable) {
  auto h = serve();
  const std::string secret = h->loopback().secret_copy->expose();
  const std::string host_token = vp::scoped_token::host_token(*h->loopback().secret_copy, veltranquist_models::HostKind::Codex);
  const std::string hook_token =
      vp::scoped_token::hook_token(*h->loopback().secret_copy, *veltranquist_identifiers::PluginId::try_new("acme"));
  struct Case {
    const char* name;
    std::string target;
    std::string auth;  // the Authorization value, empty for none
    unsigned status;
    std::optional<std::string> reason;
    std::string body_start;
  } cases[] = {
      {"no credential", "/v1/messages", "", 403, "no-credential", "forbidden: no loopback credential presented\n\nThis is the "},
      {"random token", "/v1/messages", "Bearer nope", 403, "secret-mismatch", "forbidden: bad loopback secret\n"},
      {"host token on the bridge routes", "/v1/bridge/manifest", "Bearer " + host_token, 401, "scope-mismatch",
       "unauthorized: credential out of scope\n\nThis route accepts the loopback secret.\n"},
      {"secret on a hook route", "/api/public/hooks/track?plugin_id=acme", "Bearer " + secret, 401, "scope-mismatch",
       "unauthorized: credential out of scope\n\nThis route accepts only the hook token issued for plugin acme; "},
      {"hook route naming no plugin", "/api/public/hooks/track", "Bearer " + hook_token, 401, "scope-mismatch",
       "unauthorized: credential out of scope\n\nThis route accepts the hook token of the plugin named by plugin_id, and this request names none."},
      // Accepted credentials reach the forward, which fails on the gateway's refusal here.
      {"secret, lower-case scheme and blanks", "/v1/messages", "bearer  " + secret + "  ", 503, std::nullopt, "authentication unavailable: "},
      {"host token on a model route", "/v1/chat/completions", "Bearer " + host_token, 503, std::nullopt, "authentication unavailable: "},
      {"hook token of its plugin", "/api/public/hooks/track?plugin_id=&plugin_id=acme", "Bearer " + hook_token, 503, std::nullopt,
       "authentication unavailable: "},
  };
  gateway->on("POST", "/v1/auth/bridge/pat", Reply::text(503, "busy"));
  for (const auto& c : cases) {
    auto a = exchange(48217, request("POST", c.target, c.auth.empty() ? "" : "Authorization: " + c.auth + "\r\n"));
    EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.body;
    EXPECT_EQ(a.header("x-veltranquist-bridge-reason"), c.reason) << c.name;
    EXPECT_THAT(a.body, StartsWith(c.body_start)) << c.name;
    EXPECT_EQ(a.body.find(secret), std::string::npos) << c.name << " shows the secret";
  }
  EXPECT_TRUE(activity_has("(stale secret; presented_fp="));
  EXPECT_TRUE(activity_has("→ 401 (credential out of scope for this route; presented_fp="));
}

TEST_F(ServedProxyTest, NonLoopbackHostIsRefusedBeforeTheCredential) {
  auto h = serve();
  const std::string secret = h->loopback().secret_copy->expose();
  auto a = exchange(48217, request("GET", "/v1/messages", "Authorization: Bearer " + secret + "\r\n", "gateway.example.com:48217"));
  EXPECT_EQ(a.status, 403u);
  EXPECT_EQ(a.body, "forbidden: non-loopback host\n");
  EXPECT_FALSE(a.header("x-veltranquist-bridge-reason"));
  EXPECT_TRUE(activity_has("proxy: GET /v1/messages → 403 (non-loopback host: gateway.example.com:48217) ["));
  EXPECT_EQ(exchange(48217, "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n").status, 200u) << "no Host passes";
  EXPECT_EQ(exchange(48217, request("GET", "/healthz", "", "LOCALHOST:48217")).status, 200u);
}

TEST_F(ServedProxyTest, TerminalRefusalLatchesUntilTheCredentialChanges) {
  auto h = serve();
  const std::string auth = "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n";
  gateway->on("POST", "/v1/auth/bridge/pat", Reply::text(401, R"({"code":"invalid_token","message":"PAT revoked"})", "application/json"));
  auto first = exchange(48217, request("POST", "/v1/messages", auth));
  EXPECT_EQ(first.status, 503u);
  EXPECT_TRUE(h->sign_in_required());
  auto latched = exchange(48217, request("POST", "/v1/messages", auth));
  EXPECT_EQ(latched.status, 503u);
  EXPECT_EQ(latched.body, "authentication unavailable: no JWT available — sign in via Veltranquist Bridge GUI\n");
  const auto exchanges = gateway->requests().size();

  auto mcp = exchange(48217, request("POST", "/mcp/github", auth));
  EXPECT_EQ(mcp.status, 401u);
  EXPECT_EQ(mcp.header("www-authenticate"), "Bearer resource_metadata=\"" + gateway->origin() +
                                                "/.well-known/oauth-protected-resource/api/v1/mcp/github/mcp\"");
  EXPECT_EQ(mcp.body, latched.body);
  EXPECT_EQ(gateway->requests().size(), exchanges) << "no sign-in attempts while latched";

  // A new token on disk releases the latch; the gateway now accepts it.
  gateway->on("POST", "/v1/auth/bridge/pat",
              Reply::text(200, R"({"token":"jwt-two","ttl":3600,"headers":{}})", "application/json"));
  spit(home / "token.pat", "vqb_pat_two\n");
  gateway->on("POST", "/v1/messages", Reply::text(200, "{}", "application/json"));
  auto after = exchange(48217, request("POST", "/v1/messages", auth));
  EXPECT_EQ(after.status, 200u) << after.body;
  EXPECT_EQ(gateway->requests().back().header("authorization"), "Bearer jwt-two");
  EXPECT_FALSE(h->sign_in_required());
  EXPECT_EQ(h->served()->stats()->forwarded_total.load(), 4u);
  EXPECT_EQ(h->served()->stats()->last_status.load(), 200u);
}

// A response body that never ends.
class Endless final : public vp::message::BodySource {
 public:
  vp::message::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (first_) {
      first_ = false;
      co_return std::string("data: start\n\n");
    }
    co_await rt::sleep_for(1h);
    co_return std::nullopt;
  }

 private:
  bool first_ = true;
};

class StreamingForwarder final : public vp::forward::Forwarder {
 public:
  vp::message::Task<std::expected<vp::message::Response, vp::forward::ForwardError>> forward(
      vp::message::RequestHead&, vp::message::RequestBody&, const vp::PresentedCredential&, const vp::ProxyContext&,
      vp::message::RequestInfo&) const override {
    vp::message::Response r;
    r.headers.set("content-type", "text/event-stream");
    r.stream = std::make_unique<Endless>();
    co_return r;
  }
};

TEST_F(ServedProxyTest, DrainEndsAtTheDeadlineWhileAResponseStreams) {
  vp::ServeOptions o;
  o.connection_grace = 300ms;
  o.forwarder = std::make_shared<StreamingForwarder>();
  auto h = serve(o);
  namespace ph = veltranquist_bridge::proxy_probe::http;
  auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->set_read_timeout(5s));
  ASSERT_TRUE(conn->write_all(request("GET", "/v1/messages", "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n")));
  std::string got;
  char buf[1024];
  while (got.find("data: start") == std::string::npos) {
    auto n = conn->read_some(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h->served()->drain(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(activity_has("proxy drain: connections were still open at the deadline"));
  EXPECT_FALSE(h->served()->drain(5s)) << "after the loop ended it answers at once";
  EXPECT_EQ(exchange(48217, request("GET", "/healthz")).status, 0u) << "the listener is closed";
}

TEST_F(ServedProxyTest, DrainWithNothingOpenSucceedsAndAResetClientIsNoConnectionError) {
  auto h = serve();
  veltranquist_bridge::obs::capture::Capture logs;
  {
    namespace ph = veltranquist_bridge::proxy_probe::http;
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write_all("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"));
  }  // closed mid-request
  EXPECT_EQ(exchange(48217, request("GET", "/healthz")).status, 200u);
  EXPECT_TRUE(h->served()->drain(5s));
  EXPECT_TRUE(logs.with_message("proxy connection error").empty());
}

// What the proxy sends back until it closes the connection (or the read times out).
std::string read_until_closed(veltranquist_bridge::proxy_probe::http::Connection& conn) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = conn.read_some(buf, sizeof buf);
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

TEST_F(ServedProxyTest, AHeadInPiecesIsAnsweredAndOnePastTheLimitClosesTheConnection) {
  auto h = serve();
  namespace ph = veltranquist_bridge::proxy_probe::http;
  {
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->set_read_timeout(5s));
    // Each piece reaches the proxy on its own: the head is read across several reads.
    for (std::string_view piece : {"GET /hea", "lthz HTTP/1.1\r\nHo", "st: 127.0.0.1\r\n", "Connection: close\r\n", "\r\n"}) {
      ASSERT_TRUE(conn->write_all(piece));
      std::this_thread::sleep_for(20ms);
    }
    const std::string answer = read_until_closed(*conn);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, testing::EndsWith("ok\n"));
  }
  {
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->set_read_timeout(5s));
    ASSERT_TRUE(conn->write_all("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(70 * 1024, 'a')));
    EXPECT_EQ(read_until_closed(*conn), "");
  }
  // The proxy goes on serving.
  EXPECT_EQ(exchange(48217, request("GET", "/healthz")).status, 200u);
}

// Records on which thread each connection (by its peer address) was served.
class ThreadRecorder final : public vp::forward::Forwarder {
 public:
  vp::message::Task<std::expected<vp::message::Response, vp::forward::ForwardError>> forward(
      vp::message::RequestHead&, vp::message::RequestBody&, const vp::PresentedCredential&, const vp::ProxyContext&,
      vp::message::RequestInfo& info) const override {
    {
      std::lock_guard lk(mu);
      seen[info.peer].insert(std::this_thread::get_id());
    }
    vp::message::Response r;  // kept alive, unlike an owned response
    r.headers.set("content-type", "text/plain");
    r.body = "ok\n";
    co_return r;
  }
  mutable std::mutex mu;
  mutable std::map<std::string, std::set<std::thread::id>> seen;
};

TEST_F(ServedProxyTest, ConnectionsAreSpreadOverTheServingThreadsAndEachStaysOnOne) {
  auto recorder = std::make_shared<ThreadRecorder>();
  vp::ServeOptions o;
  o.forwarder = recorder;
  auto h = serve(o);
  const std::size_t lanes = runtime->serving_context_count();
  const std::string auth = "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n";
  namespace ph = veltranquist_bridge::proxy_probe::http;
  std::vector<ph::Connection> conns;
  for (std::size_t i = 0; i < 2 * lanes; ++i) {
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->set_read_timeout(5s));
    conns.push_back(std::move(*conn));
  }
  // Three requests on each kept-alive connection, one after the other.
  const std::string get = "GET /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
  for (int round = 0; round < 3; ++round) {
    for (auto& conn : conns) {
      ASSERT_TRUE(conn.write_all(get));
      std::string got;
      char buf[1024];
      while (got.find("ok\n") == std::string::npos) {
        auto n = conn.read_some(buf, sizeof buf);
        ASSERT_TRUE(n && *n > 0) << (n ? std::string("closed") : n.error().message()) << " in round " << round;
        got.append(buf, *n);
      }
      EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    }
  }
  std::lock_guard lk(recorder->mu);
  ASSERT_EQ(recorder->seen.size(), conns.size());
  std::set<std::thread::id> threads;
  for (const auto& [peer, on] : recorder->seen) {
    EXPECT_EQ(on.size(), 1u) << peer << " changed threads";
    threads.insert(on.begin(), on.end());
  }
  EXPECT_EQ(threads.size(), lanes);
}

TEST(CandidatePorts, PreferredFirstThenTheRangeOnce) {
  EXPECT_EQ(vp::candidate_ports_from(48220), (std::vector<std::uint16_t>{48220, 48217, 48218, 48219, 48221, 48222, 48223, 48224, 48225, 48226}));
  EXPECT_EQ(vp::candidate_ports_from(std::nullopt).size(), 10u);
  EXPECT_EQ(vp::candidate_ports_from(std::nullopt).front(), 48217);
}

}  // namespace
