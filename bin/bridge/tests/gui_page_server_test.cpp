/*
 * Checks the HTTP server that joins a page in a browser to the program's handlers, from the launch
 * address and cookie through scheme requests, posts and navigations to the event stream and the
 * grace time after a page leaves. Page starts a real server with handlers that record under one
 * mutex. A test calls sign_in first, which stores the cookie that get, post and open_events send,
 * and then compares the answers with the records. The last test checks alone where the script tags
 * go in the HTML.
 */
#include <veltranquist_bridge/gui/platform/native/page_server.hpp>
#include <veltranquist_bridge/gui/platform/native/page_shim.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <veltranquist_bridge_testing/matchers.hpp>

#include "gui_http_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace gp = vb::gui::platform;
namespace nat = gp::native;
using namespace std::chrono_literals;
using vb::gui_test::body_of;
using vb::gui_test::http_exchange;
using vb::gui_test::header_of;
using vb::gui_test::RawConnection;
using vb::gui_test::status_of;
using vb::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The handlers record what reaches them; answers are given at once unless a
// test holds them back.
struct Page {
  // Guards the records and the two switches below. The handlers run while the test's thread is
  // waiting for an HTTP answer, so a test takes the lock before touching any of them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<nat::PageMessage> messages;
  std::vector<gp::SchemeRequest> requests;
  std::vector<std::string> navigations;
  int gone = 0;
  bool allow = false;
  bool drop_answers = false;
  // Declared after the mutex, the condition variable and the records, so it is destroyed before
  // them; its handlers use them through `this`.
  std::unique_ptr<nat::PageServer> server;
  std::string cookie;

  explicit Page(std::string init = "window.__init = 1;") {
    nat::PageServerHandlers h;
    h.initialization_script = std::move(init);
    h.on_messages = [this](std::vector<nat::PageMessage> batch) {
      std::lock_guard lock(mutex);
      for (auto& m : batch) messages.push_back(std::move(m));
      changed.notify_all();
    };
    h.on_scheme_request = [this](gp::SchemeRequest r, std::function<void(gp::SchemeResponse)> answer) {
      // The switch is copied under the lock and `answer` is called after the lock is released, so
      // the server's code never runs while Page's mutex is held.
      bool drop;
      {
        std::lock_guard lock(mutex);
        requests.push_back(r);
        drop = drop_answers;
      }
      // Returns without calling `answer`, which leaves the request to the server's own time limit.
      if (drop) return;
      gp::SchemeResponse res;
      // Compares only the beginning, so an address with a query such as ?x=1 gets the page too.
      if (r.uri.starts_with("qj://app/index.html")) {
        res.headers = {{"content-type", "text/html; charset=utf-8"}, {"x-from", "handler"}};
        res.owned_body = "<!DOCTYPE html><html><head><title>t</title></head><body>page</body></html>";
      } else {
        res.status = 404;
        res.headers = {{"content-type", "text/plain; charset=utf-8"}};
        res.owned_body = "not found";
      }
      answer(std::move(res));
    };
    h.on_navigation = [this](std::string url, std::function<void(bool)> answer) {
      bool a;
      {
        std::lock_guard lock(mutex);
        navigations.push_back(url);
        a = allow;
      }
      answer(a);
    };
    h.on_page_gone = [this] {
      std::lock_guard lock(mutex);
      ++gone;
      changed.notify_all();
    };
    // The grace time is short to keep the tests quick, and the 400 ms sleeps below are twice its
    // length; changing one means changing the other. The two-second answer limit bounds the test
    // that drops its answers.
    auto started = nat::PageServer::start(std::move(h), nat::PageServerTimings{.close_grace = 200ms, .answer_timeout = 2s});
    EXPECT_THAT(started, IsOk());
    server = std::move(*started);
  }

  std::uint16_t port() const { return server->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  // The first use of a launch address, as a browser makes it.
  std::string launch() {
    const std::string url = server->launch_url("/index.html");
    const std::string target = url.substr(server->origin().size());
    return http_exchange(port(), "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  }
  // Has to run before get, post or open_events; until then `cookie` is empty and the server
  // answers 403. A failed ASSERT leaves only this method, so the test itself goes on.
  void sign_in() {
    const std::string answer = launch();
    const auto set = header_of(answer, "set-cookie");
    ASSERT_TRUE(set) << answer;
    cookie = set->substr(0, set->find(';'));
  }
  // `extra` is put between the other headers as it is, so each line in it must end with a carriage
  // return and a line feed.
  std::string get(const std::string& target, const std::string& extra = "") {
    return http_exchange(port(), "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie + "\r\n" + extra +
                                "Connection: close\r\n\r\n");
  }
  // The origin is passed in rather than taken from the server, so that tests can also send a
  // foreign one.
  std::string post(const std::string& target, const std::string& body, const std::string& origin) {
    return http_exchange(port(), "POST " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie +
                                "\r\nOrigin: " + origin + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  // Returns once the stream's opening text has been read, so page_connected and deliver can be
  // used straight away. Destroying the returned connection is how a test makes the page leave.
  std::unique_ptr<RawConnection> open_events() {
    auto c = std::make_unique<RawConnection>(port());
    c->send("GET /__qj/events HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie + "\r\n\r\n");
    c->read_until([](const std::string& r) { return r.find("retry: 1000\n\n") != std::string::npos; });
    return c;
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    // `pred` is called with the mutex held and must not lock it again. The result is false if it
    // still does not hold after five seconds.
    return changed.wait_for(lock, 5s, pred);
  }
};

}  // namespace

TEST(PageServer, TheLaunchAddressSetsTheSessionCookieOnce) {
  Page p;
  const std::string url = p.server->launch_url("/index.html");
  EXPECT_THAT(url, StartsWith("http://127.0.0.1:" + std::to_string(p.port()) + "/__qj/launch?t="));
  const std::string target = url.substr(p.server->origin().size());
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + p.host() + "\r\nConnection: close\r\n\r\n";
  const std::string first = http_exchange(p.port(), request);
  EXPECT_EQ(status_of(first), 200);
  const auto cookie = header_of(first, "set-cookie");
  ASSERT_TRUE(cookie);
  EXPECT_THAT(*cookie, ::testing::MatchesRegex("qj_session=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Strict"));
  // The launch page moves on with location.replace, which keeps the used address out of the
  // browser's history.
  EXPECT_THAT(body_of(first), HasSubstr("location.replace(\"/index.html\")"));
  // One-time: the same address again, or a made-up one, is refused.
  EXPECT_EQ(status_of(http_exchange(p.port(), request)), 403);
  EXPECT_EQ(status_of(http_exchange(p.port(), "GET /__qj/launch?t=guess HTTP/1.1\r\nHost: " + p.host() + "\r\nConnection: close\r\n\r\n")), 403);
  // A newer launch address replaces an unused older one.
  const std::string older = p.server->launch_url("/index.html");
  (void)p.server->launch_url("/index.html");
  EXPECT_EQ(status_of(http_exchange(p.port(), "GET " + older.substr(p.server->origin().size()) + " HTTP/1.1\r\nHost: " +
                                             p.host() + "\r\nConnection: close\r\n\r\n")),
            403);
}

TEST(PageServer, NothingIsServedWithoutTheCookieOrWithAnotherHost) {
  Page p;
  p.sign_in();
  const std::string good_cookie = p.cookie;
  struct Case {
    const char* name;
    std::string cookie;
    std::string host;
  };
  const std::string port = std::to_string(p.port());
  // Each case spoils either the cookie or the host and leaves the other valid, so each check is
  // shown to refuse by itself. The host must be exactly the address with its port; even localhost,
  // the same machine, is refused.
  for (const Case& c : {
           Case{"no cookie", "", p.host()},
           Case{"wrong cookie", "qj_session=" + std::string(43, 'A'), p.host()},
           Case{"cookie one character short", good_cookie.substr(0, good_cookie.size() - 1), p.host()},
           Case{"localhost", good_cookie, "localhost:" + port},
           Case{"another port", good_cookie, "127.0.0.1:1"},
           Case{"no port", good_cookie, "127.0.0.1"},
           Case{"rebinding name", good_cookie, "evil.example:" + port},
       }) {
    SCOPED_TRACE(c.name);
    const std::string answer = http_exchange(
        p.port(), "GET /index.html HTTP/1.1\r\nHost: " + c.host + "\r\nCookie: " + c.cookie + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(answer), 403);
    EXPECT_EQ(body_of(answer), "forbidden");
  }
  std::lock_guard lock(p.mutex);
  // Refused requests stop before the scheme handler. The launch in sign_in leaves no entry either,
  // as the server answers it by itself.
  EXPECT_TRUE(p.requests.empty());
}

TEST(PageServer, PagesComeFromTheSchemeHandlerWithTheShimInjected) {
  Page p;
  p.sign_in();
  const std::string answer = p.get("/index.html?x=1");
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_EQ(header_of(answer, "x-from"), "handler");
  // The tags go directly behind the head tag, so both scripts run before any script of the page,
  // the shim first and then the initialization script.
  EXPECT_EQ(body_of(answer),
            "<!DOCTYPE html><html><head><script src=\"/__qj/shim.js\"></script><script src=\"/__qj/init.js\">"
            "</script><title>t</title></head><body>page</body></html>");
  // The handler's own status and body are passed on, and plain text gets no script tags.
  const std::string missing = p.get("/assets/none.css");
  EXPECT_EQ(status_of(missing), 404);
  EXPECT_EQ(body_of(missing), "not found");
  {
    std::lock_guard lock(p.mutex);
    ASSERT_EQ(p.requests.size(), 2u);
    EXPECT_EQ(p.requests[0].uri, "qj://app/index.html?x=1");
    EXPECT_EQ(p.requests[0].method, "GET");
    EXPECT_EQ(p.requests[1].uri, "qj://app/assets/none.css");
  }
  EXPECT_EQ(body_of(p.get("/__qj/init.js")), "window.__init = 1;");
  EXPECT_EQ(body_of(p.get("/__qj/shim.js")), std::string(nat::shim_script()));
  EXPECT_EQ(status_of(p.get("/__qj/other")), 404);
}

TEST(PageServer, AnUnansweredRequestEndsWith503) {
  Page p;
  p.sign_in();
  {
    std::lock_guard lock(p.mutex);
    p.drop_answers = true;
  }
  EXPECT_EQ(status_of(p.get("/index.html")), 503);
}

TEST(PageServer, PostsNeedTheOwnOriginAndArriveInOrder) {
  Page p;
  p.sign_in();
  const std::string origin = p.server->origin();
  // Cookie and body are valid in this post and the next, so the origin alone causes the 403.
  // Browsers send "null" for pages without an origin of their own, such as sandboxed frames.
  EXPECT_EQ(status_of(p.post("/__qj/post", R"([{"kind":"ipc","text":"x"}])", "http://evil.example")), 403);
  EXPECT_EQ(status_of(p.post("/__qj/post", R"([{"kind":"ipc","text":"x"}])", "null")), 403);
  EXPECT_EQ(status_of(p.post("/__qj/post", R"([{"kind":"nope"}])", origin)), 400);
  EXPECT_EQ(status_of(p.post("/__qj/post", R"([{"kind":"ipc","text":"{\"id\":1}"},{"kind":"ipc","text":"é\n2"}])", origin)),
            204);
  EXPECT_EQ(status_of(p.post("/__qj/post",
                             R"([{"kind":"resize","width":800,"height":600,"scale":2},)"
                             R"({"kind":"new-window","url":")" + origin + R"(/assets/x.html"},)"
                             R"({"kind":"new-window","url":"https://example.com/"}])",
                             origin)),
            204);
  std::lock_guard lock(p.mutex);
  // Two messages from the first accepted post and three from the second; the refused posts added
  // nothing. The list is read without waiting, which relies on the server calling on_messages
  // before it answers 204.
  ASSERT_EQ(p.messages.size(), 5u);
  // The text is decoded once with the batch, so the escaped quotes are plain again but the JSON
  // inside stays a string. In the next message the two characters \n have become a line break.
  EXPECT_EQ(p.messages[0].text, "{\"id\":1}");
  EXPECT_EQ(p.messages[1].text, "é\n2");
  EXPECT_EQ(p.messages[2].kind, nat::PageMessageKind::Resize);
  EXPECT_EQ(p.messages[2].width, 800);
  // The page's own addresses reach the handlers as the private scheme's.
  EXPECT_EQ(p.messages[3].url, "qj://app/assets/x.html");
  EXPECT_EQ(p.messages[4].url, "https://example.com/");
}

TEST(PageServer, NavigationsAreAnsweredByTheHandler) {
  Page p;
  p.sign_in();
  const std::string origin = p.server->origin();
  EXPECT_EQ(body_of(p.post("/__qj/navigate", R"({"url":"https://example.com/doc"})", origin)), R"({"allow":false})");
  {
    std::lock_guard lock(p.mutex);
    p.allow = true;
  }
  // The handler is asked anew for each navigation, so the changed switch takes effect at once,
  // with no earlier answer reused.
  EXPECT_EQ(body_of(p.post("/__qj/navigate", R"({"url":"about:blank"})", origin)), R"({"allow":true})");
  std::lock_guard lock(p.mutex);
  EXPECT_THAT(p.navigations, ElementsAre("https://example.com/doc", "about:blank"));
}

TEST(PageServer, ScriptsReachTheConnectedPageInOrder) {
  Page p;
  p.sign_in();
  EXPECT_FALSE(p.server->page_connected());
  auto refused = p.server->deliver("x()");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no page is connected to the settings window");

  auto events = p.open_events();
  // The predicate never holds, so read_until gives back what it has after 10 ms. That begins with
  // the status line, because it returns everything read on the connection so far.
  EXPECT_THAT(events->read_until([](const std::string&) { return false; }, 10ms), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(p.server->page_connected());
  EXPECT_THAT(p.server->deliver("one()"), IsOk());
  // Holds both an escaped and a real line break. Each script travels as one JSON string, so the
  // real ones become \r\n escapes and the one already escaped gets a second backslash. A raw line
  // break would split the event, whose end is a blank line.
  EXPECT_THAT(p.server->deliver("two(\"a\\nb\")\r\nthree()"), IsOk());
  const std::string got = events->read_until(
      [](const std::string& r) { return r.find("three()") != std::string::npos; });
  EXPECT_THAT(got, HasSubstr("data: \"one()\"\n\ndata: \"two(\\\"a\\\\nb\\\")\\r\\nthree()\"\n\n"));

  // Without the cookie no stream opens.
  EXPECT_EQ(status_of(http_exchange(p.port(), "GET /__qj/events HTTP/1.1\r\nHost: " + p.host() + "\r\nConnection: close\r\n\r\n")),
            403);
}

TEST(PageServer, APageGoneForTheGraceTimeIsReportedOnce) {
  Page p;
  p.sign_in();
  {
    // Leaving the block closes the second stream and then this one. Two streams end, yet only one
    // report may follow.
    auto events = p.open_events();
    // A reload: the next stream comes before the grace time is up.
    auto second = p.open_events();
  }
  EXPECT_TRUE(p.wait([&] { return p.gone > 0; }));
  EXPECT_FALSE(p.server->page_connected());
  // Twice the grace time, long enough for a second report to show up in the count.
  std::this_thread::sleep_for(400ms);
  std::lock_guard lock(p.mutex);
  EXPECT_EQ(p.gone, 1);
}

TEST(PageServer, AReloadWithinTheGraceTimeIsNoClose) {
  Page p;
  p.sign_in();
  auto first = p.open_events();
  // Closing the only stream starts the grace time, and the next stream has to open within its 200
  // ms.
  first.reset();
  auto second = p.open_events();
  // Without the new stream the report would have come after about 200 ms, so by now `gone` would
  // be 1.
  std::this_thread::sleep_for(400ms);
  std::lock_guard lock(p.mutex);
  EXPECT_EQ(p.gone, 0);
}

TEST(PageShim, GoesAfterTheHeadTagOrTheDoctype) {
  const std::string tags = "<script src=\"/__qj/shim.js\"></script>";
  // The head tag is found whatever its case, and the tags go after its closing bracket, past any
  // attributes.
  EXPECT_EQ(nat::inject_shim("<html><HEAD lang=x><title>t</title>", false), "<html><HEAD lang=x>" + tags + "<title>t</title>");
  // Without a head tag the tags follow the doctype; anything but a comment or space in front of it
  // would put the browser in quirks mode.
  EXPECT_EQ(nat::inject_shim("<!doctype html><p>x", false), "<!doctype html>" + tags + "<p>x");
  // "<header>" starts with the same letters but is not a head tag. As there is no doctype either,
  // the tags go to the very front.
  EXPECT_EQ(nat::inject_shim("<header>no head</header>", false), tags + "<header>no head</header>");
  // The second argument adds the initialization script's tag, placed after the shim's.
  EXPECT_EQ(nat::inject_shim("<head>", true), "<head>" + tags + "<script src=\"/__qj/init.js\"></script>");
}
