// The browser-backed web view's loopback listener, on Beast over an I/O
// context of its own that one owned thread drives.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/platform/native/page_server.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <sodium.h>

#include <deque>
#include <mutex>
#include <optional>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/gui/platform/native/page_shim.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_json/writer.hpp>

namespace veltranquist_bridge::gui::platform::native {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::platform::native";
// An operation awaited with this token hands back its error_code as the first tuple element
// instead of throwing, so a closed connection is an ordinary branch in the coroutines below.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kCookie = "qj_session";
// Headers beyond 16384 bytes make the read in session fail, which closes the connection without a
// response.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// The page's requests are small; this only bounds a runaway one.
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;
constexpr std::string_view kReserved = "/__qj/";

// 32 random bytes become 43 characters of unpadded URL-safe base64 (256 bits at 6 per character,
// rounded up), so the text fits into a query or a cookie without escaping.
std::string random_text() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return base64::encode_url_no_pad(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// One connected page's event stream.
struct Stream {
  explicit Stream(const asio::any_io_executor& ex) : wake(ex) {}
  std::deque<std::string> queue;  // under Impl::mutex
  asio::steady_timer wake;        // the listener's thread only
};

// Returns the first match, not percent-decoded, as a view into target. For "/x?a=1&t=abc" and the
// name "t" it skips "a=1" and yields "abc"; "t=" yields an empty value, while a bare "t" counts as
// absent.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The size test comes first so that indexing at name.size() stays inside pair; the '=' test
    // keeps "tt=5" from matching "t".
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Same matching as query_value, but pairs are split at ';' and the spaces that follow it are
// dropped: "a=1; qj_session=xyz" yields "xyz". The view points into header, so the request must
// outlive it.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// The page's own addresses as its handlers know them.
std::string app_url(std::string_view origin, std::string_view url) {
  if (!url.starts_with(origin)) return std::string(url);
  const std::string_view rest = url.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::string(url);
  std::string out = "qj://app";
  if (rest.empty() || rest.front() != '/') out += '/';
  out += rest;
  return out;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response plain(const Request& req, http::status status, std::string_view text) {
  Response res(status, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(text);
  // Mirrors the request's wish, which session later reads back from the response to decide whether
  // to keep the connection.
  res.keep_alive(req.keep_alive());
  // Sets Content-Length from the body, so it has to follow the body assignment.
  res.prepare_payload();
  return res;
}

Response content(const Request& req, std::string_view type, std::string body) {
  Response res(http::status::ok, req.version());
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("x-content-type-options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// A 204 carries neither body nor Content-Length, hence no prepare_payload here.
Response no_content(const Request& req) {
  Response res(http::status::no_content, req.version());
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  return res;
}

}  // namespace

// An answer the main thread gives later. The waiting request's timer lives in
// its coroutine; the answer cancels it through the listener's thread.
template <class T>
struct Answer {
  std::mutex mutex;
  // Still empty once done is set when the responder was dropped without a call.
  std::optional<T> value;
  bool done = false;
  asio::steady_timer* timer = nullptr;  // set while a request waits
};

struct PageServer::Impl {
  // Declared first so that it is destroyed after the acceptor and timer bound to it. The hint 1
  // tells Asio that a single thread runs it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer grace{io};
  std::uint16_t port = 0;
  std::string host;    // "127.0.0.1:{port}"
  std::string origin;  // "http://127.0.0.1:{port}"
  // Made once in start and kept for the listener's life; each successful launch hands out this
  // same value as the cookie.
  std::string secret;
  PageServerHandlers handlers;
  PageServerTimings timings;

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Stream>> streams;
  struct Launch {
    std::string token;
    std::string path;
  };
  std::optional<Launch> launch;
  std::size_t open_streams = 0;  // the listener's thread only
  // Weak because a strong pointer to itself would keep Impl alive for ever; responders copy it so
  // that they can outlive the listener.
  std::weak_ptr<Impl> self;

  template <class T>
  std::function<void(T)> responder(const std::shared_ptr<Answer<T>>& answer);
  template <class T>
  asio::awaitable<std::optional<T>> wait(std::shared_ptr<Answer<T>> answer);

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<void> events(beast::tcp_stream& stream);
  asio::awaitable<Response> answer(Request& req);
  Response launch_page(const Request& req);
  void stream_opened(const std::shared_ptr<Stream>& s);
  void stream_closed(const std::shared_ptr<Stream>& s);
};

namespace {

// The first call wins: done is set under the lock, so a second answer, or the empty one from
// ~Responder after a real one, changes nothing. When the listener no longer exists, the value is
// stored but nobody is woken.
template <class T>
void fulfil(const std::weak_ptr<PageServer::Impl>& owner, const std::shared_ptr<Answer<T>>& answer,
            std::optional<T> value) {
  {
    std::lock_guard lock(answer->mutex);
    if (answer->done) return;
    answer->done = true;
    answer->value = std::move(value);
  }
  auto impl = owner.lock();
  if (!impl) return;
  // Timers are not thread-safe, so the cancel runs on the listener's thread. The pointer is read
  // again there under the lock, because the waiting request may have timed out and cleared it by
  // then.
  asio::post(impl->io, [answer] {
    std::lock_guard lock(answer->mutex);
    if (answer->timer) answer->timer->cancel();
  });
}

// Answers once; dropped unanswered, it answers "nothing" so the request ends.
template <class T>
struct Responder {
  Responder(std::weak_ptr<PageServer::Impl> o, std::shared_ptr<Answer<T>> a) : owner(std::move(o)), answer(std::move(a)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { fulfil<T>(owner, answer, std::nullopt); }
  std::weak_ptr<PageServer::Impl> owner;
  std::shared_ptr<Answer<T>> answer;
};

}  // namespace

template <class T>
std::function<void(T)> PageServer::Impl::responder(const std::shared_ptr<Answer<T>>& answer) {
  // std::function needs a copyable target, so its copies share one Responder; its destructor, and
  // with it the empty answer, runs when the last copy goes.
  auto r = std::make_shared<Responder<T>>(self, answer);
  return [r](T value) { fulfil<T>(r->owner, r->answer, std::move(value)); };
}

// Suspends the request until fulfil cancels the timer or answer_timeout passes. An empty result
// means that the responder was dropped or the time ran out, and the callers turn both into a 503.
template <class T>
asio::awaitable<std::optional<T>> PageServer::Impl::wait(std::shared_ptr<Answer<T>> answer) {
  asio::steady_timer timer(io, timings.answer_timeout);
  {
    std::lock_guard lock(answer->mutex);
    // The handler may have answered before this coroutine got here; waiting then would last the
    // full timeout, as no later cancel would come.
    if (answer->done) co_return std::move(answer->value);
    answer->timer = &timer;
  }
  // No wake-up is lost between publishing the timer and this wait: the cancel is posted to the
  // same single thread and can only run once the coroutine has suspended. Whether the timer
  // expired or was cancelled does not matter, as only value decides.
  co_await timer.async_wait(tok);
  std::lock_guard lock(answer->mutex);
  // The timer lives in this coroutine's frame, so the pointer has to go before the frame does.
  answer->timer = nullptr;
  co_return std::move(answer->value);
}

void PageServer::Impl::stream_opened(const std::shared_ptr<Stream>& s) {
  {
    std::lock_guard lock(mutex);
    streams.push_back(s);
  }
  ++open_streams;
  // Ends a running grace period, so a page that reloads and reconnects in time is not reported as
  // gone.
  grace.cancel();
}

void PageServer::Impl::stream_closed(const std::shared_ptr<Stream>& s) {
  {
    std::lock_guard lock(mutex);
    std::erase(streams, s);
  }
  if (--open_streams > 0) return;
  // The event stream tells the browser to reconnect after 1000 ms, inside the default grace of
  // 2000 ms, so one dropped connection normally does not count as a closed window.
  grace.expires_after(timings.close_grace);
  grace.async_wait([this](error_code ec) {
    // A stream opened during the grace time cancels the wait and sets ec. The count covers the
    // case where the timer had already expired and this handler was queued when the stream opened.
    if (ec || open_streams > 0) return;
    if (handlers.on_page_gone) handlers.on_page_gone();
  });
}

// Trades the one-time token for the session cookie. A wrong or missing token gets 403 and leaves
// the pending launch usable.
Response PageServer::Impl::launch_page(const Request& req) {
  const auto presented = query_value(req.target(), "t");
  std::optional<std::string> path;
  {
    std::lock_guard lock(mutex);
    // Comparing and clearing happen under one lock, so a token is spent by its first match and
    // launch_url cannot replace it halfway.
    if (presented && launch && proxy::secret::constant_time_eq(*presented, launch->token)) {
      path = std::move(launch->path);
      launch.reset();
    }
  }
  if (!path) return plain(req, http::status::forbidden, "forbidden");
  std::string to;
  veltranquist_json::append_escaped(to, *path);
  // The path is written as an escaped script string. location.replace keeps the launch address,
  // whose token is now spent, out of the page's history, so going back does not land on a 403.
  Response res = content(req, "text/html; charset=utf-8",
                         "<!DOCTYPE html><meta charset=\"utf-8\"><title></title><script>location.replace(" + to +
                             ")</script>");
  res.set(http::field::set_cookie, std::string(kCookie) + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
  return res;
}

// Reached only after session has checked host, origin and cookie. The fixed paths are tried first,
// and what remains goes to the scheme handler.
asio::awaitable<Response> PageServer::Impl::answer(Request& req) {
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;

  if (path == kShimPath && get) co_return content(req, "text/javascript; charset=utf-8", std::string(shim_script()));
  if (path == kInitPath && get) {
    co_return content(req, "text/javascript; charset=utf-8", handlers.initialization_script);
  }
  if (path == kPostPath && req.method() == http::verb::post) {
    // The batch is parsed as a whole: one malformed message rejects all of them and none reaches
    // the handler.
    auto batch = veltranquist_json::from_str<std::vector<PageMessage>>(req.body());
    if (!batch) co_return plain(req, http::status::bad_request, batch.error().message());
    for (PageMessage& m : *batch) {
      if (m.url) m.url = app_url(origin, *m.url);
    }
    // The 204 that follows confirms the hand-over, not that the messages have been acted on.
    if (handlers.on_messages) handlers.on_messages(std::move(*batch));
    co_return no_content(req);
  }
  if (path == kNavigatePath && req.method() == http::verb::post) {
    auto question = veltranquist_json::from_str<NavigationQuestion>(req.body());
    if (!question) co_return plain(req, http::status::bad_request, question.error().message());
    // Without a navigation handler the default answer applies, and its allow is false.
    if (!handlers.on_navigation) co_return content(req, "application/json", veltranquist_json::to_string(NavigationAnswer{}));
    auto pending = std::make_shared<Answer<bool>>();
    handlers.on_navigation(app_url(origin, question->url), responder<bool>(pending));
    auto allow = co_await wait(pending);
    // No decision in time is an error response, kept distinct from an explicit refusal.
    if (!allow) co_return plain(req, http::status::service_unavailable, "unavailable");
    co_return content(req, "application/json", veltranquist_json::to_string(NavigationAnswer{*allow}));
  }
  // Unknown reserved paths, and known ones asked for with another method, end here and never reach
  // the scheme handler.
  if (path.starts_with(kReserved)) co_return plain(req, http::status::not_found, "not found");

  if (!handlers.on_scheme_request) co_return plain(req, http::status::not_found, "not found");
  auto pending = std::make_shared<Answer<SchemeResponse>>();
  handlers.on_scheme_request(SchemeRequest{"qj://app" + std::string(target), std::string(req.method_string())},
                             responder<SchemeResponse>(pending));
  auto answered = co_await wait(pending);
  if (!answered) co_return plain(req, http::status::service_unavailable, "unavailable");

  Response res(static_cast<http::status>(answered->status), req.version());
  bool html = false;
  for (const auto& [name, value] : answered->headers) {
    // insert, unlike set, keeps repeated headers of the same name.
    res.insert(name, value);
    if (beast::iequals(name, "content-type") && std::string_view(value).starts_with("text/html")) html = true;
  }
  // Only HTML gets the shim. Injection can change the length, so prepare_payload below must run
  // after it and replaces a Content-Length the handler supplied.
  res.body() = html ? inject_shim(answered->body(), !handlers.initialization_script.empty())
                    : std::string(answered->body());
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  co_return res;
}

asio::awaitable<void> PageServer::Impl::events(beast::tcp_stream& stream) {
  using namespace asio::experimental::awaitable_operators;
  // Lifts the deadline that session set for the request, since this response stays open for as
  // long as the page does.
  stream.expires_never();
  tcp::socket& socket = stream.socket();
  auto s = std::make_shared<Stream>(socket.get_executor());
  // Registered before the head is written, so scripts delivered in the meantime wait in the queue
  // instead of being refused.
  stream_opened(s);
  // The stream ends with the connection, so no length or chunking is needed.
  static constexpr std::string_view head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\nretry: 1000\n\n";

  auto writer = [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), tok);
    if (ec) co_return;
    for (;;) {
      std::deque<std::string> scripts;
      {
        std::lock_guard lock(mutex);
        // Takes the whole queue at once, so the lock is not held during the write and several
        // waiting scripts leave in one write, still in order.
        scripts.swap(s->queue);
      }
      std::string frames;
      if (scripts.empty()) {
        s->wake.expires_after(timings.keep_alive);
        auto [wait_ec] = co_await s->wake.async_wait(tok);
        // The queue is read again rather than assumed filled. A cancel that arrives during a write
        // hits no wait, but the next pass finds its script anyway.
        if (wait_ec) continue;  // woken: something was queued
        frames = ": keep-alive\n\n";
      }
      for (const std::string& script : scripts) {
        frames += "data: ";
        // Escaping keeps line breaks out of the frame; a raw one would end the data line in the
        // middle of the script.
        veltranquist_json::append_escaped(frames, script);
        frames += "\n\n";
      }
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(frames), tok);
      if (wec) co_return;
    }
  };
  // The page sends nothing more on this connection, so the bytes read are discarded; the read is
  // there to notice the close at once rather than at the next failed write.
  auto reader = [&]() -> asio::awaitable<void> {
    char sink[512];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), tok);
      if (ec) co_return;
    }
  };
  // Whichever side finishes first cancels the other. Both capture locals by reference, so neither
  // may outlive this await.
  co_await (writer() || reader());
  stream_closed(s);
}

// Serves one connection, one request after another, until a read or write fails or the response
// does not keep it alive. The buffer sits outside the loop because a read may already hold the
// start of the next request.
asio::awaitable<void> PageServer::Impl::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // The deadline covers waiting for the request and reading it, and is not renewed before the
    // response is written.
    stream.expires_after(timings.request_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tok);
    if (ec) co_return;
    Request req = parser.release();

    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    const auto cookie = cookie_value(req[http::field::cookie], kCookie);
    std::optional<Response> refusal;
    // An exact comparison: "localhost:5000" is refused even though it reaches the same port. Host
    // and origin are tested before the launch path, so a refused request cannot use up the token.
    if (req[http::field::host] != host) {
      refusal = plain(req, http::status::forbidden, "forbidden");
    } else if (!get && req[http::field::origin] != origin) {
      refusal = plain(req, http::status::forbidden, "forbidden");
    } else if (path == kLaunchPath && req.method() == http::verb::get) {
      // Despite its name, refusal also carries the successful launch page. This branch has to
      // precede the cookie check, because the browser has no cookie until the launch sets it.
      refusal = launch_page(req);
    } else if (!cookie || !proxy::secret::constant_time_eq(*cookie, secret)) {
      refusal = plain(req, http::status::forbidden, "forbidden");
    } else if (path == kEventsPath && req.method() == http::verb::get) {
      // The stream has no length and ends with its connection, so the session cannot go on to
      // another request afterwards.
      co_await events(stream);
      co_return;
    }

    Response res;
    if (refusal) {
      res = std::move(*refusal);
    } else {
      res = co_await answer(req);
    }
    error_code wec;
    // HEAD is answered like GET, Content-Length included, but only the header is sent; a body
    // would be taken for the start of the next response.
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr(res);
      auto [e, written] = co_await http::async_write_header(stream, sr, tok);
      wec = e;
    } else {
      auto [e, written] = co_await http::async_write(stream, res, tok);
      wec = e;
    }
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> PageServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tok);
    // A closed acceptor ends the loop; other errors are logged and accepting goes on.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      obs::warn(kTarget, "settings page listener: accept failed", {{"error", ec.message()}});
      continue;
    }
    // Each connection runs as its own coroutine, so one waiting for an answer does not hold up the
    // rest. The completion handler logs an escaped exception, which therefore ends that connection
    // alone.
    asio::co_spawn(io, session(std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        obs::error(kTarget, "settings page connection failed", {{"error", ex.what()}});
      }
    });
  }
}

PageServer::PageServer(std::shared_ptr<Impl> impl, tasks::OwnedThread thread)
    : impl_(std::move(impl)), thread_(std::move(thread)) {}

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::start(PageServerHandlers handlers,
                                                                         PageServerTimings timings) {
  auto impl = std::make_shared<Impl>();
  // Must be set before requests are served, as responders copy it to find their way back.
  impl->self = impl;
  impl->handlers = std::move(handlers);
  impl->timings = timings;
  impl->secret = random_text();
  error_code ec;
  // Port 0 lets the system choose, so the host and origin texts can only be built after the bind.
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(where.protocol(), ec);
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("settings page listener on 127.0.0.1: " + ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected("settings page listener port: " + ec.message());
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->origin = "http://" + impl->host;

  Impl* raw = impl.get();
  // Only queues the accept loop; it first runs when the thread below enters io.run.
  asio::co_spawn(raw->io, raw->accept_loop(), asio::detached);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The thread works with the raw pointer, so Impl has to live until the thread is joined. io.stop
  // makes run return even with connections open.
  auto wake = [raw]() -> std::expected<void, std::error_code> {
    raw->io.stop();
    return {};
  };
  auto body = [raw](tasks::OwnedThread::StopFlag flag) {
    // Keeps run from returning when no work is pending, which would turn the loop around it into a
    // busy one.
    auto work = asio::make_work_guard(raw->io);
    while (!flag->load()) {
      try {
        raw->io.run();
      } catch (const std::exception& e) {
        obs::error(kTarget, "settings page listener failed", {{"error", e.what()}});
      }
    }
  };
  auto thread = tasks::OwnedThread::spawn("bridge-webview", stop, std::move(wake), std::move(body));
  if (!thread) return std::unexpected("settings page listener thread: " + thread.error().message());
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl), std::move(*thread)));
}

PageServer::~PageServer() {
  // Done here, while impl_ still exists, because the thread uses it through a raw pointer.
  if (auto stopped = thread_.stop(); !stopped) {
    obs::warn(kTarget, "settings page listener did not stop cleanly", {{"error", stopped.error().message()}});
  }
}

std::uint16_t PageServer::port() const { return impl_->port; }

std::string PageServer::origin() const { return impl_->origin; }

std::string PageServer::launch_url(std::string_view path) {
  std::string token = random_text();
  // Built before the token is moved into launch. The path stays in the listener and is not part of
  // the address.
  std::string url = impl_->origin + std::string(kLaunchPath) + "?t=" + token;
  std::lock_guard lock(impl_->mutex);
  impl_->launch = Impl::Launch{std::move(token), std::string(path)};
  return url;
}

bool PageServer::page_connected() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->streams.empty();
}

// Success means queued, not run: scripts still in a stream's queue are lost when that stream
// closes. The check and the queueing share one lock, so concurrent calls reach all streams in the
// same order.
std::expected<void, std::string> PageServer::deliver(std::string_view script) {
  std::vector<std::shared_ptr<Stream>> woken;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->streams.empty()) return std::unexpected(std::string("no page is connected to the settings window"));
    for (const auto& s : impl_->streams) s->queue.emplace_back(script);
    woken = impl_->streams;
  }
  // wake belongs to the listener's thread, so the cancel is posted there. The copied pointers keep
  // the streams alive even if one closes first.
  asio::post(impl_->io, [woken = std::move(woken)] {
    for (const auto& s : woken) s->wake.cancel();
  });
  return {};
}

std::string PageServer::as_app_url(std::string_view url) const { return app_url(impl_->origin, url); }

}  // namespace veltranquist_bridge::gui::platform::native
