/*
 * Runs the credential chain end to end against a local gateway: acquiring a bearer looks in the
 * cache first, then asks the session provider, then the PAT provider, and stores a success. A test
 * adjusts the configuration in its ChainEnv, scripts the gateway's answer, blocks on the call, and
 * checks the result, the requests received and the cache file. Provider failures gather in one
 * error whose exit report separates nothing configured (5), transient trouble (10) and terminal
 * trouble (1). The other tests take single pieces: the session flag, terminal and transient
 * errors, the sign-in URL, the command bodies and the exchange of a code for a PAT.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <vq_test_gateway/gateway.hpp>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/providers/session.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/dispatch.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

#include <veltranquist_bridge_testing/matchers.hpp>
#include "home_test_support.hpp"

using veltranquist_bridge::testing::IsOk;

namespace vb = veltranquist_bridge;
namespace auth = veltranquist_bridge::auth;
namespace cache = veltranquist_bridge::auth::cache;
namespace session = veltranquist_bridge::auth::providers::session;
namespace cfg = veltranquist_bridge::config;
namespace rt = veltranquist_bridge::runtime;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::TempDir;
using vb::gateway::types::HelperOutput;
using veltranquist_identifiers::SessionId;
using vq_test_gateway::Reply;

namespace {

constexpr const char* kGeneration = "6f1c2a6e-7d1b-4e5e-9a31-1f2d3c4b5a69";

void write(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Gives an empty string when the file cannot be opened.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port on which nothing listens: bound once, then released.
std::uint16_t closed_port() {
  // The socket is bound but never listens, so a later connection to the port is refused at once
  // instead of running into a timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then reads the
  // number back in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A home of its own with the configuration file named by the brand variable,
// no PAT variable, a runtime with the shared HTTPS client and a local gateway.
struct ChainEnv {
  // Must stay first: the variable and the three references below are initialised from it in
  // declaration order.
  vb::home_test::TempHome home;
  // Only named here, not created. Most tests pass the config member directly; the command tests
  // write this file because the dispatcher loads its own configuration.
  ScopedEnv config_file{vb::brand::get().env("CONFIG"), (home.dir.path() / "config.toml").string()};
  const TempDir& dir = home.dir;
  vq_test_gateway::Gateway& gateway = home.gw();
  std::shared_ptr<rt::Runtime>& runtime = home.rt;
  cfg::Config config;

  ChainEnv() { point_at(gateway.origin()); }

  // Takes effect for clients made afterwards, so it has to come before acquire or chain.
  void point_at(const std::string& origin) {
    config.gateway_url = veltranquist_identifiers::ValidatedUrl::try_new(origin).value();
  }
  // May be called again to swap the PAT. The newline is trimmed on reading and does not reach the
  // authorization header.
  void use_pat_file(std::string_view token) {
    write(dir / "pat.txt", std::string(token) + "\n");
    config.pat = cfg::PatConfig{"~/pat.txt"};
  }
  // Sets a generation along with the flag, because an enabled session without one has no
  // credential identity and would stop the chain before its providers.
  void enable_session() {
    config.session = cfg::SessionConfig{veltranquist_identifiers::Uuid::parse(kGeneration).value(), true};
  }
  void answer_pat(Reply reply) { gateway.on("POST", "/v1/auth/bridge/pat", std::move(reply)); }
  // Adds each comparison as 0 or 1. The count is how the tests tell a cache hit from a new
  // exchange.
  std::size_t pat_requests() const {
    std::size_t n = 0;
    for (const auto& r : gateway.requests()) n += r.target == "/v1/auth/bridge/pat";
    return n;
  }

  // Built anew at each call so that it uses the gateway URL as configured at that moment.
  vb::gateway::GatewayClient client() const {
    return vb::gateway::GatewayClient(config.gateway_url->as_str(), *home.http);
  }
  // Tries the cache before the providers. The client is a named local so that it lives until
  // block_on has the result.
  auth::ChainResult acquire(const std::string& sid = "sess_test") {
    auto c = client();
    return rt::block_on(*runtime, auth::acquire_bearer(config, SessionId(sid), c));
  }
  // Like acquire, but goes straight to the providers without reading the cache.
  auth::ChainResult chain(const std::string& sid = "sess_test") {
    auto c = client();
    return rt::block_on(*runtime, auth::authenticate_with_chain(config, SessionId(sid), c));
  }
};

// The session header is fixed, whatever id the caller sends, so the tests can tell the reply's
// headers from the request's. The token is inserted unescaped and must hold no quotes.
Reply bearer_reply(std::string_view token, std::uint64_t ttl = 3600) {
  return Reply::text(200,
                     R"({"token":")" + std::string(token) + R"(","ttl":)" + std::to_string(ttl) +
                         R"(,"headers":{"x-session-id":"sess_test"}})",
                     "application/json");
}

std::string login_hint() {
  return "no credential available; run `" + std::string(vb::brand::get().slug) + " login <vqb_pat_...>` first";
}

}  // namespace

// Both providers are present even for an empty configuration: whether one applies is found out
// when it is asked, not when the chain is built.
TEST(ProviderChain, SessionBeforePat) {
  cfg::Config c;
  auto chain = auth::provider_chain(c);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0]->name(), "session");
  EXPECT_EQ(chain[1]->name(), "pat");
}

TEST(CredentialChain, NothingConfiguredIsNoneSucceeded) {
  ChainEnv env;
  // Both calls run before the first check, and both entry points must report the same.
  for (auto r : {env.acquire(), env.chain()}) {
    ASSERT_FALSE(r);
    // Capturing a binding fails in this state too, but that does not surface as a cache error,
    // unlike an empty PAT or a legacy session.
    EXPECT_TRUE(r.error().none_succeeded());
    EXPECT_EQ(r.error().message(), "no credential source succeeded");
    auto report = r.error().exit_report();
    EXPECT_EQ(report.status, 5);
    EXPECT_EQ(report.message, login_hint());
  }
  EXPECT_TRUE(env.gateway.requests().empty());
}

// What the gateway or the configuration does, and what the user is told.
TEST(CredentialChain, FailuresAndTheirExitStatuses) {
  // Expected ahead of the PAT's failure wherever both occur, since the session is asked first.
  const std::string window =
      "session: no valid session; sign in from the " + std::string(vb::brand::get().display_name) + " window";
  struct Case {
    const char* name;
    bool session;
    bool pat;
    std::optional<Reply> reply;  // none: nothing listens
    int status;
    std::string prefix;    // the report's message starts with this
    std::string contains;  // and holds this
  };
  // One transient failure makes the whole result transient: in the last two rows the session
  // failure is terminal both times, and the PAT's outcome moves the status from 1 to 10. Nothing
  // listens in the row with a session and no PAT either, yet its status is 1, because the session
  // provider fails without reaching the network.
  const Case cases[] = {
      {"refused with an error body", false, true,
       Reply::text(401, R"({"error":"invalid_token","error_description":"token revoked"})", "application/json"), 1,
       "credential providers failed: pat: ", "token revoked"},
      {"forbidden", false, true, Reply::text(403, "no"), 1, "credential providers failed: pat: ", "403"},
      {"server error is transient", false, true, Reply::text(503, "later"), 10,
       "transient auth failure: credential providers failed: pat: ", "503"},
      {"malformed answer is terminal", false, true, Reply::text(200, "{}", "application/json"), 1,
       "credential providers failed: pat: malformed gateway response: ", ""},
      {"nothing listening", false, true, std::nullopt, 10,
       "transient auth failure: credential providers failed: pat: ", ""},
      {"session without a PAT", true, false, std::nullopt, 1, "credential providers failed: " + window, ""},
      {"session and a refused PAT", true, true, Reply::text(401, "bad"), 1,
       "credential providers failed: " + window + "; pat: ", "401"},
      {"session and an unreachable gateway", true, true, std::nullopt, 10,
       "transient auth failure: credential providers failed: " + window + "; pat: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainEnv env;
    if (c.session) env.enable_session();
    if (c.pat) env.use_pat_file("vqb_pat_one");
    if (c.reply) {
      env.answer_pat(*c.reply);
    } else {
      env.point_at("http://127.0.0.1:" + std::to_string(closed_port()));
    }
    auto r = env.acquire();
    ASSERT_FALSE(r);
    auto report = r.error().exit_report();
    EXPECT_EQ(report.status, c.status) << report.message;
    EXPECT_TRUE(report.message.starts_with(c.prefix)) << report.message;
    // An empty text is found at position 0, so rows without one check only the prefix.
    EXPECT_NE(report.message.find(c.contains), std::string::npos) << report.message;
    // A failed chain must leave nothing behind that a later acquire could hand out.
    EXPECT_FALSE(std::filesystem::exists(cache::cache_path().value()));
  }
}

TEST(CredentialChain, UnusablePatStopsBeforeAnyProvider) {
  ChainEnv env;
  env.use_pat_file("vqb_pat_one");
  // The variable wins over the file even when empty, so the good token on disk does not help. The
  // binding is captured before a provider is asked, which is why no request goes out.
  ScopedEnv empty(vb::brand::get().env("PAT"), "");
  auto r = env.acquire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "credential cache: configured PAT is empty");
  EXPECT_EQ(r.error().exit_report().status, 1);
  EXPECT_TRUE(env.gateway.requests().empty());
}

TEST(CredentialChain, LegacySessionIsACacheError) {
  ChainEnv env;
  env.enable_session();
  // The flag stays on. The binding fails first, so the session provider's own message about
  // signing in never appears.
  env.config.session->generation.reset();
  auto r = env.acquire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "credential cache: legacy session has no credential identity; sign in again");
}

// The session provider's error is held only in case every provider fails; a later success drops
// it.
TEST(CredentialChain, SessionFailureVanishesWhenThePatSucceeds) {
  ChainEnv env;
  env.enable_session();
  env.use_pat_file("vqb_pat_one");
  env.answer_pat(bearer_reply("bearer-1"));
  auto r = env.acquire();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->token, "bearer-1");
}

TEST(CredentialChain, SuccessIsCachedAndBoundToThePat) {
  ChainEnv env;
  env.use_pat_file("vqb_pat_one");
  env.answer_pat(bearer_reply("bearer-1"));

  auto first = env.acquire("sess_a");
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->token, "bearer-1");
  EXPECT_EQ(first->ttl, 3600u);
  ASSERT_EQ(env.pat_requests(), 1u);
  const auto req = env.gateway.requests().front();
  // The caller's id goes out with the request, while the headers kept in the cache come from the
  // reply.
  EXPECT_EQ(req.header("x-session-id"), "sess_a");
  EXPECT_EQ(req.header("authorization"), "Bearer vqb_pat_one");

  const auto path = cache::cache_path().value();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string text = slurp(path);
  // The expiry depends on the real clock, so the comparison stops just before its number and picks
  // up again at the gateway field.
  EXPECT_TRUE(text.starts_with(
      R"({"output":{"token":"bearer-1","ttl":3600,"headers":{"x-session-id":"sess_test"}},"expires_at":)"))
      << text;
  const auto gw = text.find(R"(,"gateway":")" + env.gateway.origin() + R"(","binding":{"gateway":")");
  EXPECT_NE(gw, std::string::npos) << text;
  // Searching from the gateway's position makes the order count: the digest has to follow it.
  EXPECT_NE(text.find(R"(","digest":")", gw), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);

  // The cached bearer is handed out again without a request.
  auto second = env.acquire("sess_b");
  ASSERT_THAT(second, IsOk());
  // Equal headers too, so the hit still carries sess_test although sess_b asked: acquire does not
  // compare session ids, as read_cached does when given one.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(env.pat_requests(), 1u);

  // A new PAT no longer matches the binding: the chain runs again.
  env.use_pat_file("vqb_pat_two");
  // Registering the route again takes the place of the earlier answer.
  env.answer_pat(bearer_reply("bearer-2"));
  auto third = env.acquire();
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(third->token, "bearer-2");
  ASSERT_EQ(env.pat_requests(), 2u);
  EXPECT_EQ(env.gateway.requests().back().header("authorization"), "Bearer vqb_pat_two");
}

// A bearer good for 3600 seconds would satisfy a cache lookup, so a second request shows that none
// took place.
TEST(CredentialChain, ChainSkipsTheCacheRead) {
  ChainEnv env;
  env.use_pat_file("vqb_pat_one");
  env.answer_pat(bearer_reply("bearer-1"));
  ASSERT_TRUE(env.chain());
  ASSERT_TRUE(env.chain());
  EXPECT_EQ(env.pat_requests(), 2u);
}

TEST(CredentialChain, ShortLivedBearerIsNotReused) {
  ChainEnv env;
  env.use_pat_file("vqb_pat_one");
  // The second call finds at most 30 seconds left, which is not more than the margin acquire
  // keeps. The outcome therefore does not depend on how quickly the calls follow each other.
  env.answer_pat(bearer_reply("bearer-1", 30));
  ASSERT_TRUE(env.acquire());
  ASSERT_TRUE(env.acquire());
  EXPECT_EQ(env.pat_requests(), 2u);
}

TEST(ReadCached, ExpectedSessionIdMustMatch) {
  ChainEnv env;
  env.use_pat_file("vqb_pat_one");
  HelperOutput out{"bearer-1", 3600, {}};
  // This stored header is what the expected id is compared with.
  out.headers.insert_unchecked("x-session-id", "sess_proxy");
  auto binding = cache::CredentialBinding::capture(env.config).value();
  // Stored under the configured URL's exact text, because lookups compare the gateway as written.
  ASSERT_TRUE(cache::write_bound(env.config, env.config.gateway_url->as_str(), out, binding));

  struct Case {
    std::optional<std::string> expected;
    bool hit;
  };
  // Without an expectation any stored id will do; with one, a different id turns a valid entry
  // into a miss.
  const Case cases[] = {{std::nullopt, true}, {"sess_proxy", true}, {"sess_other", false}};
  for (const auto& c : cases) {
    auto r = auth::read_cached(env.config, 30, c.expected);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->has_value(), c.hit) << c.expected.value_or("(none)");
  }
  // A miss leaves the file for the caller whose session it is.
  EXPECT_TRUE(std::filesystem::exists(cache::cache_path().value()));
}

TEST(SessionProvider, AnswersFromTheFlag) {
  struct Case {
    std::optional<cfg::SessionConfig> session;
    bool configured;
  };
  // Only a flag that is present and true counts as configured; no section, no flag and false all
  // come to the same.
  const Case cases[] = {
      {std::nullopt, false},
      {cfg::SessionConfig{std::nullopt, std::nullopt}, false},
      {cfg::SessionConfig{std::nullopt, false}, false},
      {cfg::SessionConfig{std::nullopt, true}, true},
  };
  for (const auto& c : cases) {
    cfg::Config config;
    config.session = c.session;
    auto r = session::SessionProvider::create(config).check();
    ASSERT_FALSE(r);
    // Compares two booleans, so it also checks that an unconfigured session is not reported as
    // Failed. That difference keeps it out of the message shown to the user.
    EXPECT_EQ(r.error().kind() == auth::AuthError::Kind::Failed, c.configured);
    if (c.configured) {
      EXPECT_EQ(r.error().message(), "session: no valid session; sign in from the " +
                                         std::string(vb::brand::get().display_name) + " window");
      // Terminal because asking again cannot produce a session; the user has to sign in.
      EXPECT_TRUE(r.error().source()->is_terminal());
    } else {
      EXPECT_EQ(r.error().message(), "not configured");
    }
  }
}

TEST(AuthFailedSource, GatewayFailuresThatAreTerminal) {
  using GE = vb::gateway::GatewayError;
  using K = GE::Kind;
  // The inner error is the same for each kind, so a row's outcome rests on the kind alone.
  auto client_error = [](K k) {
    return GE::client(k, vb::gateway::http::HttpError(vb::gateway::http::HttpError::Kind::Request, "x"));
  };
  struct Case {
    const char* name;
    GE error;
    bool terminal;
  };
  // Terminal means that trying again would not help. Refusals with 401 and 403 qualify, 429 and
  // 500 may pass. Decode failures are not all alike: those of auth and profile are terminal, those
  // of profile usage and release are not.
  const Case cases[] = {
      {"401", GE::rejected("pat", 401, nullptr), true},
      {"403", GE::rejected("pat", 403, nullptr), true},
      {"429", GE::rejected("pat", 429, nullptr), false},
      {"500", GE::rejected("pat", 500, nullptr), false},
      {"request", client_error(K::PatRequest), false},
      {"auth decode", client_error(K::AuthDecode), true},
      {"profile decode", client_error(K::ProfileDecode), true},
      {"profile usage decode", client_error(K::ProfileUsageDecode), false},
      {"release decode", client_error(K::ReleaseDecode), false},
      {"pubkey missing", GE::pubkey_missing(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::AuthFailedSource::gateway(c.error).is_terminal(), c.terminal) << c.name;
  }
  auto shared = std::make_shared<const vb::fsutil::IoError>(vb::fsutil::IoError::other("configured PAT is empty"));
  // A failure that did not come from the gateway has no status to judge by and counts as terminal.
  EXPECT_TRUE(auth::AuthFailedSource::custom(shared).is_terminal());
  EXPECT_TRUE(auth::AuthFailedSource::loopback("x").is_terminal());
}

TEST(BuildAuthUrl, PathAndEncodedCallback) {
  const std::string link(vb::brand::get().device_link_path);
  struct Case {
    const char* gateway;
    std::optional<std::string> callback;
    std::string expected;
  };
  // All trailing slashes go before the path is added, and without a callback there is no query at
  // all. In the callback, bytes outside letters, digits and "-._~" become upper-case percent
  // codes: a space gives %20, not a plus sign, and the two UTF-8 bytes C3 A9 give %C3%A9.
  const Case cases[] = {
      {"https://gw.example", std::nullopt, "https://gw.example" + link},
      {"https://gw.example//", std::nullopt, "https://gw.example" + link},
      {"https://gw.example/", "http://127.0.0.1:53682/callback",
       "https://gw.example" + link + "?redirect=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback"},
      {"https://gw.example", "a b\xC3\xA9-._~", "https://gw.example" + link + "?redirect=a%20b%C3%A9-._~"},
  };
  for (const auto& c : cases) EXPECT_EQ(session::build_auth_url(c.gateway, c.callback), c.expected);
}

// The command bodies, through the dispatcher.
TEST(CredentialCommands, RunAndCredentialHelper) {
  ChainEnv env;
  {
    // This block has to come before the configuration file is written below, since it relies on
    // the file being absent.
    SCOPED_TRACE("nothing configured");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"b", "run"},
          std::vector<std::string>{"b", "credential-helper", "--host", "claude-desktop"}}) {
      // Only one capture of a stream may be active at a time, so each start needs its matching
      // GetCapturedStderr before the loop comes round.
      testing::internal::CaptureStderr();
      EXPECT_EQ(vb::cli::run_launch(args, vb::cli::Launch{false}), 5) << args[1];
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find(login_hint()), std::string::npos) << err;
    }
  }

  // The dispatcher does not see the config member, so the gateway has to reach it through the file
  // and the PAT through the variable.
  write(env.dir / "config.toml", "gateway_url = \"" + env.gateway.origin() + "\"\n");
  ScopedEnv pat(vb::brand::get().env("PAT"), "vqb_pat_cmd");
  env.answer_pat(bearer_reply("bearer-cmd"));
  // The host is given after an equals sign here and as a separate argument above; both forms are
  // accepted.
  for (std::vector<std::string> args : {std::vector<std::string>{"b", "run"},
                                        std::vector<std::string>{"b", "credential-helper", "--host=claude-desktop"}}) {
    SCOPED_TRACE(args[1]);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vb::cli::run_launch(args, vb::cli::Launch{false}), 0);
    // Compared whole, because a program reading this output must find the JSON line and nothing
    // else on stdout.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              R"({"token":"bearer-cmd","ttl":3600,"headers":{"x-session-id":"sess_test"}})"
              "\n");
  }
  // The second answer came from the cache.
  EXPECT_EQ(env.pat_requests(), 1u);
  // The commands make their own session id, so only its prefix can be foreseen.
  const auto sent = env.gateway.requests().front().header("x-session-id");
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->starts_with("sess_"));
}

TEST(ExchangeSessionPat, RequestAndFailures) {
  using K = vb::gateway::GatewayError::Kind;
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: nothing listens
    std::optional<std::string> pat;
    std::optional<K> kind;
    std::string message_start;
  };
  // Exactly one of pat and kind is set in each row. An answer with status 200 but no pat field is
  // a decode failure, not a refusal.
  const Case cases[] = {
      {"answered", Reply::text(200, R"({"pat":"vqb_pat_new"})", "application/json"), "vqb_pat_new", std::nullopt, ""},
      {"refused", Reply::text(401, R"({"error_description":"code expired"})", "application/json"), std::nullopt,
       K::Rejected, "gateway returned status 401"},
      {"malformed", Reply::text(200, R"({"token":"x"})", "application/json"), std::nullopt, K::AuthDecode,
       "malformed gateway response: "},
      {"nothing listening", std::nullopt, std::nullopt, K::PostRequest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainEnv env;
    if (c.reply) {
      env.gateway.on("POST", "/v1/auth/bridge/session-pat", *c.reply);
    } else {
      env.point_at("http://127.0.0.1:" + std::to_string(closed_port()));
    }
    auto client = env.client();
    // The client and the request are named locals, so they outlive the coroutine even if it holds
    // them by reference.
    vb::gateway::types::auth::SessionPatRequest request{"code-1", "laptop"};
    auto r = rt::block_on(*env.runtime, session::exchange_session_pat(client, request, SessionId("sess_x")));
    if (c.pat) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->pat, *c.pat);
      // Each row has a gateway of its own, so the first request is the one just sent.
      const auto sent = env.gateway.requests().front();
      EXPECT_EQ(sent.body, R"({"code":"code-1","device_name":"laptop"})");
      EXPECT_EQ(sent.header("content-type"), "application/json");
      EXPECT_EQ(sent.header("x-session-id"), "sess_x");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.kind);
      // An empty start fits any message; the wording for a failed connection is left open.
      EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
    }
  }
}
