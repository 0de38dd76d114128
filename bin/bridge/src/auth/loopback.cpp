// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/auth/loopback.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sodium.h>

#include <veltranquist_bridge/auth/providers/session.hpp>
#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/cloexec_socket.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/user_alert.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::auth::loopback {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::auth::loopback";
// Errors come back as values instead of exceptions. The || waits below rely on this: a failed
// operation counts as finished and ends the wait at once, where a thrown error would leave it
// waiting for the timer.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
// A request head larger than this is no browser's callback.
constexpr std::size_t kMaxHead = 16 * 1024;
// One connection that sends nothing must not hold the listener until the deadline.
constexpr std::chrono::seconds kRequestTime{10};

class SystemBrowser final : public BrowserOpener {
 public:
  fsutil::IoResult<> open(const std::string& url) override {
#ifdef __APPLE__
    std::optional<std::filesystem::path> tool = std::filesystem::path("/usr/bin/open");
#else
    // The PATH lookup can come up empty, which is reported as ENOENT; the fixed macOS path is not
    // checked beforehand, so the later checks on the run have to catch a failure there.
    auto tool = sysproc::binary_on_path("xdg-open");
    if (!tool) return std::unexpected(fsutil::IoError::from_errno(ENOENT));
#endif
    user_alert::PosixCommandRunner runner;
    auto status = runner.run(user_alert::Command{tool->string(), {url}});
    // Two different failures: the tool could not be run at all, or it ran and reported an
    // unsuccessful status. Both messages name the tool.
    if (!status) return std::unexpected(fsutil::io_context(tool->string(), status.error()));
    if (!status->success()) return std::unexpected(fsutil::IoError::other(tool->string() + ": " + status->to_string()));
    return {};
  }
};

// The value of one hex digit in either case, or -1 for any other character; decode_component
// relies on the -1 to tell a real escape from a stray "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The query of a request target: what follows its first "?".
std::string_view query_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// Decoded value of the first piece that is exactly `name` followed by "=". "state=" gives an empty
// string, not nullopt, so an empty state still counts as sent and fails the comparison; a bare
// "state" counts as absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The size test comes first because it keeps the index at name.size() in range. The "=" test
    // stops "state" from matching "stateful=1".
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return decode_component(piece.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// 24 random bytes become 32 characters without padding. The URL-safe alphabet has no "+", "%" or
// "&", so the text can go into the URL unescaped and comes through decode_component unchanged.
std::string random_state() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  return base64::encode_url_no_pad(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// sodium_memcmp takes a single length and compares in constant time, so the sizes must be found
// equal before it reads both texts.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What read_head got from one connection. `complete` stays false only when the head outgrew
// kMaxHead; the line is then empty and the caller answers 404.
struct Head {
  std::string line;  // the request line without its line end
  bool complete = false;
};

// Reads up to the first empty line (or the end of the stream), at most until `until`.
asio::awaitable<std::expected<Head, std::string>> read_head(tcp::socket& socket,
                                                            std::chrono::steady_clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  std::string buffer;
  char chunk[2048];
  // The timer is set once to an absolute time, so a client that sends a few bytes at a time cannot
  // extend its turn.
  asio::steady_timer timer(socket.get_executor(), until);
  for (;;) {
    auto next = co_await (socket.async_read_some(asio::buffer(chunk), tok) || timer.async_wait(tok));
    if (next.index() == 1) co_return std::unexpected(std::string("request head timed out"));
    auto [ec, n] = std::get<0>(next);
    buffer.append(chunk, n);
    // The whole buffer is searched after each read, so an empty line split across two chunks is
    // still found. Bare "\n" line ends are accepted too, and a leading line end means the request
    // line is empty.
    const bool ended = buffer.find("\r\n\r\n") != std::string::npos || buffer.find("\n\n") != std::string::npos ||
                       buffer.starts_with("\r\n") || buffer.starts_with("\n");
    // The end of the stream counts as a complete head, so a request line without an empty line
    // after it is still used. This test must precede the general error test, because eof is itself
    // an error code.
    if (ec == asio::error::eof || ended) {
      Head head;
      head.line = buffer.substr(0, buffer.find('\n'));
      if (head.line.ends_with('\r')) head.line.pop_back();
      head.complete = true;
      co_return head;
    }
    if (ec) co_return std::unexpected(ec.message());
    // Too large a head is returned as incomplete, not as an error, so the client gets an answer.
    // The check follows a full read, so the buffer can reach 16384 + 2048 bytes before reading
    // stops.
    if (buffer.size() > kMaxHead) co_return Head{};
  }
}

// Sends a whole response and then closes the sending side, so the browser sees the end of it.
// `out` lives in the coroutine frame and so outlasts the write. The result is the first error of
// the write or the shutdown.
asio::awaitable<error_code> reply(tcp::socket& socket, std::string_view status, std::string_view content_type,
                                  std::string_view body) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(content_type) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                    std::string(body);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), tok);
  if (ec) co_return ec;
  error_code shut;
  socket.shutdown(tcp::socket::shutdown_send, shut);
  co_return shut;
}

}  // namespace

// The extern declaration in the header gives both pages external linkage; a const at namespace
// scope would otherwise be private to its source file.
const std::string_view kSuccessPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>veltranquist device linked</title>\n"
    "<style>body{font:16px/1.5 system-ui,sans-serif;max-width:480px;margin:4rem auto 0;padding:0 1rem;color:#111}"
    "h1{font-size:1.25rem;margin:0 0 0.5rem}p{margin:0.5rem 0;color:#444}.ok{color:#0a7f2e;font-weight:600;}</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1 class=\"ok\">Device linked.</h1>\n"
    "<p>You can close this tab and return to your terminal.</p>\n"
    "</body>\n"
    "</html>\n";

const std::string_view kFailurePage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>veltranquist device link failed</title>\n"
    "<style>body{font:16px/1.5 system-ui,sans-serif;max-width:480px;margin:4rem auto 0;padding:0 1rem;color:#111}"
    "h1{font-size:1.25rem;margin:0 0 0.5rem;color:#b00020}p{margin:0.5rem 0;color:#444}</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Device link failed.</h1>\n"
    "<p>Return to your terminal for details, then re-run the helper.</p>\n"
    "</body>\n"
    "</html>\n";

std::string LoopbackError::message() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        // The last branch takes whatever was not named before it, today only MissingCode. A new
        // case added to Cause would compile and get that text unless it has a branch of its own.
        if constexpr (std::is_same_v<T, Io>)
          return "io: " + c.source;
        else if constexpr (std::is_same_v<T, Bind>)
          return "bind 127.0.0.1:" + std::to_string(c.port) + " failed: " + c.source;
        else if constexpr (std::is_same_v<T, PortsExhausted>)
          return "every loopback callback port is already in use (" + c.ports +
                 "); another application is holding them \u2014 close it and sign in again";
        else if constexpr (std::is_same_v<T, Timeout>)
          return "timed out after " + std::to_string(c.secs) + "s waiting for browser callback";
        else if constexpr (std::is_same_v<T, UnexpectedMethod>)
          return "unexpected method " + c.method;
        else if constexpr (std::is_same_v<T, DashboardError>)
          return "dashboard reported error: " + c.value;
        else
          return "callback missing ?code=... parameter";
      },
      cause_);
}

BrowserOpener& system_browser() {
  // Built on first use and kept until the program ends, so the reference stays valid for a sign-in
  // that is still waiting.
  static SystemBrowser browser;
  return browser;
}

struct LoopbackServer::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

// The move operations and the destructor are defined after Impl because unique_ptr needs the
// complete type to delete it; the header only declares Impl.
LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackServer::LoopbackServer(LoopbackServer&&) noexcept = default;
LoopbackServer& LoopbackServer::operator=(LoopbackServer&&) noexcept = default;
LoopbackServer::~LoopbackServer() = default;

std::expected<LoopbackServer, LoopbackError> LoopbackServer::bind(runtime::Runtime& rt) {
  std::string tried;
  // Each port gets a fresh acceptor, and the previous one is closed when its Impl is destroyed.
  // `ec` carries the first failure through the steps, each of which is skipped once it is set.
  for (const std::uint16_t port : kCallbackPorts) {
    tried += (tried.empty() ? "" : ", ") + std::to_string(port);
    auto impl = std::make_unique<Impl>(runtime::executor(rt));
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    error_code ec;
    runtime::cloexec::open(impl->acceptor, ep.protocol(), ec);
    // accept4 is tried before each wait.
    if (!ec) impl->acceptor.non_blocking(true, ec);
    // The listener closes each callback connection first, which leaves it in TIME_WAIT on the
    // port for a minute; without this a few sign-ins in a row find every port "in use". A port
    // another program listens on is still refused.
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    // Only a port in use moves on to the next. With all four taken, the error lists "8767, 8768,
    // 8769, 8770".
    if (ec == asio::error::address_in_use) continue;
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(LoopbackError::Bind{port, ec.message()});
    const auto local = impl->acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(LoopbackError::Io{ec.message()});
    impl->port = local.port();
    return LoopbackServer(std::move(impl));
  }
  return std::unexpected(LoopbackError::PortsExhausted{tried});
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

veltranquist_identifiers::ValidatedUrl LoopbackServer::callback_url() const {
  using veltranquist_identifiers::ValidatedUrl;
  // The later texts matter only if ValidatedUrl refuses the one with the port; the final value()
  // throws should even the last be refused.
  for (const std::string& text :
       {"http://127.0.0.1:" + std::to_string(port()) + "/callback", std::string("http://127.0.0.1/callback")}) {
    if (auto url = ValidatedUrl::try_new(text)) return std::move(*url);
  }
  return ValidatedUrl::try_new("http://127.0.0.1/").value();
}

std::string decode_component(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // UTF-8 is checked on the finished text, since one character may span several escapes: "%C3%A9"
  // is valid as a pair, while "%FF" alone empties the result.
  return sysproc::is_valid_utf8(out) ? out : std::string();
}

std::expected<std::string, LoopbackError> parse_code(std::string_view request_line) {
  constexpr std::string_view ws = veltranquist_identifiers::ascii::kWhiteSpace;
  // Takes the next word off `rest`, skipping leading white space; an empty result means nothing is
  // left.
  auto word = [&](std::string_view& rest) {
    const auto b = rest.find_first_not_of(ws);
    if (b == std::string_view::npos) {
      rest = {};
      return std::string_view();
    }
    rest.remove_prefix(b);
    const auto e = rest.find_first_of(ws);
    const std::string_view w = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
    return w;
  };
  std::string_view rest = request_line;
  const std::string_view method = word(rest);
  const std::string_view target = word(rest);
  if (method != "GET") return std::unexpected(LoopbackError::UnexpectedMethod{std::string(method)});
  std::string_view query = query_of(target);
  // The first usable piece decides. An empty code, including one emptied for invalid UTF-8, is
  // passed over, so "code=&error=denied" reports "denied", while "code=x&error=denied" returns
  // "x".
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("code=")) {
      std::string code = decode_component(piece.substr(5));
      if (!code.empty()) return code;
    } else if (piece.starts_with("error=")) {
      return std::unexpected(LoopbackError::DashboardError{decode_component(piece.substr(6))});
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::unexpected(LoopbackError::MissingCode{});
}

namespace {

// Serves connections one at a time until the callback (with `state`, when it
// carries one) arrives or the deadline passes.
asio::awaitable<std::expected<std::string, LoopbackError>> await_callback(tcp::acceptor& acceptor, std::string state,
                                                                          std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Fixed once for the whole wait, so ignored or dropped connections do not extend it. The steady
  // clock keeps changes to the system time from moving it.
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Whole seconds for the message, rounded down: a deadline of 1500 ms reads "1s".
  const auto timeout = LoopbackError::Timeout{
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count())};
  asio::steady_timer timer(acceptor.get_executor(), until);
  for (;;) {
    auto next = co_await (runtime::cloexec::async_accept(acceptor, acceptor.get_executor()) || timer.async_wait(tok));
    if (next.index() == 1) co_return std::unexpected(timeout);
    auto [ec, socket] = std::move(std::get<0>(next));
    // A failing listener ends the sign-in, whereas a failed read below only drops that one
    // connection.
    if (ec) co_return std::unexpected(LoopbackError::Io{ec.message()});

    // A connection gets ten seconds or what is left of the deadline, whichever is shorter. As
    // connections are served in turn, a silent one delays the real callback by no more than that.
    auto head = co_await read_head(socket, std::min(until, std::chrono::steady_clock::now() + kRequestTime));
    if (!head) {
      obs::debug(kTarget, "sign-in listener dropped a connection", {{"error", head.error()}});
      continue;
    }
    std::string_view line = head->line;
    // For "GET /callback?code=a&state=b HTTP/1.1" this gives method "GET", path "/callback" and
    // state "b". The target still holds the version, so it is cut at the blank before the query is
    // searched.
    const auto sp1 = line.find(' ');
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = sp1 == std::string_view::npos ? std::string_view() : line.substr(sp1 + 1);
    const std::string_view path = target.substr(0, target.find_first_of("? "));
    const auto sent_state = query_value(query_of(target.substr(0, target.find(' '))), "state");
    // The sign-in link's state comes back only from a gateway that echoes it;
    // one that does not redirects with the code alone, which is then taken.
    // A state that differs is another sign-in's (an old tab) and is ignored.
    if (!head->complete || method != "GET" || path != "/callback" || (sent_state && !same_text(*sent_state, state))) {
      // The path stops before the "?", so neither code nor state reaches the log here, and both
      // texts are clipped because the client chooses their length.
      obs::info(kTarget, "sign-in listener ignored a request that is not the callback",
                {{"method", std::string(method.substr(0, 16))}, {"path", std::string(path.substr(0, 64))}});
      error_code ignored = co_await reply(socket, "404 Not Found", "text/plain; charset=utf-8", "");
      (void)ignored;
      continue;
    }
    // The method is already known to be GET, so what can fail here is a reported error or a
    // missing code. Either one ends the wait with the failure page, just as a code ends it with
    // the success page.
    auto code = parse_code(head->line);
    const error_code written = co_await reply(socket, code ? "200 OK" : "400 Bad Request", "text/html; charset=utf-8",
                                              code ? kSuccessPage : kFailurePage);
    // A failed reply takes precedence over the parsed result, so a code is returned only after its
    // page was sent.
    if (written) co_return std::unexpected(LoopbackError::Io{written.message()});
    co_return code;
  }
}

}  // namespace

// The server and gateway URL are taken by value and live in the coroutine frame across the wait;
// `browser` is a reference and must stay valid until its open call returns.
Task<std::expected<std::string, AuthError>> browser_sign_in(LoopbackServer server, std::string gateway_url,
                                                            BrowserOpener& browser,
                                                            std::chrono::milliseconds deadline) {
  const std::string state = random_state();
  const std::string url =
      providers::session::build_auth_url(gateway_url, server.callback_url().as_str()) + "&state=" + state;
  stdio::diag("opening browser to " + url);
  // A browser that will not start does not end the sign-in, since the user can open the printed
  // URL by hand. The listener is already bound, so a quick callback queues until await_callback
  // accepts it.
  if (auto opened = browser.open(url); !opened) {
    stdio::diag("could not launch browser automatically: " + opened.error().message());
    stdio::diag("open manually: " + url);
  }
  auto code = co_await await_callback(server.impl().acceptor, state, deadline);
  error_code ignored;
  // Closed before the result is examined, so the port is released on success and failure alike.
  server.impl().acceptor.close(ignored);
  if (!code)
    co_return std::unexpected(AuthError::failed("session", AuthFailedSource::loopback(code.error().message())));
  co_return std::move(*code);
}

}  // namespace veltranquist_bridge::auth::loopback
