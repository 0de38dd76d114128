// quenvar-bench-upstream: a small, fast HTTP/1.1 upstream for the proxy
// benchmark (scripts/bench_proxy.sh), so that the upstream is never what caps
// the figures: one thread per --threads, each with a listener of its own on the
// same port (SO_REUSEPORT), keep-alive and pipelining, fixed answers.
//
//   quenvar-bench-upstream [--threads N] [--port N]
//
// Prints "listening http://127.0.0.1:{port}" once it accepts connections and
// serves until SIGINT or SIGTERM:
//   POST /v1/auth/bridge/pat  a gateway bearer for the proxy's sign-in
//   POST /v1/bridge/heartbeat this bridge is supported
//   GET  /v1/bridge/stream    an event stream that stays open without events
//   GET  /v1/big              10 MiB, chunked in 64 KiB pieces
//   anything else             a small JSON message answer
// A request body is read (by content length or chunks) and dropped.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/socket.h>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kMessage = R"({"id":"msg","content":[],"usage":{"input_tokens":1,"output_tokens":1}})";
constexpr std::string_view kBearer = R"({"token":"bench-bearer","ttl":3600,"headers":{}})";
constexpr std::string_view kHeartbeat = R"({"min_bridge_version":"0.1.0","compatible":true})";
// 160 pieces of 65,536 bytes make 10,485,760 bytes, the 10 MiB of /v1/big.
constexpr std::size_t kBigPieces = 160;
constexpr std::size_t kPiece = 64 * 1024;

// The length is counted from the body, so a changed constant can't disagree with it. On a
// kept-alive connection the client finds the end of the answer by this number.
std::string fixed(std::string_view body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Only `text` is lowered, so the prefix must be given in lower case. It matches beginnings; a
// caller that wants the whole name compares the size as well.
bool iequals_prefix(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower_prefix[i]) return false;
  return true;
}

// Fixed answers can be gathered into one write; Big and Stream need writes of their own and end
// the gathering.
enum class Answer { Fixed, Big, Stream };

// method and path point into the buffer that was parsed, so they must be used before that buffer
// is erased or appended to. Neither a length nor chunked means the request has no body.
struct Request {
  std::size_t head_size = 0;
  std::string_view method, path;
  std::optional<std::size_t> length;
  bool chunked = false;
  bool close = false;
};

// The head at the start of `in`, once it is whole.
std::optional<Request> parse_head(std::string_view in) {
  const auto end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Request r;
  r.head_size = end + 4;
  // Keeps the line break of the last field but not the empty line, so the loop below finds an end
  // for every field and stops when nothing is left.
  std::string_view head = in.substr(0, end + 2);
  const auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  r.method = line.substr(0, sp1);
  r.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // For "GET /v1/big?x=1 HTTP/1.1" the spaces are at 3 and 15, which gives the 11 characters
  // "/v1/big?x=1"; cutting at the question mark leaves "/v1/big" for the comparison in session.
  if (const auto q = r.path.find('?'); q != std::string_view::npos) r.path = r.path.substr(0, q);
  head.remove_prefix(line_end + 2);
  while (!head.empty()) {
    const auto e = head.find("\r\n");
    std::string_view field = head.substr(0, e);
    head.remove_prefix(e + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    const std::string_view name = field.substr(0, colon);
    // The size together with the prefix makes this a comparison of the whole name, whatever its
    // case. The value is copied because strtoull needs a terminated string.
    if (name.size() == 14 && iequals_prefix(name, "content-length"))
      r.length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    if (name.size() == 17 && iequals_prefix(name, "transfer-encoding")) r.chunked = iequals_prefix(value, "chunked");
    if (name.size() == 10 && iequals_prefix(name, "connection")) r.close = iequals_prefix(value, "close");
  }
  return r;
}

// Bytes of a chunked body at the start of `in` once it is whole, with its end.
std::optional<std::size_t> chunked_size(std::string_view in) {
  // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 3 and its data at 10, the last size
  // line ends at 13, and the result is 15. No position is kept between calls: each one walks from
  // the first chunk again.
  std::size_t at = 0;
  for (;;) {
    const auto e = in.find("\r\n", at);
    if (e == std::string_view::npos) return std::nullopt;
    // The hexadecimal number ends at the first other character, so an extension after a semicolon
    // is passed over.
    const std::size_t size = std::strtoull(std::string(in.substr(at, e - at)).c_str(), nullptr, 16);
    at = e + 2;
    if (size == 0) {
      const auto t = in.find("\r\n", at);  // no trailers expected; the empty line ends it
      if (t == std::string_view::npos) return std::nullopt;
      return t + 2;
    }
    if (in.size() < at + size + 2) return std::nullopt;
    at += size + 2;
  }
}

// Built once in main before the threads start and only read afterwards, which is why the threads
// can share it without a lock. Sessions hold a reference, so it must outlive them.
struct Answers {
  std::string message = fixed(kMessage);
  std::string bearer = fixed(kBearer);
  std::string heartbeat = fixed(kHeartbeat);
  std::string big_head =
      "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ntransfer-encoding: chunked\r\n\r\n";
  // A complete chunk made in advance: the size line "10000\r\n", 65,536 bytes of x and the closing
  // line break, 65,545 bytes in all.
  std::string big_piece = [] {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", kPiece);
    return std::string(size) + std::string(kPiece, 'x') + "\r\n";
  }();
  // The head is followed by one chunk of three bytes, an event-stream comment that carries no
  // event. No final chunk follows, so the response stays open.
  std::string stream_head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\ntransfer-encoding: "
      "chunked\r\n\r\n"
      "3\r\n:\n\n\r\n";
};

// The coroutine owns the socket, so each co_return also closes the connection. `in` keeps an
// incomplete request from one read to the next.
asio::awaitable<void> session(tcp::socket socket, const Answers& answers) {
  std::string in;
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    // as_tuple hands errors back as a value instead of throwing; the other side closing the
    // connection arrives here as an error too.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    in.append(buf, n);
    // Every whole request received answers in one write.
    std::optional<Answer> last;
    bool close = false;
    for (;;) {
      auto req = parse_head(in);
      // An incomplete head or body stays in `in` untouched and is parsed again from its start
      // after the next read.
      if (!req) break;
      std::size_t total = req->head_size;
      if (req->chunked) {
        auto body = chunked_size(std::string_view(in).substr(req->head_size));
        if (!body) break;
        total += *body;
      } else if (req->length) {
        if (in.size() < total + *req->length) break;
        total += *req->length;
      }
      close = req->close;
      if (req->path == "/v1/big") {
        last = Answer::Big;
      } else if (req->path == "/v1/bridge/stream") {
        last = Answer::Stream;
      } else {
        last = Answer::Fixed;
        out += req->path == "/v1/auth/bridge/pat"    ? answers.bearer
               : req->path == "/v1/bridge/heartbeat" ? answers.heartbeat
                                                     : answers.message;
      }
      // This comes after the last use of req's path, which points into `in`.
      in.erase(0, total);
      // The fixed answers gathered so far go out ahead of the big or streamed one, so answers keep
      // the order of their requests.
      if (last != Answer::Fixed) break;
    }
    if (!last) continue;
    if (*last == Answer::Big) {
      out += answers.big_head;
      if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
          wec)
        co_return;
      out.clear();
      for (std::size_t i = 0; i < kBigPieces; ++i) {
        auto [pec, p] =
            co_await asio::async_write(socket, asio::buffer(answers.big_piece), asio::as_tuple(asio::use_awaitable));
        if (pec) co_return;
      }
      // The final empty chunk is sent by the common write below, which then also deals with close.
      out = "0\r\n\r\n";
    } else if (*last == Answer::Stream) {
      out += answers.stream_head;
      (void)co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      // Held open until the other side goes.
      for (;;) {
        // Whatever arrives is dropped; only an error, such as the other side closing, ends the
        // wait.
        auto [rec, r] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
      }
      co_return;
    }
    if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable)); wec)
      co_return;
    out.clear();
    if (close) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Answers& answers) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    // The session runs on its acceptor's context, which a single thread drives, so its state needs
    // no lock.
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), answers), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = 2;
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = std::max<std::size_t>(1, std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: quenvar-bench-upstream [--threads N] [--port N]\n");
      return 64;
    }
  }
  // Blocked before any thread starts, because threads inherit the mask. Otherwise a signal could
  // reach a worker and end the process before sigwait sees it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const Answers answers;
  // Destruction runs backwards: acceptors go before the contexts they use, and contexts, with any
  // sessions left in them, before the answers. The pointers keep addresses fixed while the vectors
  // grow, as the accept loops hold references.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (std::size_t i = 0; i < threads; ++i) {
    auto& io = *contexts.emplace_back(std::make_unique<asio::io_context>(1));
    auto& acceptor = *acceptors.emplace_back(std::make_unique<tcp::acceptor>(io));
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Has to be set on every listener before its bind, or the second bind to the same port fails.
    const int on = 1;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    acceptor.bind(ep);
    acceptor.listen();
    // With port 0 the first bind picks a free port; keeping it here makes the remaining listeners
    // join that one.
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(acceptor, answers), asio::detached);
  }
  std::vector<std::thread> running;
  for (auto& io : contexts) running.emplace_back([&io] { io->run(); });
  // Printed once every listener is open. The flush is needed because output to a pipe is buffered
  // and a waiting script would not see the line.
  std::printf("listening http://127.0.0.1:%u\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Accept loops and open streams never run out of work, so run() returns only after stop(). The
  // joins come before the contexts are destroyed.
  for (auto& io : contexts) io->stop();
  for (auto& t : running) t.join();
  return 0;
}
