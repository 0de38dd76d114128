// The served proxy end to end, on the product's own ports inside a private
// network namespace: port choice, health and identity, refusals, the
// sign-in latch against the local test gateway, and the drain.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/proxy/forward.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>
#include <veltranquist_bridge/proxy/proxy_context.hpp>
#include <veltranquist_bridge/proxy/scoped_token.hpp>
#include <veltranquist_bridge/proxy/server.hpp>
#include <veltranquist_bridge/proxy/token_cache.hpp>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/proxy_probe/http.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <vq_test_gateway/gateway.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fsutil_test_support.hpp"
#include "proxy_test_support.hpp"

namespace {

namespace vp = veltranquist_bridge::proxy;
namespace rt = veltranquist_bridge::runtime;
using testing::HasSubstr;
using testing::StartsWith;
using veltranquist_bridge::fsutil_test::ScopedEnv;
using veltranquist_bridge::fsutil_test::spit;
using veltranquist_bridge::fsutil_test::TempDir;
using veltranquist_bridge::proxy_test::exchange;
using veltranquist_bridge::proxy_test::request;
using vq_test_gateway::Gateway;
using vq_test_gateway::Reply;
using namespace std::chrono_literals;

// Gives each test a home directory, a local gateway, a runtime and an HTTP client of its own, so
// no port record, token or config file carries over. Tests start proxies through serve(), which
// keeps the handles until TearDown. The faults vector and the activity log are shared by all
// proxies a test starts, so counts taken from them cover every start so far.
class ServedProxyTest : public testing::Test {
 protected:
  // The order matters. The private network comes first because the gateway binds a port. The
  // gateway comes before the config file because its origin is written into it. The environment is
  // set before any Config::load() in a test, and the HTTP client is built last because it needs
  // the runtime's executor.
  void SetUp() override {
    VQ_ENTER_PRIVATE_NETWORK();
    gateway = std::make_unique<Gateway>();
    // HOME and the four XDG directories all lead into the temporary home, so config, cache, state
    // and data resolve below it. A deque does not move its elements when it grows at the end, so
    // each guard stays where it was constructed.
    env.emplace_back("HOME", home.path().string());
    env.emplace_back("XDG_CONFIG_HOME", (home / "config").string());
    env.emplace_back("XDG_CACHE_HOME", (home / "cache").string());
    env.emplace_back("XDG_STATE_HOME", (home / "state").string());
    env.emplace_back("XDG_DATA_HOME", (home / "data").string());
    std::filesystem::create_directories(home / "config/veltranquist");
    // The token file is named with a tilde, so it is found through the HOME set above. A test that
    // changes the credential overwrites token.pat and leaves this file alone.
    spit(home / "config/veltranquist/veltranquist-bridge.toml",
         "gateway_url = \"" + gateway->origin() + "\"\n[pat]\nfile = \"~/token.pat\"\n");
    spit(home / "token.pat", "vqb_pat_one\n");
    runtime = *rt::Runtime::build();
    http = std::make_shared<const veltranquist_bridge::gateway::http::Client>(
        veltranquist_bridge::gateway::build_http_client(rt::executor(*runtime)));
  }
  // Lets go of the handles first, then of the client built on the runtime's executor, and shuts
  // the runtime down last. The runtime is null when SetUp ended before building it, hence the
  // check.
  void TearDown() override {
    handles.clear();
    http.reset();
    if (runtime) runtime->shutdown();
  }

  // The install id is a parameter so that one test can act as two installs. Every set of services
  // gets the same activity log and HTTP client, so lines from all of a test's proxies end up in
  // one log.
  vp::ProxyServices services(std::string install = "install-one") {
    return vp::ProxyServices{vp::identity::InstallId(std::move(install)),
                             veltranquist_bridge::mcp_registry::empty_slot(), activity, http};
  }
  // Starts a proxy with the config as it is on disk at this moment, so a test may rewrite the file
  // just before the call. Faults are added to the fixture's vector.
  std::shared_ptr<vp::ProxyHandle> serve(vp::ServeOptions options = {}, std::string install = "install-one") {
    // Replaces whatever probe times the caller put into the options. The short times keep a start
    // quick when a candidate port is held by something that does not identify itself.
    options.probe = {200ms, 500ms, 500ms};
    auto h = vp::ProxyHandle::serve(runtime, services(std::move(install)), veltranquist_bridge::config::Config::load(),
                                    faults, options);
    // The fixture holds a reference as well, so dropping the returned pointer does not end the
    // proxy. A test that needs the port back must also clear this vector.
    handles.push_back(h);
    return h;
  }
  // Looks for a substring in up to 1000 recent lines. Callers pass only the stable part of a line,
  // stopping before variable text such as what follows the opening bracket.
  bool activity_has(std::string_view text) const {
    for (const auto& e : activity->snapshot_recent(1000))
      if (e.line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string config_file() const { return (home / "config/veltranquist/veltranquist-bridge.toml").string(); }

  // Declared first, so it is destroyed last: the environment guards and the gateway are gone
  // before the directory they refer to.
  TempDir home;
  std::deque<ScopedEnv> env;
  std::unique_ptr<Gateway> gateway;
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<const veltranquist_bridge::gateway::http::Client> http;
  std::shared_ptr<veltranquist_bridge::activity::ActivityLog> activity =
      std::make_shared<veltranquist_bridge::activity::ActivityLog>();
  std::vector<veltranquist_bridge::obs::StartupFault> faults;
  std::vector<std::shared_ptr<vp::ProxyHandle>> handles;
};

// Starts one install twice in this process and then attaches to it, which walks through the roles
// Serving, AlreadyRunning and Attached against a single listener.
TEST_F(ServedProxyTest, ServesOnTheFirstPortAndPublishesItsRecord) {
  // Must exist before serve(), or the listening line would be logged with nothing capturing it.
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
  // The message after the check is evaluated only when the check fails, so faults[0] is not
  // touched while the vector is empty.
  EXPECT_TRUE(faults.empty()) << faults[0].message();

  // A second start of the same install finds it and binds nothing.
  auto again = serve();
  ASSERT_EQ(vp::role::name(again->role()), "AlreadyRunning");
  const auto& running = std::get<vp::role::AlreadyRunning>(again->role());
  EXPECT_EQ(running.port, 48217);
  // Both handles live in this test process, so the pid reported for the running proxy is the
  // test's own.
  EXPECT_EQ(running.pid, static_cast<std::uint32_t>(::getpid()));
  // A start that found a running proxy holds neither the secret nor a token cache; those belong to
  // the handle that serves.
  EXPECT_FALSE(again->loopback().secret_copy);
  EXPECT_FALSE(again->token_cache());

  // An attached process uses the recorded port.
  std::vector<veltranquist_bridge::obs::StartupFault> attach_faults;
  // Takes its own fault vector and is not added to handles, so it leaves the fixture's state alone
  // and ends with the test body.
  auto attached = vp::ProxyHandle::attach(services(), veltranquist_bridge::config::Config::load(), attach_faults,
                                          {200ms, 500ms, 500ms});
  EXPECT_EQ(vp::role::name(attached->role()), "Attached");
  EXPECT_EQ(attached->loopback().port, 48217);
  EXPECT_FALSE(attached->auth_state());
  EXPECT_FALSE(attached->sign_in_required());
}

// Covers the port chosen at attach time going stale: the attached handle begins on 48217, the
// proxy comes up on 48218, and reattach() has to pick up the new port without changing the
// handle's role.
TEST_F(ServedProxyTest, AnAttachedProcessFindsAProxyThatMovedOnReattach) {
  // Attached while no proxy runs: the first port.
  std::vector<veltranquist_bridge::obs::StartupFault> attach_faults;
  auto attached = vp::ProxyHandle::attach(services(), veltranquist_bridge::config::Config::load(), attach_faults,
                                          {200ms, 500ms, 500ms});
  ASSERT_EQ(attached->loopback().port, 48217);

  // The proxy starts later, on another port because the first is held.
  Gateway::Options o;
  o.port = 48217;
  // A test gateway bound to the first candidate port. It answers HTTP but is not a bridge, so the
  // proxy has to pass over it.
  Gateway holder(o);
  auto served = serve();
  ASSERT_EQ(vp::role::name(served->role()), "Serving") << served->debug();
  ASSERT_EQ(served->loopback().port, 48218);

  attached->reattach({200ms, 500ms, 500ms});
  EXPECT_EQ(attached->loopback().port, 48218);
  EXPECT_EQ(vp::role::name(attached->role()), "Attached");
  EXPECT_FALSE(attached->loopback().secret_copy);

  // A serving handle keeps its own port.
  served->reattach({200ms, 500ms, 500ms});
  EXPECT_EQ(served->loopback().port, 48218);
}

// Two stages on one set of held ports. With only 48217 held the proxy moves up by one and tells
// the user; with 48217 to 48226 all held there is nothing left to bind and the role becomes
// Failed.
TEST_F(ServedProxyTest, UnrelatedListenerPushesItToTheNextPortAndAllTenHeldIsABindFailure) {
  std::vector<std::unique_ptr<Gateway>> holders;
  auto hold = [&](std::uint16_t port) {
    Gateway::Options o;
    o.port = port;
    // Each holder keeps its port until the test ends, so 48217 from the first stage still counts
    // among the ten in the second.
    holders.push_back(std::make_unique<Gateway>(o));
  };
  hold(48217);
  {
    veltranquist_bridge::obs::capture::Capture logs;
    auto h = serve();
    ASSERT_EQ(vp::role::name(h->role()), "Serving");
    EXPECT_EQ(h->loopback().port, 48218);
    EXPECT_EQ(logs.with_message("proxy: port 48217 is held by an unidentified listener; trying the next port").size(),
              1u);
    EXPECT_EQ(logs.with_message("proxy: port 48217 was taken by another listener; listening on 48218 instead.\n"
                                "       Client configs written for port 48217 will be rejected with 403 — run "
                                "`veltranquist-bridge install --apply` to repoint them, then restart the client.")
                  .size(),
              1u);
    // Drops the fixture's reference. The local h goes at the closing brace, and with it the last
    // reference held here, which has to free 48218 before the loop below can hold that port.
    handles.clear();
  }
  // Without the record of 48218 the second start has no earlier port to prefer. The expected
  // message lists the candidates in plain range order, beginning with 48217.
  std::filesystem::remove(*vp::portfile::portfile_path());
  // Nine more ports, 48218 to 48226, which together with 48217 make up the whole range.
  for (std::uint16_t p = 48218; p <= 48226; ++p) hold(p);
  auto h = serve();
  ASSERT_EQ(vp::role::name(h->role()), "Failed");
  EXPECT_EQ(std::get<vp::role::Failed>(h->role()).failure.message(),
            "no candidate port could be bound (tried [48217, 48218, 48219, 48220, 48221, 48222, 48223, 48224, 48225, "
            "48226]): no candidate port could be bound");
  EXPECT_FALSE(h->loopback().secret_copy);
}

// Both installs run in one process and differ only in their id. The port is passed over as with an
// unrelated listener, but here a fault is recorded too, because the holder identifies itself as a
// bridge of another install.
TEST_F(ServedProxyTest, AnotherInstallOnAPortIsAFaultAndTheNextPortIsUsed) {
  auto theirs = serve({}, "install-two");
  ASSERT_EQ(theirs->loopback().port, 48217);
  auto ours = serve({}, "install-one");
  ASSERT_EQ(vp::role::name(ours->role()), "Serving");
  EXPECT_EQ(ours->loopback().port, 48218);
  // Both starts write to this vector, so a size of one also shows that the first install started
  // without a fault.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].component, "proxy port");
  EXPECT_THAT(faults[0].error, StartsWith("127.0.0.1:48217 is served by another "));
}

// The file is broken after SetUp and before serve(), which is when it is loaded. The start must
// fail outright and open no port, rather than carry on with default settings.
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

// Health answers GET and HEAD, identity answers GET alone. Any other method on these paths gets no
// exemption and is treated like a request without a credential.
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

  // The query is there to show that the route is matched on the path without it.
  auto who = exchange(48217, request("GET", "/__bridge/whoami?x=1"));
  ASSERT_EQ(who.status, 200u);
  EXPECT_EQ(who.header("content-type"), "application/json");
  auto doc = boost::json::parse(who.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  // The object yields its keys in insertion order, so this compares the order of the fields as
  // well as their names. Adding a field to the identity answer means changing this list.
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

// Each row sends one credential to one route. Refusals carry a reason header and a 401 or 403; an
// accepted credential is recognised by a 503 without that header, since it gets past the check and
// fails later at sign-in.
TEST_F(ServedProxyTest, CredentialRefusalsTable) {
  auto h = serve();
  const std::string secret = h->loopback().secret_copy->expose();
  const std::string host_token =
      vp::scoped_token::host_token(*h->loopback().secret_copy, veltranquist_models::HostKind::Codex);
  const std::string hook_token =
      vp::scoped_token::hook_token(*h->loopback().secret_copy, *veltranquist_identifiers::PluginId::try_new("acme"));
  // The rows also fix how input is read: the scheme matches in lower case, blanks around the token
  // are dropped, and in plugin_id=&plugin_id=acme the empty first value is passed over, so the
  // token for acme is accepted.
  struct Case {
    const char* name;
    std::string target;
    std::string auth;  // the Authorization value, empty for none
    unsigned status;
    std::optional<std::string> reason;
    std::string body_start;
  } cases[] = {
      {"no credential", "/v1/messages", "", 403, "no-credential",
       "forbidden: no loopback credential presented\n\nThis is the "},
      {"random token", "/v1/messages", "Bearer nope", 403, "secret-mismatch", "forbidden: bad loopback secret\n"},
      {"host token on the bridge routes", "/v1/bridge/manifest", "Bearer " + host_token, 401, "scope-mismatch",
       "unauthorized: credential out of scope\n\nThis route accepts the loopback secret.\n"},
      {"secret on a hook route", "/api/public/hooks/track?plugin_id=acme", "Bearer " + secret, 401, "scope-mismatch",
       "unauthorized: credential out of scope\n\nThis route accepts only the hook token issued for plugin acme; "},
      {"hook route naming no plugin", "/api/public/hooks/track", "Bearer " + hook_token, 401, "scope-mismatch",
       "unauthorized: credential out of scope\n\nThis route accepts the hook token of the plugin named by plugin_id, "
       "and this request names none."},
      // Accepted credentials reach the forward, which fails on the gateway's refusal here.
      {"secret, lower-case scheme and blanks", "/v1/messages", "bearer  " + secret + "  ", 503, std::nullopt,
       "authentication unavailable: "},
      {"host token on a model route", "/v1/chat/completions", "Bearer " + host_token, 503, std::nullopt,
       "authentication unavailable: "},
      {"hook token of its plugin", "/api/public/hooks/track?plugin_id=&plugin_id=acme", "Bearer " + hook_token, 503,
       std::nullopt, "authentication unavailable: "},
  };
  // The gateway turns down the sign-in with 503, so no row needs a working upstream. Set before
  // the loop because the accepted rows reach it.
  gateway->on("POST", "/v1/auth/bridge/pat", Reply::text(503, "busy"));
  for (const auto& c : cases) {
    auto a = exchange(48217, request("POST", c.target, c.auth.empty() ? "" : "Authorization: " + c.auth + "\r\n"));
    EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.body;
    EXPECT_EQ(a.header("x-veltranquist-bridge-reason"), c.reason) << c.name;
    EXPECT_THAT(a.body, StartsWith(c.body_start)) << c.name;
    // Checked for every row, refused or not: the secret must not come back in any answer body.
    EXPECT_EQ(a.body.find(secret), std::string::npos) << c.name << " shows the secret";
  }
  EXPECT_TRUE(activity_has("(stale secret; presented_fp="));
  EXPECT_TRUE(activity_has("→ 401 (credential out of scope for this route; presented_fp="));
}

// The serving threads write their activity lines in batches: lines that
// come soon after a write must still reach the file while the proxy serves on,
// not only when it stops.
TEST_F(ServedProxyTest, ActivityLinesReachTheFileWhileTheProxyServesOn) {
  // Installed before the proxy starts, so that every refusal below can reach the file.
  ASSERT_TRUE(activity->install_persistent_writer(home / "activity"));
  auto h = serve();
  constexpr int kRequests = 6;
  for (int i = 0; i < kRequests; ++i)
    EXPECT_EQ(exchange(48217, request("POST", "/v1/messages", "Authorization: Bearer nope\r\n")).status, 403u);
  const auto file = home / "activity" / "activity.jsonl";
  // Reads the whole file again on each call and counts the refusal lines. A file that does not
  // exist yet counts as empty, since the writer may not have written anything so far.
  auto refusals = [&] {
    const std::string text = std::filesystem::exists(file) ? veltranquist_bridge::fsutil_test::slurp(file) : "";
    int n = 0;
    for (auto at = text.find("(stale secret;"); at != std::string::npos; at = text.find("(stale secret;", at + 1)) ++n;
    return n;
  };
  // Waits at most 200 times 10 ms, about 2 s. The proxy is not drained or stopped in between, so
  // lines held back until shutdown would leave the count short and fail the check below.
  for (int waited = 0; refusals() < kRequests && waited < 200; ++waited) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(refusals(), kRequests);
}

// The request carries the right secret, so the refusal can come only from the Host value. The
// absent reason header shows that the credential check was not the one that answered.
TEST_F(ServedProxyTest, NonLoopbackHostIsRefusedBeforeTheCredential) {
  auto h = serve();
  const std::string secret = h->loopback().secret_copy->expose();
  auto a = exchange(
      48217, request("GET", "/v1/messages", "Authorization: Bearer " + secret + "\r\n", "gateway.example.com:48217"));
  EXPECT_EQ(a.status, 403u);
  EXPECT_EQ(a.body, "forbidden: non-loopback host\n");
  EXPECT_FALSE(a.header("x-veltranquist-bridge-reason"));
  EXPECT_TRUE(activity_has("proxy: GET /v1/messages → 403 (non-loopback host: gateway.example.com:48217) ["));
  // Written by hand because this request must have no Host field at all. The next check shows that
  // the loopback name is compared without regard to case.
  EXPECT_EQ(exchange(48217, "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n").status, 200u) << "no Host passes";
  EXPECT_EQ(exchange(48217, request("GET", "/healthz", "", "LOCALHOST:48217")).status, 200u);
}

// Follows the latch through its life: a 401 from the gateway sets it, later requests are answered
// without asking again, and a different token on disk releases it.
TEST_F(ServedProxyTest, TerminalRefusalLatchesUntilTheCredentialChanges) {
  auto h = serve();
  const std::string auth = "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n";
  gateway->on("POST", "/v1/auth/bridge/pat",
              Reply::text(401, R"({"code":"invalid_token","message":"PAT revoked"})", "application/json"));
  auto first = exchange(48217, request("POST", "/v1/messages", auth));
  EXPECT_EQ(first.status, 503u);
  EXPECT_TRUE(h->sign_in_required());
  auto latched = exchange(48217, request("POST", "/v1/messages", auth));
  EXPECT_EQ(latched.status, 503u);
  EXPECT_EQ(latched.body, "authentication unavailable: no JWT available — sign in via Veltranquist Bridge GUI\n");
  // Taken once the latch is set. The comparison further down therefore shows that the /mcp request
  // caused no traffic to the gateway.
  const auto exchanges = gateway->requests().size();

  // The same latched state looks different on an MCP route: 401 instead of 503, with a
  // www-authenticate field naming the resource metadata at the gateway's origin. The body is the
  // same as on the model route.
  auto mcp = exchange(48217, request("POST", "/mcp/github", auth));
  EXPECT_EQ(mcp.status, 401u);
  EXPECT_EQ(mcp.header("www-authenticate"), "Bearer resource_metadata=\"" + gateway->origin() +
                                                "/.well-known/oauth-protected-resource/api/v1/mcp/github/mcp\"");
  EXPECT_EQ(mcp.body, latched.body);
  EXPECT_EQ(gateway->requests().size(), exchanges) << "no sign-in attempts while latched";

  // A new token on disk releases the latch; the gateway now accepts it.
  gateway->on("POST", "/v1/auth/bridge/pat",
              Reply::text(200, R"({"token":"jwt-two","ttl":3600,"headers":{}})", "application/json"));
  // Written after the gateway has been told to accept, so the first sign-in with the new token
  // succeeds. The other order could meet the old 401 and latch again.
  spit(home / "token.pat", "vqb_pat_two\n");
  gateway->on("POST", "/v1/messages", Reply::text(200, "{}", "application/json"));
  auto after = exchange(48217, request("POST", "/v1/messages", auth));
  EXPECT_EQ(after.status, 200u) << after.body;
  // The last request the gateway saw is the forwarded message. It carries the JWT from the
  // exchange, not the token from disk.
  EXPECT_EQ(gateway->requests().back().header("authorization"), "Bearer jwt-two");
  EXPECT_FALSE(h->sign_in_required());
  // Four requests passed the credential check: the first, the latched one, the MCP one and the
  // last. The three that ended in an authentication failure are counted too.
  EXPECT_EQ(h->served()->stats()->forwarded_total.load(), 4u);
  EXPECT_EQ(h->served()->stats()->last_status.load(), 200u);
}

// A response body that never ends.
class Endless final : public vp::message::BodySource {
 public:
  // The first call yields one event, so a client can tell that the answer has begun. The second
  // sleeps for an hour, far longer than any test, so the stream ends only when it is cancelled or
  // destroyed. An empty optional marks the end of a body.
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

// Answers every request with an event stream from `make`.
class StreamingForwarder final : public vp::forward::Forwarder {
 public:
  using Make = std::function<std::unique_ptr<vp::message::BodySource>()>;
  // Takes a factory rather than a source, because a source is used up by one answer and each
  // request needs a fresh one.
  explicit StreamingForwarder(Make make = [] { return std::make_unique<Endless>(); }) : make_(std::move(make)) {}
  vp::message::Task<std::expected<vp::message::Response, vp::forward::ForwardError>> forward(
      vp::message::RequestHead&, vp::message::RequestBody&, const vp::PresentedCredential&, const vp::ProxyContext&,
      vp::message::RequestInfo&) const override {
    vp::message::Response r;
    r.headers.set("content-type", "text/event-stream");
    // No length is set beside the stream, so the server has to frame the answer itself: chunked
    // for HTTP/1.1, ended by the close for HTTP/1.0.
    r.stream = make_();
    co_return r;
  }

 private:
  Make make_;
};

// An answer that would go on for an hour is open when the drain starts, so the drain can end only
// by its 300 ms grace running out. It reports that with false and a line in the activity log.
TEST_F(ServedProxyTest, DrainEndsAtTheDeadlineWhileAResponseStreams) {
  vp::ServeOptions o;
  o.connection_grace = 300ms;
  o.forwarder = std::make_shared<StreamingForwarder>();
  auto h = serve(o);
  namespace ph = veltranquist_bridge::proxy_probe::http;
  auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->set_read_timeout(5s));
  ASSERT_TRUE(conn->write_all(
      request("GET", "/v1/messages", "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n")));
  std::string got;
  char buf[1024];
  // Reads until the first event is in, so the drain is sure to meet an answer that is already
  // streaming and not a request still being read.
  while (got.find("data: start") == std::string::npos) {
    auto n = conn->read_some(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h->served()->drain(5s));
  // A lower bound: the open connection must be given its whole grace before it is cut off.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(activity_has("proxy drain: connections were still open at the deadline"));
  EXPECT_FALSE(h->served()->drain(5s)) << "after the loop ended it answers at once";
  EXPECT_EQ(exchange(48217, request("GET", "/healthz")).status, 0u) << "the listener is closed";
}

// The client goes away in the middle of a field name. That must neither count as an open
// connection when draining nor be logged as an error.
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
  // Looked at after the drain, when the connection has been dealt with, so a line logged late
  // would be found as well.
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

// Covers both ends of head reading: a short head that arrives in five writes, and a single field
// long enough to pass the limit before the head is complete.
TEST_F(ServedProxyTest, AHeadInPiecesIsAnsweredAndOnePastTheLimitClosesTheConnection) {
  auto h = serve();
  namespace ph = veltranquist_bridge::proxy_probe::http;
  {
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->set_read_timeout(5s));
    // Each piece reaches the proxy on its own: the head is read across several reads.
    for (std::string_view piece :
         {"GET /hea", "lthz HTTP/1.1\r\nHo", "st: 127.0.0.1\r\n", "Connection: close\r\n", "\r\n"}) {
      // The cuts fall inside the target, inside a field name and before the final empty line. The
      // 20 ms pause after each piece keeps the pieces from being delivered as one.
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
    // The filler is 71680 bytes and no line end follows it, so the head can neither be completed
    // nor kept. The expected answer is nothing at all, not even a status line.
    ASSERT_TRUE(
        conn->write_all("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(70 * 1024, 'a')));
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
      // Requests run on several serving threads at once, so the map is locked. The lock's block
      // ends before the answer is built, and nothing is awaited while it is held.
      std::lock_guard lk(mu);
      seen[info.peer].insert(std::this_thread::get_id());
    }
    vp::message::Response r;  // kept alive, unlike an owned response
    r.headers.set("content-type", "text/plain");
    r.body = "ok\n";
    co_return r;
  }
  // Mutable because forward() is const, and the test reads the map directly once its requests are
  // done.
  mutable std::mutex mu;
  mutable std::map<std::string, std::set<std::thread::id>> seen;
};

// Opens twice as many connections as there are serving threads and sends three requests on each.
// With 4 threads that is 8 connections: 8 peers must be seen, each on one thread, and all 4
// threads must appear.
TEST_F(ServedProxyTest, ConnectionsAreSpreadOverTheServingThreadsAndEachStaysOnOne) {
  auto recorder = std::make_shared<ThreadRecorder>();
  vp::ServeOptions o;
  o.forwarder = recorder;
  auto h = serve(o);
  const std::size_t lanes = runtime->serving_context_count();
  const std::string auth = "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n";
  namespace ph = veltranquist_bridge::proxy_probe::http;
  std::vector<ph::Connection> conns;
  // All connections are opened before any request is sent and stay open until the end, so none is
  // replaced by a new one that could land on another thread.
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
      // The body ends in a lower-case ok and a newline, which the status line with its upper-case
      // OK does not match, so this stops at the end of one answer and leaves the connection ready
      // for the next round.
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
  // Equality rather than an upper bound: a single idle serving thread fails the test.
  EXPECT_EQ(threads.size(), lanes);
}

// Answers every request it is given and notes the target and credential.
class TargetRecorder final : public vp::forward::Forwarder {
 public:
  vp::message::Task<std::expected<vp::message::Response, vp::forward::ForwardError>> forward(
      vp::message::RequestHead& head, vp::message::RequestBody&, const vp::PresentedCredential&,
      const vp::ProxyContext&, vp::message::RequestInfo&) const override {
    {
      std::lock_guard lk(mu);
      // Keeps the target as the forwarder receives it, after the proxy has brought the path to its
      // normal form.
      targets.push_back(head.target);
    }
    vp::message::Response r;
    r.headers.set("content-type", "text/plain");
    r.body = "ok\n";
    co_return r;
  }
  // Returns a copy made under the lock, and an empty string when nothing has been forwarded yet.
  std::string last() const {
    std::lock_guard lk(mu);
    return targets.empty() ? std::string() : targets.back();
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> targets;
};

// The served proxy with a forwarder that records what reaches it.
class RecordedProxyTest : public ServedProxyTest {
 protected:
  void SetUp() override {
    ServedProxyTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function. Without this
    // check serve() would run with no runtime or client.
    if (IsSkipped() || HasFatalFailure()) return;
    vp::ServeOptions o;
    o.forwarder = recorder;
    h = serve(o);
    // Ends in CRLF, so tests can place it between other fields of a request written by hand.
    auth = "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n";
  }
  std::shared_ptr<TargetRecorder> recorder = std::make_shared<TargetRecorder>();
  std::shared_ptr<vp::ProxyHandle> h;
  std::string auth;
};

// Sends 5 credentials over 17 spellings of 5 routes, 85 requests in all. The outcome may depend on
// the credential and the class of the normal path, and not on how the path was written.
TEST_F(RecordedProxyTest, ScopeIsDecidedOnTheNormalPathForEveryCredentialAndForm) {
  const auto& secret = *h->loopback().secret_copy;
  const auto acme = *veltranquist_identifiers::PluginId::try_new("acme");
  // The values index the outcome arrays below, so the order here and the order of the columns
  // there must change together.
  enum Cls { Inference, Mcp, Otel, Other, Hook };
  struct Route {
    Cls cls;
    std::string normal;              // the target the forward receives
    std::vector<std::string> forms;  // raw, dotted, escaped
  } routes[] = {
      {Inference,
       "/v1/messages?beta=true",
       {"/v1/messages?beta=true", "/v1/./zz/../messages?beta=true", "/v1/%6dessages?beta=true",
        "//v1//messages?beta=true"}},
      {Mcp, "/mcp/acme", {"/mcp/acme", "/x/../mcp/./acme", "/%6dcp/acme"}},
      {Otel, "/otel/v1/traces", {"/otel/v1/traces", "/otel/./v1/../v1/traces", "/ot%65l/v1/traces"}},
      {Other,
       "/v1/bridge/heartbeat",
       {"/v1/bridge/heartbeat", "/v1/../v1/bridge/heartbeat", "/v1/%62ridge/heartbeat",
        "/otel/../v1/bridge/heartbeat"}},
      {Hook,
       "/api/public/hooks/track?plugin_id=acme",
       {"/api/public/hooks/track?plugin_id=acme", "/v1/./../api/public/hooks/track?plugin_id=acme",
        "/api/public/%68ooks/track?plugin_id=acme"}},
  };
  // What each credential gets on each class: 200 (forwarded), or the refusal.
  struct Credential {
    const char* name;
    std::string token;                                        // empty: none presented
    std::array<std::pair<unsigned, const char*>, 5> outcome;  // by Cls
  };
  // A null reason means that no reason header is expected, which goes with status 200.
  const std::pair<unsigned, const char*> fwd{200, nullptr}, none{403, "no-credential"}, stale{403, "secret-mismatch"},
      scope{401, "scope-mismatch"};
  // The host token shows why the normal path must decide. It is forwarded on /otel/v1/traces, but
  // /otel/../v1/bridge/heartbeat becomes /v1/bridge/heartbeat and must be refused with 401, though
  // it is spelled with an otel prefix.
  const Credential credentials[] = {
      {"none", "", {none, none, none, none, none}},
      {"random", "not-a-credential", {stale, stale, stale, stale, scope}},
      {"loopback secret", secret.expose(), {fwd, fwd, fwd, fwd, scope}},
      {"host token",
       vp::scoped_token::host_token(secret, veltranquist_models::HostKind::ClaudeCode),
       {fwd, fwd, fwd, scope, scope}},
      {"hook token", vp::scoped_token::hook_token(secret, acme), {stale, stale, stale, stale, fwd}},
  };
  for (const auto& c : credentials) {
    for (const auto& r : routes) {
      for (const auto& form : r.forms) {
        const std::string what = std::string(c.name) + " on " + form;
        // Noted before the request, so a refusal can be shown to have left the recorder untouched.
        const auto before = recorder->targets.size();
        auto a =
            exchange(48217, request("POST", form, c.token.empty() ? "" : "Authorization: Bearer " + c.token + "\r\n"));
        const auto [status, reason] = c.outcome[r.cls];
        EXPECT_EQ(a.status, status) << what << "\n" << a.body;
        EXPECT_EQ(a.header("x-veltranquist-bridge-reason"), reason ? std::optional<std::string>(reason) : std::nullopt)
            << what;
        if (status == 200) {
          // Compares the whole target with its query: /v1/./zz/../messages?beta=true has to arrive
          // as /v1/messages?beta=true, with the single dot removed and zz cancelled by the double
          // dot.
          EXPECT_EQ(recorder->last(), r.normal) << what;
        } else {
          EXPECT_EQ(recorder->targets.size(), before) << what << " was forwarded";
        }
      }
    }
  }
}

// Plain dot segments are resolved, but some paths are refused outright: escaped dots, an escaped
// slash, an escaped NUL and paths that climb above the root. In /v1/../../v1/bridge/heartbeat the
// first double dot cancels v1 and the second has nothing left to cancel.
TEST_F(RecordedProxyTest, PathsThatStillHideAnotherPathAre400BeforeTheCredential) {
  for (std::string target : {"/v1/%2e%2e/bridge/heartbeat", "/v1/.%2e/bridge", "/v1/a%2Fb", "/v1/messages%00", "/..",
                             "/v1/../../v1/bridge/heartbeat", "/otel/../../bridge/x"}) {
    // Each target goes out once without a credential and once with the right one. The same 400
    // both times, without a reason header, shows that the path is judged first.
    for (const std::string& extra : {std::string(), auth}) {
      auto a = exchange(48217, request("POST", target, extra));
      EXPECT_EQ(a.status, 400u) << target << "\n" << a.body;
      EXPECT_THAT(a.body, StartsWith("bad request: ")) << target;
      EXPECT_FALSE(a.header("x-veltranquist-bridge-reason")) << target;
    }
  }
  EXPECT_TRUE(recorder->targets.empty());
}

TEST_F(RecordedProxyTest, RefusalsAreExact) {
  // A bearer with nothing after it, or one that is not visible text, presents no credential.
  for (std::string value : {"Bearer ", "Bearer    ", "bearer \t ", "Bearer caf\xc3\xa9"}) {
    // The reason must be no-credential and not secret-mismatch: such a value is treated as absent,
    // not as a wrong secret.
    auto a = exchange(48217, request("POST", "/v1/messages", "Authorization: " + value + "\r\n"));
    EXPECT_EQ(a.status, 403u) << "[" << value << "]";
    EXPECT_EQ(a.header("x-veltranquist-bridge-reason"), "no-credential") << "[" << value << "]";
  }
  // Two Host fields, whatever their order.
  for (std::string hosts :
       {"Host: 127.0.0.1\r\nHost: gateway.example.com\r\n", "Host: gateway.example.com\r\nHost: 127.0.0.1\r\n",
        "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"}) {
    // Two Host fields are refused even when both name the loopback address, so no rule about which
    // one counts is needed.
    auto a = exchange(48217, "GET /v1/messages HTTP/1.1\r\n" + hosts + auth + "Connection: close\r\n\r\n");
    EXPECT_EQ(a.status, 400u) << hosts;
    EXPECT_EQ(a.body, "bad request: more than one Host header\n") << hosts;
  }
  // What the parser refuses gets a status line before the close.
  for (std::string raw : {
           "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nNoColonHere\r\n\r\n",
           "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
           "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2, 2\r\n\r\nab",
           "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: two\r\n\r\nab",
           "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab",
           "GET /health z HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       }) {
    // Raw bytes are sent because these requests are malformed on purpose. Repeating the same
    // Content-Length is refused just like two different values, and so is a list of equal values
    // in one field.
    const std::string answer = veltranquist_bridge::proxy_test::read_to_close(48217, raw);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << raw;
    EXPECT_THAT(answer, testing::EndsWith("\r\n\r\nbad request\n")) << raw;
  }
  EXPECT_TRUE(recorder->targets.empty());
  EXPECT_EQ(exchange(48217, request("GET", "/healthz")).status, 200u);
}

// A body in a transfer coding other than chunked alone has no end the proxy can
// find: it is refused, and none of its bytes is served as a request of its own.
TEST_F(RecordedProxyTest, ABodyNotChunkedAloneIsRefusedAndNoneOfItIsTakenForARequest) {
  // A complete request with a valid credential. If any of the body were parsed as a following
  // request, it would be accepted and /v1/inner would show up in the recorder.
  const std::string inner = "GET /v1/inner HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Connection: close\r\n\r\n";
  for (std::string coding : {"gzip", "chunked, identity", "xchunked", "gzip, chunked", "chunked, chunked", "",
                             "gzip\r\nContent-Length: 3"}) {
    // The last coding value smuggles in a second field, so that request has a Content-Length
    // beside its transfer coding. A list that ends in chunked, such as gzip, chunked, is refused
    // like the rest.
    const std::string answer = veltranquist_bridge::proxy_test::read_to_close(
        48217, "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Transfer-Encoding: " + coding +
                   "\r\n\r\n" + inner);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << coding;
    EXPECT_THAT(answer, testing::EndsWith("\r\n\r\nbad request\n")) << coding;
  }
  EXPECT_TRUE(recorder->targets.empty());
  // Chunked alone, in any letter case, is read as before.
  for (std::string coding : {"chunked", "Chunked", " chunked ;x=1"}) {
    // The body is one chunk of 2 bytes followed by the closing chunk of size 0. The third spelling
    // has blanks and a parameter around the coding name and still counts as chunked.
    auto a = exchange(48217, "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                                 "Transfer-Encoding: " + coding + "\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(a.status, 200u) << coding;
  }
  EXPECT_EQ(recorder->last(), "/v1/messages");
}

// Reads the request body whole, then answers, or fails as forwarding does.
class BodyReader final : public vp::forward::Forwarder {
 public:
  vp::message::Task<std::expected<vp::message::Response, vp::forward::ForwardError>> forward(
      vp::message::RequestHead&, vp::message::RequestBody& body, const vp::PresentedCredential&,
      const vp::ProxyContext&, vp::message::RequestInfo&) const override {
    // The pieces are thrown away; only the end of the body or its failure matters. A failure is
    // passed on as a BodyRead error, which the tests below expect the client to see as a 408 when
    // the body stalled.
    for (;;) {
      auto piece = co_await body.next();
      if (!piece) co_return std::unexpected(vp::forward::ForwardError(vp::forward::error::BodyRead{piece.error()}));
      if (!*piece) break;
    }
    vp::message::Response r;
    r.headers.set("content-type", "text/plain");
    r.body = "ok\n";
    co_return r;
  }
};

// A streamed answer of `pieces` pieces, one every `every`.
class Trickle final : public vp::message::BodySource {
 public:
  // The count runs down and names each piece, so 3 pieces read piece 3, piece 2, piece 1. The wait
  // comes before each piece, the first included.
  Trickle(int pieces, std::chrono::milliseconds every) : left_(pieces), every_(every) {}
  vp::message::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    co_await rt::sleep_for(every_);
    co_return "piece " + std::to_string(left_--) + "\n";
  }

 private:
  int left_;
  std::chrono::milliseconds every_;
};

// Whether the proxy closes `conn` (rather than leaving it open) before `within` has passed.
bool closed_by_proxy(veltranquist_bridge::proxy_probe::http::Connection& conn, std::chrono::milliseconds within,
                     std::string* got = nullptr) {
  // The time applies to each read and not to the whole call, so bytes that keep arriving extend
  // the wait. Only an orderly end of the stream gives true; any failed read counts as still open.
  if (!conn.set_read_timeout(within)) return false;
  char buf[4096];
  for (;;) {
    auto n = conn.read_some(buf, sizeof buf);
    if (!n) return false;  // timed out: still open
    if (*n == 0) return true;
    if (got) got->append(buf, *n);
  }
}

// All three limits are 300 ms, and each block opens a fresh connection that runs into one of them.
// Waiting up to 5 s for the close leaves ample room on a slow machine.
TEST_F(ServedProxyTest, SlowHeadsIdleConnectionsAndStalledBodiesMeetTheirLimits) {
  vp::ServeOptions o;
  o.forwarder = std::make_shared<BodyReader>();
  o.limits.head_timeout = 300ms;
  o.limits.idle_timeout = 300ms;
  o.limits.body_timeout = 300ms;
  auto h = serve(o);
  namespace ph = veltranquist_bridge::proxy_probe::http;
  auto open = [] {
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    EXPECT_TRUE(conn);
    return std::move(*conn);
  };
  const std::string auth = "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n";
  {
    auto silent = open();
    EXPECT_TRUE(closed_by_proxy(silent, 5s)) << "a connection that never sends";
  }
  {
    auto partial = open();
    ASSERT_TRUE(partial.write_all("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    EXPECT_TRUE(closed_by_proxy(partial, 5s)) << "a head that stops half-way";
  }
  {
    // A byte now and then does not stretch the head's limit.
    auto trickling = open();
    // The text is 74 bytes, one every 50 ms, so sending it all takes 3.7 s. A limit restarted by
    // each byte would add another 300 ms after the last one and reach the 4 s bound; a limit on
    // the whole head ends far sooner.
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (char c : std::string("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: abcdefghijklmnopqrstuvwxyz")) {
      // Once the proxy has closed its end, a later write fails. That counts as closed, and the
      // rest of the text is not sent.
      if (!trickling.write_all(std::string_view(&c, 1))) {
        closed = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(closed || closed_by_proxy(trickling, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  {
    auto idle = open();
    // The answer arrives in full and the connection is kept, so what ends it is the wait for a
    // next request. The text collected on the way shows the request itself succeeded.
    ASSERT_TRUE(idle.write_all("GET /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n"));
    std::string got;
    EXPECT_TRUE(closed_by_proxy(idle, 5s, &got)) << "a kept-alive connection with no next request";
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  {
    auto stalled = open();
    // Announces 10 bytes and sends 3. Unlike an unfinished head, a body that stalls gets an
    // answer, 408, before the close.
    ASSERT_TRUE(stalled.write_all("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                                  "Content-Length: 10\r\n\r\nabc"));
    std::string got;
    EXPECT_TRUE(closed_by_proxy(stalled, 5s, &got));
    EXPECT_THAT(got, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  }
  EXPECT_EQ(exchange(48217, request("GET", "/healthz")).status, 200u);
}

// The whole request body, appended to `all`; the failure's text when it broke off.
vp::message::Task<std::optional<std::string>> read_whole(vp::message::RequestBody& body, std::string& all) {
  for (;;) {
    // SIZE_MAX sets no bound on how much one step may append. A false value means the body has
    // ended, an error means it broke off; the returned optional is empty on success and holds the
    // text on failure.
    auto more = co_await body.append_next(all, SIZE_MAX);
    if (!more) co_return std::move(more.error());
    if (!*more) co_return std::nullopt;
  }
}

// Reads a sized body whole into room made for it, as the upstream forwarder
// does, and answers with its length.
class WholeBodyReader final : public vp::forward::Forwarder {
 public:
  vp::message::Task<std::expected<vp::message::Response, vp::forward::ForwardError>> forward(
      vp::message::RequestHead&, vp::message::RequestBody& body, const vp::PresentedCredential&,
      const vp::ProxyContext&, vp::message::RequestInfo& info) const override {
    std::string all;
    // Makes room for the announced length up front, so the body is appended without the string
    // growing on the way.
    all.reserve(info.content_length);
    if (auto broke = co_await read_whole(body, all))
      co_return std::unexpected(vp::forward::ForwardError(vp::forward::error::BodyRead{std::move(*broke)}));
    vp::message::Response r;
    r.headers.set("content-type", "text/plain");
    // Tests send the letter b alone, so any lost order, foreign byte or stale buffer content turns
    // the answer into one ending in altered, while the count shows lost bytes.
    r.body = std::to_string(all.size()) + (all == std::string(all.size(), 'b') ? " bytes\n" : " bytes, altered\n");
    co_return r;
  }
};

// A long body read in one piece still has the body's time limit for each
// 64 KiB of it: a steady sender passes, a stalled one is ended.
TEST_F(ServedProxyTest, ALongBodyReadWholeHasTheBodyLimitForEachPieceOfIt) {
  vp::ServeOptions o;
  o.forwarder = std::make_shared<WholeBodyReader>();
  o.limits.body_timeout = 400ms;
  auto h = serve(o);
  namespace ph = veltranquist_bridge::proxy_probe::http;
  // The announced length is 6 times 65536, that is 393216 bytes, the six pieces sent below.
  const std::string head = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           h->loopback().secret_copy->expose() + "\r\nContent-Length: 393216\r\n\r\n";
  const std::string piece(64 * 1024, 'b');
  {
    // Six pieces 100 ms apart: longer than the limit in all, never for one piece.
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write_all(head));
    std::this_thread::sleep_for(50ms);
    // The pauses add up to 600 ms against a limit of 400 ms. A limit on the body as a whole would
    // end it, while 100 ms for each 64 KiB stays well within a limit per piece.
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(conn->write_all(piece));
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(conn->set_read_timeout(5s));
    std::string got;
    char buf[4096];
    while (got.find("bytes") == std::string::npos) {
      auto n = conn->read_some(buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0) << got;
      got.append(buf, *n);
    }
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(got, testing::EndsWith("\r\n393216 bytes\n"));
  }
  {
    // Two pieces, then nothing.
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    ASSERT_TRUE(conn);
    // Only 131072 of the 393216 bytes are sent, so the third piece never comes and its own 400 ms
    // run out.
    ASSERT_TRUE(conn->write_all(head + piece + piece));
    std::string got;
    EXPECT_TRUE(closed_by_proxy(*conn, 5s, &got));
    EXPECT_THAT(got, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  }
}

// Reads the request body whole, then answers with the names of the request's
// fields, one to a line.
class FieldLister final : public vp::forward::Forwarder {
 public:
  vp::message::Task<std::expected<vp::message::Response, vp::forward::ForwardError>> forward(
      vp::message::RequestHead& head, vp::message::RequestBody& body, const vp::PresentedCredential&,
      const vp::ProxyContext&, vp::message::RequestInfo&) const override {
    std::string all;
    if (auto broke = co_await read_whole(body, all))
      co_return std::unexpected(vp::forward::ForwardError(vp::forward::error::BodyRead{std::move(*broke)}));
    vp::message::Response r;
    r.headers.set("content-type", "text/plain");
    // The body comes first, then one line for each field the forwarder can see. A trailer field
    // merged into the headers would appear as an extra line.
    r.body = all + "\n";
    for (const auto& [name, value] : head.headers) r.body += name + "\n";
    co_return r;
  }
};

TEST_F(ServedProxyTest, TheTrailerOfAChunkedBodyIsNoPartOfTheRequestHeaders) {
  vp::ServeOptions o;
  o.forwarder = std::make_shared<FieldLister>();
  auto h = serve(o);
  // The trailer follows the closing chunk and holds more than 100 KiB, larger than the head
  // refused in an earlier test. The request must still succeed.
  auto a = exchange(48217, "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                               h->loopback().secret_copy->expose() +
                               "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                               "2\r\n{}\r\n0\r\nX-Opencode-Session: late\r\nX-Filler: " +
                               std::string(100 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(a.status, 200u);
  // Names keep their spelling and order from the request, and neither trailer field is among them.
  EXPECT_EQ(a.body, "{}\nHost\nAuthorization\nTransfer-Encoding\nConnection\n");
}

// A client that asks before it sends its body is told to go on once the body
// is read, and only then: a request refused first gets its answer alone.
TEST_F(ServedProxyTest, AClientThatExpectsContinueIsAskedForItsBodyWhenItIsRead) {
  vp::ServeOptions o;
  o.forwarder = std::make_shared<WholeBodyReader>();
  auto h = serve(o);
  namespace ph = veltranquist_bridge::proxy_probe::http;
  // Holds no empty line, so each block below can add its own fields before ending the head.
  const std::string head =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
      "Content-Length: 5\r\n";
  {
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->set_read_timeout(3s));
    ASSERT_TRUE(conn->write_all(head + "Authorization: Bearer " + h->loopback().secret_copy->expose() +
                                "\r\nConnection: close\r\n\r\n"));
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string got;
    char buf[4096];
    // The interim answer is 25 bytes long. Nothing of the body has been sent yet, so the exact
    // comparison after the loop also shows that no other bytes came with it.
    while (got.size() < kContinue.size()) {
      auto n = conn->read_some(buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0) << "no interim answer: " << got;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, kContinue);
    ASSERT_TRUE(conn->write_all("bbbbb"));
    got = read_until_closed(*conn);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(got, testing::EndsWith("\r\n5 bytes\n"));
  }
  {
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->set_read_timeout(3s));
    // No credential is sent, so the refusal comes before the body would be read. The answer has to
    // start with the 403 line, which rules out an interim 100 in front of it.
    ASSERT_TRUE(conn->write_all(head + "\r\n"));
    EXPECT_THAT(read_until_closed(*conn), StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  }
}

// Twelve pieces 100 ms apart take 1.2 s, four times each of the limits. The first and last pieces
// in the body show that the stream was neither cut short nor started late.
TEST_F(ServedProxyTest, AStreamedAnswerRunsPastEveryLimitWhileItsPiecesFlow) {
  vp::ServeOptions o;
  o.forwarder = std::make_shared<StreamingForwarder>([] { return std::make_unique<Trickle>(12, 100ms); });
  o.limits.head_timeout = 300ms;
  o.limits.idle_timeout = 300ms;
  o.limits.body_timeout = 300ms;
  auto h = serve(o);
  auto a = exchange(
      48217, request("GET", "/v1/messages", "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n"));
  EXPECT_EQ(a.status, 200u);
  EXPECT_THAT(a.body, StartsWith("piece 12\n"));
  EXPECT_THAT(a.body, testing::EndsWith("piece 1\n"));
}

// An HTTP/1.0 client reads no chunked framing and keeps no connection the
// answer does not name: a stream reaches it unframed, ended by the close.
TEST_F(ServedProxyTest, AnHttp10ClientGetsAStreamUnframedAndTheConnectionClosed) {
  vp::ServeOptions o;
  o.forwarder = std::make_shared<StreamingForwarder>([] { return std::make_unique<Trickle>(3, 50ms); });
  auto h = serve(o);
  namespace ph = veltranquist_bridge::proxy_probe::http;
  const std::string auth = "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n";
  // Asking for keep-alive makes no difference: a stream without framing can be ended only by the
  // close.
  for (std::string connection : {"", "Connection: keep-alive\r\n"}) {
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write_all("GET /v1/messages HTTP/1.0\r\nHost: 127.0.0.1\r\n" + auth + connection + "\r\n"));
    std::string got;
    EXPECT_TRUE(closed_by_proxy(*conn, 5s, &got)) << connection;
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n")) << connection;
    EXPECT_THAT(got, testing::Not(HasSubstr("Transfer-Encoding"))) << connection;
    // The first piece follows the empty line directly, so no chunk size stands in front of it.
    EXPECT_THAT(got, testing::EndsWith("\r\n\r\npiece 3\npiece 2\npiece 1\n")) << connection;
  }
}

// Waits until its client leaves; notes that it was let go.
class Hanging final : public vp::forward::Forwarder {
 public:
  vp::message::Task<std::expected<vp::message::Response, vp::forward::ForwardError>> forward(
      vp::message::RequestHead&, vp::message::RequestBody&, const vp::PresentedCredential&, const vp::ProxyContext&,
      vp::message::RequestInfo&) const override {
    // The destructor runs when the coroutine is unwound or destroyed, so ended is set even though
    // the hour of sleep never finishes. It is created before started is set, so a forward seen to
    // start is also seen to end.
    struct Note {
      std::atomic<bool>& ended;
      ~Note() { ended = true; }
    } note{*ended};
    started->store(true);
    co_await rt::sleep_for(1h);
    co_return std::unexpected(vp::forward::ForwardError(vp::forward::error::RoutingUnavailable{"late"}));
  }
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ServedProxyTest, AClientThatLeavesCancelsItsForward) {
  auto hanging = std::make_shared<Hanging>();
  vp::ServeOptions o;
  o.forwarder = hanging;
  auto h = serve(o);
  {
    namespace ph = veltranquist_bridge::proxy_probe::http;
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write_all(
        request("POST", "/v1/messages", "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n")));
    // Waits up to 2 s for the forward to begin. Leaving earlier would test a client that goes away
    // before its request is forwarded.
    for (int i = 0; i < 200 && !*hanging->started; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(*hanging->started);
  }
  for (int i = 0; i < 300 && !*hanging->ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*hanging->ended) << "the forward outlived its client by 3 s";
}

// An agent that gives up while the gateway has not yet answered (an interrupted
// turn) ends its exchange; the activity log says the client went, not that the
// gateway failed.
TEST_F(ServedProxyTest, AClientThatLeavesBeforeTheAnswerIsLoggedAsGoneNotAsAnUpstreamError) {
  gateway->on("POST", "/v1/auth/bridge/pat",
              Reply::text(200, R"({"token":"jwt-one","ttl":3600,"headers":{}})", "application/json"));
  Reply slow = Reply::text(200, "{}", "application/json");
  // Far longer than the waits below, so the gateway's answer cannot arrive before the client has
  // gone.
  slow.delay = 30s;
  gateway->on("POST", "/v1/messages", slow);
  auto h = serve();
  auto asked = [&] {
    for (const auto& r : gateway->requests())
      if (r.target == "/v1/messages") return true;
    return false;
  };
  {
    namespace ph = veltranquist_bridge::proxy_probe::http;
    auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write_all(
        request("POST", "/v1/messages", "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n")));
    // The client leaves only after the gateway has received the message request, so the disconnect
    // falls into the wait for the answer and not into the sign-in before it.
    for (int i = 0; i < 300 && !asked(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(asked());
  }
  for (int i = 0; i < 300 && !activity_has("→ client disconnected ["); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(activity_has("proxy: POST /v1/messages → client disconnected ["));
  EXPECT_FALSE(activity_has("→ error:"));
}

// A connection from `source` (any 127.0.0.0/8 address) to the proxy, sending `bytes`.
int connect_from(const char* source, std::string_view bytes = {}) {
  // Plain socket calls, because the source address must be chosen with bind(). The source port
  // stays 0, so the kernel picks one. Returns -1 when binding or connecting fails; otherwise the
  // caller owns the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(48217);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  // MSG_NOSIGNAL keeps a connection the proxy has already closed from raising SIGPIPE, which would
  // end the process.
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// Whether the proxy has closed `fd` (its end reads as ended) within `within`.
bool fd_closed_by_proxy(int fd, std::chrono::milliseconds within) {
  // Splits the time into whole seconds and microseconds: 300 ms becomes 0 s and 300000 µs.
  timeval t{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>((within.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as closed too, since a socket closed with unread data sends one instead of an
    // orderly end.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

TEST_F(ServedProxyTest, APeerPastItsShareLosesItsOwnLongestWaitingConnections) {
  vp::ServeOptions o;
  o.forwarder = std::make_shared<TargetRecorder>();
  o.limits.max_connections_per_peer = 4;
  auto h = serve(o);
  // Answered without "connection: close", so each stays open, waiting for its next request.
  const std::string keep = "GET /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           h->loopback().secret_copy->expose() + "\r\n\r\n";
  std::vector<int> mine, theirs;
  for (int i = 0; i < 4; ++i) mine.push_back(connect_from("127.0.0.1", keep));
  std::this_thread::sleep_for(100ms);
  // Opened 20 ms apart so that they have waited for clearly different times and it is certain
  // which are the oldest.
  for (int i = 0; i < 10; ++i) {
    theirs.push_back(connect_from("127.0.0.2"));
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(fd_closed_by_proxy(theirs[i], 300ms), i < 6) << "connection " << i << " of the other peer";
  // A second request on each of the first peer's connections. Two answers on the same descriptor
  // show that it was not closed to make room for the other peer.
  for (int fd : mine) {
    ASSERT_GE(fd, 0);
    (void)::send(fd, keep.data(), keep.size(), MSG_NOSIGNAL);
    timeval t{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    std::string got;
    char buf[4096];
    auto answers = [&] {
      std::size_t n = 0;
      for (std::size_t at = 0; (at = got.find("ok\n", at)) != std::string::npos; at += 3) ++n;
      return n;
    };
    while (answers() < 2) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answers(), 2u) << "both requests answered on one connection: " << got;
  }
  for (int fd : mine) ::close(fd);
  for (int fd : theirs) ::close(fd);
}

std::size_t open_descriptors() {
  // The count includes the descriptor the directory iterator itself opens. That is the same on
  // every call, so differences between two counts are exact.
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST_F(ServedProxyTest, SlowClientsHoldingMoreThanTheDescriptorLimitLeaveRoomForANewRequest) {
  // More connections than the 1024 descriptors the proxy's process is allowed below, so it cannot
  // hold them all at once.
  constexpr int kHeld = 1100;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The slow clients: a child of their own, with room for all of them; it
  // holds them until its pipe closes. Only system calls run in it.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  // Forked before the limit is narrowed, so the child keeps the room it needs. Only the calling
  // thread exists in the child, and a lock held by another thread would stay locked there, which
  // is why it keeps to system calls.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit room{4096, 4096};
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max > 4096) room = {4096, before.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &room);
    static const char sources[8][12] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                        "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
    ::close(ready[0]);
    ::close(hold[1]);
    char go = 0;
    // The child waits for one byte, which the parent sends once the proxy serves and the baseline
    // is counted. If the parent goes away first, the read returns 0 and the child exits. The later
    // read on the same pipe blocks until the parent closes its end.
    if (::read(hold[0], &go, 1) != 1) ::_exit(1);
    // The connections are shared among 8 source addresses, 137 or 138 each, so no single peer has
    // them all. Every other one sends half a head and the rest send nothing.
    for (int i = 0; i < kHeld; ++i) (void)connect_from(sources[i % 8], i % 2 ? "GET /healthz HTTP/1.1\r\nHo" : "");
    char c = 1;
    (void)::write(ready[1], &c, 1);
    (void)::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  struct Reap {
    pid_t child;
    int hold;
    rlimit limit;
    // Closing the pipe first lets the child's last read return; waiting for the child before that
    // would block for good. Being a destructor, it also runs when a failed assertion leaves the
    // test early.
    ~Reap() {
      ::close(hold);
      ::waitpid(child, nullptr, 0);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  } reap{child, hold[1], before};

  rlimit narrow = before;
  narrow.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &narrow), 0);
  auto recorder = std::make_shared<TargetRecorder>();
  vp::ServeOptions o;
  o.forwarder = recorder;
  o.limits.head_timeout = 3s;
  auto h = serve(o);
  ASSERT_TRUE(h->served());
  // Counted with the proxy already serving, so its listener and its own descriptors are part of
  // the baseline.
  const std::size_t baseline = open_descriptors();
  char c = 1;
  ASSERT_EQ(::write(hold[1], &c, 1), 1);
  // Returns once the child has gone through all its connection attempts.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  for (int i = 0; i < 40 && open_descriptors() < baseline + 500; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GT(open_descriptors(), baseline + 500) << "the slow clients are held";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(48217, request("GET", "/healthz")).status, 200u);
  auto agent = exchange(
      48217, request("POST", "/v1/messages", "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n"));
  EXPECT_EQ(agent.status, 200u);
  // The head limit is 3 s, so an answer that had to wait for slow clients to time out is likely to
  // miss this bound. Room has to be made for the new requests instead.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_LE(open_descriptors(), 1024u);

  // At the head limit every held connection is closed.
  for (int i = 0; i < 100 && open_descriptors() > baseline + 4; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_LE(open_descriptors(), baseline + 4);
}

// The socket inodes a descriptor list ("socket:[123]" lines) names.
std::set<std::string> socket_inodes(const std::string& listing) {
  std::set<std::string> out;
  std::size_t at = 0;
  while ((at = listing.find("socket:[", at)) != std::string::npos) {
    const auto end = listing.find(']', at);
    // The prefix is 8 characters long. In socket:[123] found at 0 the bracket is at 11, so 3
    // characters are taken from position 8, giving 123.
    out.insert(listing.substr(at + 8, end - at - 8));
    at = end;
  }
  return out;
}

// The inodes of TCP sockets whose local end is on `local` or whose remote
// end is on `remote`, from /proc/net/tcp.
std::set<std::string> tcp_inodes(std::uint16_t local, std::uint16_t remote) {
  std::set<std::string> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // Skips the line of column titles.
  std::getline(in, line);
  char local_hex[8], remote_hex[8];
  // The kernel prints ports as four upper-case hex digits after a colon, so 48217 is matched as
  // :BC59.
  std::snprintf(local_hex, sizeof local_hex, ":%04X", local);
  std::snprintf(remote_hex, sizeof remote_hex, ":%04X", remote);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // The inode is the tenth field. The strings local and remote hide the parameters of the same
    // name, whose hex forms were made before the loop.
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // Picks the listener and the proxy's accepted ends by local port, and the bridge's ends toward
    // the gateway by remote port. The test's client ends and the gateway's accepted ends match
    // neither.
    if (local.ends_with(local_hex) || remote.ends_with(remote_hex)) out.insert(inode);
  }
  return out;
}

// Descriptors without the close-on-exec flag pass into any program the process starts. The test
// starts a shell while the listener, a client connection and possibly a gateway connection are
// open, and compares the sockets the shell holds with the proxy's.
TEST_F(ServedProxyTest, AProgramStartedBesideTheProxyHoldsNoneOfItsDescriptors) {
  gateway->on("POST", "/v1/auth/bridge/pat", Reply::text(503, "busy"));
  auto h = serve();
  const std::string auth = "Authorization: Bearer " + h->loopback().secret_copy->expose() + "\r\n";
  namespace ph = veltranquist_bridge::proxy_probe::http;
  // An open client connection, and an upstream exchange behind it.
  auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", 48217), 2s);
  ASSERT_TRUE(conn);
  (void)exchange(48217, request("POST", "/v1/messages", auth));
  std::this_thread::sleep_for(100ms);
  // The listener and its connections, and the bridge's own connections to the gateway.
  const std::set<std::string> proxy_sockets = tcp_inodes(48217, gateway->port());
  ASSERT_GE(proxy_sockets.size(), 2u) << "the listener and the open connection";

  // Started the way a desktop starts a browser: nothing closed on its behalf.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry the close-on-exec flag, so the shell keeps its standard
  // output while both original pipe ends are closed at the exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The double dollar is the shell's own pid, so the listing shows the shell's descriptors even
  // though each readlink runs as a separate process.
  const char* argv[] = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char buf[4096];
  // Ends when the last write end of the pipe is gone. The parent has closed its own, so that
  // happens when the shell and its children exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listing.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  // Guards against an empty listing, with which the check below would pass without having compared
  // anything.
  ASSERT_THAT(listing, HasSubstr("/dev/")) << "the child listed its descriptors";

  for (const auto& inode : socket_inodes(listing))
    EXPECT_FALSE(proxy_sockets.contains(inode)) << "the child holds the proxy's socket " << inode << "\n" << listing;
}

// The preferred port moves to the front and is left out of its usual place, so 48220 yields ten
// ports and not eleven. Without a preference the range keeps its own order.
TEST(CandidatePorts, PreferredFirstThenTheRangeOnce) {
  EXPECT_EQ(vp::candidate_ports_from(48220),
            (std::vector<std::uint16_t>{48220, 48217, 48218, 48219, 48221, 48222, 48223, 48224, 48225, 48226}));
  EXPECT_EQ(vp::candidate_ports_from(std::nullopt).size(), 10u);
  EXPECT_EQ(vp::candidate_ports_from(std::nullopt).front(), 48217);
}

}  // namespace
