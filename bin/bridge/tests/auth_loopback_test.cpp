// Browser sign-in through the loopback callback listener, driven by a
// scripted browser that follows the test gateway's redirect. The listener's
// ports are fixed, so these tests run in a private network namespace.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <veltranquist_bridge/auth/loopback.hpp>
#include <veltranquist_bridge/cli/login/login.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "home_test_support.hpp"
#include "proxy_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace lb = veltranquist_bridge::auth::loopback;
using vb::proxy_test::RawServer;
using vq_test_gateway::query_param;

// Sends one request to 127.0.0.1:port and returns everything until the server closes.
std::string raw_request(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // A refused connection leaves the result empty, so callers see "" and not an error.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    RawServer::send_all(fd, request);
    char buf[1024];
    // Reads until recv gives 0 at the end of the stream or -1 on an error. It blocks for as long
    // as the server keeps the connection open, hence the "Connection: close" that get sends.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

std::string get(std::uint16_t port, std::string_view target, std::string_view method = "GET") {
  return raw_request(port, std::string(method) + " " + std::string(target) +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// "http://127.0.0.1:{port}{target}" split into its port and target.
std::pair<std::uint16_t, std::string> split(const std::string& url) {
  const auto host = url.find("127.0.0.1:") + 10;
  const auto slash = url.find('/', host);
  return {static_cast<std::uint16_t>(std::stoi(url.substr(host, slash - host))), url.substr(slash)};
}

// Opens the sign-in URL as a browser would, on a thread of its own: `before`
// may send requests of its own to the callback port first (it gets the port
// and the state the bridge sent); then the gateway's page is fetched and its
// redirect followed. The callback's answer is kept.
class ScriptedBrowser final : public lb::BrowserOpener {
 public:
  using Before = std::function<void(std::uint16_t port, const std::string& state)>;
  // With follow false the thread stops after `before`, so no callback from the gateway's redirect
  // arrives.
  explicit ScriptedBrowser(Before before = {}, bool follow = true) : before_(std::move(before)), follow_(follow) {}
  // The thread uses this object's members, and destroying a std::thread that is still joinable
  // ends the process, so it is joined here if the test has not done so.
  ~ScriptedBrowser() override {
    if (thread_.joinable()) thread_.join();
  }

  // Returns at once and leaves the requests to the thread. The caller has to go on and serve the
  // callback that this same browser will request, so fetching the page here would block both
  // sides.
  vb::fsutil::IoResult<> open(const std::string& url) override {
    opened = url;
    thread_ = std::thread([this, url] {
      auto [gw_port, target] = split(url);
      // The redirect parameter is itself a full URL, so split can take the callback port from it
      // before the gateway has been asked for anything.
      const auto callback = query_param(target, "redirect").value_or("");
      const auto state = query_param(target, "state").value_or("");
      if (before_) before_(split(callback).first, state);
      if (!follow_) return;
      const std::string page = get(gw_port, target);
      // "Location: " is 10 characters long, so the value starts at at + 10 and runs to the next
      // line end. A page without that header ends the thread and leaves `answer` empty.
      const auto at = page.find("Location: ");
      if (at == std::string::npos) return;
      const std::string location = page.substr(at + 10, page.find("\r\n", at) - at - 10);
      auto [cb_port, cb_target] = split(location);
      answer = get(cb_port, cb_target);
    });
    return {};
  }
  // Call this before reading `answer` or anything that `before` wrote: both are written on the
  // browser's thread, and the sign-in can finish before that thread has read its reply.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Set on the caller's thread before the browser's thread starts, unlike `answer`.
  std::string opened;
  std::string answer;

 private:
  Before before_;
  bool follow_;
  std::thread thread_;
};

// Stands for a machine where no browser can be launched; its error text is expected in the log.
class FailingBrowser final : public lb::BrowserOpener {
 public:
  vb::fsutil::IoResult<> open(const std::string&) override {
    return std::unexpected(vb::fsutil::IoError::other("no display"));
  }
};

// A private network, a home and the test gateway's sign-in page.
struct SignInEnv {
  vb::home_test::TempHome home{false};
  bool ready = false;
  SignInEnv() {
    std::string why;
    // The namespace is entered before anything is started, because a socket stays in the network
    // namespace it was created in. When this fails nothing is started, and VQ_SIGN_IN_ENV reads
    // `ready` to leave the test.
    ready = vb::proxy_test::enter_private_network(why);
    if (!ready) return;
    home.start();
    // The page redirects with the code "c/1 x", whose slash and space have to survive
    // percent-encoding and decoding.
    home.gw().handle("GET", std::string(vb::brand::get().device_link_path), vq_test_gateway::sign_in_page("c/1 x"));
  }
  // Binds a fresh listener, hands it over to the sign-in and runs that to its end. The browser is
  // only borrowed and has to outlive the call.
  std::expected<std::string, vb::auth::AuthError> sign_in(lb::BrowserOpener& browser,
                                                          std::chrono::milliseconds deadline = lb::kCallbackDeadline) {
    auto server = lb::LoopbackServer::bind(*home.rt);
    EXPECT_TRUE(server) << server.error().message();
    return home.run(lb::browser_sign_in(std::move(*server), home.origin(), browser, deadline));
  }
};

// This is a macro because FAIL and GTEST_SKIP return from the function they stand in, which must
// be the test itself, and because `env` has to live in the test's scope. With CI set, a missing
// namespace is a failure, so the tests cannot be skipped there unnoticed.
#define VQ_SIGN_IN_ENV(env)                                                   \
  SignInEnv env;                                                              \
  if (!env.ready) {                                                           \
    if (std::getenv("CI")) FAIL() << "a private network namespace is needed"; \
    GTEST_SKIP() << "no private network namespace";                           \
  }

TEST(LoopbackBind, TakesTheFirstFreeCallbackPort) {
  VQ_SIGN_IN_ENV(env);
  // These servers do nothing with their connections and serve only to hold the first two ports,
  // which leaves 8769 as the first free one.
  RawServer a([](int) {}, 8767), b([](int) {}, 8768);
  auto server = lb::LoopbackServer::bind(*env.home.rt);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(server->port(), 8769);
  EXPECT_EQ(server->callback_url().as_str(), "http://127.0.0.1:8769/callback");
  // `server` still holds 8769, so taking 8770 as well leaves none of the four ports free for the
  // second bind.
  RawServer d([](int) {}, 8770);
  auto none = lb::LoopbackServer::bind(*env.home.rt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "every loopback callback port is already in use (8767, 8768, 8769, 8770); another application is holding "
            "them \u2014 close it and sign in again");
}

// The listener closes each callback connection first, so the port holds a
// connection in TIME_WAIT for a minute after a sign-in; the next sign-in still
// gets it.
TEST(LoopbackBind, APortLeftByAFinishedSignInIsTakenAgain) {
  VQ_SIGN_IN_ENV(env);
  // Each round must get 8767 again; moving on to 8768 would show that the last round's closed
  // connection still blocked the port.
  for (int round = 0; round < 5; ++round) {
    auto server = lb::LoopbackServer::bind(*env.home.rt);
    ASSERT_TRUE(server) << "round " << round << ": " << server.error().message();
    EXPECT_EQ(server->port(), 8767) << "round " << round;
    ScriptedBrowser browser;
    auto code =
        env.home.run(lb::browser_sign_in(std::move(*server), env.home.origin(), browser, lb::kCallbackDeadline));
    browser.join();
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, "c/1 x");
  }
}

TEST(LoopbackSignIn, OnlyAGetOfTheCallbackWithNoOtherStateCounts) {
  VQ_SIGN_IN_ENV(env);
  std::vector<std::string> ignored;
  // These requests run before the gateway's page is fetched, and each waits for its answer, so all
  // five reach the listener ahead of the real callback. Each is wrong in one way: the path, the
  // method or the state.
  ScriptedBrowser browser([&](std::uint16_t port, const std::string& state) {
    ignored.push_back(get(port, "/favicon.ico"));
    ignored.push_back(get(port, "/callback?code=forged&state=" + state, "POST"));
    ignored.push_back(get(port, "/callback?code=forged&state=not-" + state));
    ignored.push_back(get(port, "/elsewhere?code=forged&state=" + state));
    // A refusal that carries another state is ignored too, so an older sign-in cannot end this
    // one.
    ignored.push_back(get(port, "/callback?error=access_denied&state=old-" + state));
  });
  auto code = env.sign_in(browser);
  browser.join();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, "c/1 x");  // decoded from the percent-encoded callback
  ASSERT_EQ(ignored.size(), 5u);
  // Every stray request is answered with 404 and the listener goes on waiting, which is why the
  // code above is the gateway's and not "forged".
  for (const auto& answer : ignored) EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;

  EXPECT_NE(browser.opened.find("?redirect=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << browser.opened;
  EXPECT_NE(browser.opened.find("%2Fcallback&state="), std::string::npos) << browser.opened;
  const std::string page(lb::kSuccessPage);
  // The size is pinned because the expected Content-Length below is written out as 450; a change
  // to the page needs both numbers changed.
  EXPECT_EQ(page.size(), 450u);
  EXPECT_EQ(browser.answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 450\r\n"
            "Connection: close\r\n\r\n" +
                page);
}

// The sign-in link names only the redirect; a gateway that does not send the
// state back redirects with the code alone.
TEST(LoopbackSignIn, ACallbackWithoutTheStateIsTaken) {
  VQ_SIGN_IN_ENV(env);
  env.home.gw().handle("GET", std::string(vb::brand::get().device_link_path), [](const auto& r) {
    vq_test_gateway::Reply reply = vq_test_gateway::Reply::text(302, "");
    reply.headers.emplace_back("Location", *query_param(r.target, "redirect") + "?code=c-2");
    return reply;
  });
  ScriptedBrowser browser;
  auto code = env.sign_in(browser);
  browser.join();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, "c-2");
  EXPECT_TRUE(browser.answer.starts_with("HTTP/1.1 200 OK\r\n")) << browser.answer;
}

TEST(LoopbackSignIn, DashboardErrorGetsTheFailurePage) {
  VQ_SIGN_IN_ENV(env);
  // Sends the right state with an empty code before the error, so the answer depends on the error
  // being looked for even when a code parameter is present.
  env.home.gw().handle("GET", std::string(vb::brand::get().device_link_path), [](const auto& r) {
    vq_test_gateway::Reply reply = vq_test_gateway::Reply::text(302, "");
    reply.headers.emplace_back("Location", *query_param(r.target, "redirect") +
                                               "?code=&error=access_denied&state=" + *query_param(r.target, "state"));
    return reply;
  });
  ScriptedBrowser browser;
  auto code = env.sign_in(browser);
  browser.join();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "session: dashboard reported error: access_denied");
  EXPECT_EQ(lb::kFailurePage.size(), 437u);
  EXPECT_TRUE(browser.answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << browser.answer;
  // The blank line ends the headers, so this checks that the body is the failure page and nothing
  // else.
  EXPECT_TRUE(browser.answer.ends_with(std::string("\r\n\r\n") + std::string(lb::kFailurePage)));
}

TEST(LoopbackSignIn, DeadlineEndsItAndAnUnopenedBrowserIsReported) {
  VQ_SIGN_IN_ENV(env);
  vb::obs::capture::Capture capture;
  FailingBrowser browser;
  // A browser that cannot be launched does not end the sign-in: the listener still waits out the
  // deadline, since the user can open the logged address by hand. One second keeps that wait
  // short.
  auto code = env.sign_in(browser, std::chrono::seconds(1));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "session: timed out after 1s waiting for browser callback");
  EXPECT_EQ(capture.with_message("could not launch browser automatically: no display").size(), 1u);
  auto manual = capture.events();
  EXPECT_TRUE(std::any_of(manual.begin(), manual.end(),
                          [](const auto& e) { return e.message.starts_with("open manually: http://127.0.0.1:"); }));
}

TEST(LoopbackSignIn, LoginTakesTheBrowsersCodeAndRedeemsIt) {
  VQ_SIGN_IN_ENV(env);
  // With 8767 and 8768 held, sso_code has to bind 8769 itself, and that port is looked for in the
  // opened URL below.
  RawServer a([](int) {}, 8767), b([](int) {}, 8768);
  env.home.gw().on("POST", "/v1/auth/bridge/session-pat",
                   vq_test_gateway::Reply::text(200, R"({"pat":"vqb_pat_x.secret"})", "application/json"));
  ScriptedBrowser browser;
  auto code = env.home.run(vb::cli::login::sso_code(env.home.origin(), *env.home.rt, browser));
  browser.join();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, "c/1 x");
  EXPECT_NE(browser.opened.find("%3A8769%2Fcallback&state="), std::string::npos) << browser.opened;
  // The second half of a login: the code is posted to the gateway with the device name and
  // exchanged for the PAT in the canned reply.
  auto pat = env.home.run(vb::cli::login::redeem_code(env.home.origin(), *env.home.http, *code, "laptop"));
  ASSERT_TRUE(pat) << pat.error().message();
  EXPECT_EQ(*pat, "vqb_pat_x.secret");
  // The code is sent decoded, as "c/1 x", and not in the percent-encoded form the callback
  // carried.
  EXPECT_EQ(env.home.gw().requests().back().body, R"({"code":"c/1 x","device_name":"laptop"})");
}

TEST(LoopbackParseCode, RequestLines) {
  struct Case {
    const char* line;
    std::optional<std::string> code;
    std::string error;
  };
  // An empty code is passed over for a later one, but an error parameter wins even when it is
  // empty and a code follows. A '+' becomes a space and the malformed "%zz1" is kept as it stands.
  // "%FF" decodes to a byte that is not valid UTF-8, so the code counts as missing.
  const Case cases[] = {
      {"GET /callback?code=a%2Fb&state=s HTTP/1.1", "a/b", ""},
      {"GET /callback?code=a+b HTTP/1.1", "a b", ""},
      {"GET /callback?code=%zz1 HTTP/1.1", "%zz1", ""},
      {"GET /callback?code=&code=second HTTP/1.1", "second", ""},
      {"GET /callback?code=&error=access_denied HTTP/1.1", std::nullopt, "dashboard reported error: access_denied"},
      {"GET /callback?error=&code=x HTTP/1.1", std::nullopt, "dashboard reported error: "},
      {"GET /callback?code=%FF HTTP/1.1", std::nullopt, "callback missing ?code=... parameter"},
      {"GET /favicon.ico HTTP/1.1", std::nullopt, "callback missing ?code=... parameter"},
      {"POST /callback?code=x HTTP/1.1", std::nullopt, "unexpected method POST"},
  };
  for (const auto& c : cases) {
    auto r = lb::parse_code(c.line);
    // `error` is compared only in rows without a code; the other rows leave it empty.
    if (c.code) {
      ASSERT_TRUE(r) << c.line << ": " << r.error().message();
      EXPECT_EQ(*r, *c.code) << c.line;
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().message(), c.error) << c.line;
    }
  }
}

}  // namespace
