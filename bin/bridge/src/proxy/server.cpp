// The HTTP/1.1 server of the local proxy, on Beast over the process runtime.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/proxy/server.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <veltranquist_bridge/gateway/http/body_buffer_parser.hpp>
#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/gateway/http/nonblocking.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/dispatch.hpp>
#include <veltranquist_bridge/proxy/forward.hpp>
#include <veltranquist_bridge/proxy/proxy_context.hpp>
#include <veltranquist_bridge/proxy/request_parser.hpp>
#include <veltranquist_bridge/proxy/response_head.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/cloexec_socket.hpp>
#include <veltranquist_bridge/runtime/join_set.hpp>
#include <veltranquist_bridge/runtime/runtime.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>
#include <veltranquist_bridge/tasks.hpp>

namespace veltranquist_bridge::proxy::server {

using request_parser::RequestParser;

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::string_view_literals;

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::proxy::server";
constexpr std::string_view kProxyTarget = "veltranquist_bridge::proxy";
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 64 * 1024;

fsutil::IoError io_error(const error_code& ec) { return fsutil::IoError(std::error_code(ec), ec.message()); }

// A coarse monotonic clock: read a few times per request, precise enough for
// limits counted in seconds.
std::int64_t coarse_now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What a connection is waiting for; its watchdog applies the limit of it.
enum class Phase : std::uint8_t {
  Idle,  // the next request's first byte
  Head,  // the rest of a head
  Body,  // more of a request body
  Busy,  // the upstream or the answer: no limit while it runs
};

// One client connection, shared by its request loop, its watchdog and the
// connection table (from which the accept loop picks one to close).
struct Conn {
  Conn(tcp::socket s, const ConnectionLimits& l, std::string ip)
      : socket(std::move(s)), timer(socket.get_executor()), limits(l), peer_ip(std::move(ip)) {}
  tcp::socket socket;
  asio::steady_timer timer;
  const ConnectionLimits limits;
  const std::string peer_ip;
  std::atomic<Phase> phase{Phase::Head};
  std::atomic<std::int64_t> since_ms{coarse_now_ms()};
  bool first_request = true;
  bool body_timed_out = false;
  bool evicted = false;             // on the connection's own thread
  bool peer_left = false;           // on the connection's own thread: gone while a request was at work
  std::atomic<bool> chosen{false};  // picked for closing by the accept loop
  std::list<std::shared_ptr<Conn>>::iterator entry;

  void enter(Phase p) {
    since_ms.store(coarse_now_ms(), std::memory_order_relaxed);
    phase.store(p, std::memory_order_relaxed);
  }
  bool waiting() const {
    const Phase p = phase.load(std::memory_order_relaxed);
    return p == Phase::Idle || p == Phase::Head;
  }
};

// The open connections in accept order, with a count per peer address.
class ConnTable {
 public:
  explicit ConnTable(std::size_t cap, std::size_t per_peer) : cap_(cap), per_peer_cap_(per_peer) {}

  void add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu_);
    c->entry = conns_.insert(conns_.end(), c);
    ++per_peer_[c->peer_ip];
  }
  void remove(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu_);
    conns_.erase(c->entry);
    if (c->chosen.load()) --closing_;
    if (auto it = per_peer_.find(c->peer_ip); it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
  }
  // Before a new connection of `ip` is served: when the table or the peer's
  // share is full, the connection that has waited longest for a request (of
  // that peer, when its share is full) is closed. False when none waits, so
  // the new one cannot be taken.
  bool make_room(const std::string& ip) {
    std::lock_guard lk(mu_);
    const auto peer = per_peer_.find(ip);
    if (peer != per_peer_.end() && peer->second >= per_peer_cap_) return close_longest_waiting(&ip);
    if (conns_.size() - closing_ >= cap_) return close_longest_waiting(nullptr);
    return true;
  }
  // Out of descriptors all the same: one waiting connection goes.
  void shed_one() {
    std::lock_guard lk(mu_);
    (void)close_longest_waiting(nullptr);
  }

 private:
  bool close_longest_waiting(const std::string* ip) {
    std::shared_ptr<Conn> pick;
    std::int64_t oldest = 0;
    for (const auto& c : conns_) {
      if (c->chosen.load(std::memory_order_relaxed) || !c->waiting()) continue;
      if (ip && c->peer_ip != *ip) continue;
      const auto since = c->since_ms.load(std::memory_order_relaxed);
      if (!pick || since < oldest) {
        pick = c;
        oldest = since;
      }
    }
    if (!pick) return false;
    pick->chosen.store(true);
    ++closing_;
    asio::post(pick->socket.get_executor(), [pick] {
      // It may have taken a request meanwhile: then it stays.
      if (!pick->waiting()) return;
      pick->evicted = true;
      pick->timer.cancel();
    });
    return true;
  }

  std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
  std::unordered_map<std::string, std::size_t> per_peer_;
  std::size_t closing_ = 0;
  const std::size_t cap_;
  const std::size_t per_peer_cap_;
};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Whether the client has closed or reset its side: a busy connection has no
// read pending that would tell.
bool peer_gone(tcp::socket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

std::chrono::milliseconds watch_tick(const ConnectionLimits& l) {
  auto tick = std::min({l.head_timeout, l.idle_timeout, l.body_timeout}) / 2;
  return std::clamp(tick, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
}

// Ends (and so ends the connection beside it) when a waiting phase runs past
// its limit, when the connection is picked for closing, or when a client
// leaves while its request is with the upstream. A stalled body is cut off
// here but answered by the request loop.
asio::awaitable<void> watchdog(std::shared_ptr<Conn> c) {
  const auto tick = watch_tick(c->limits);
  for (;;) {
    c->timer.expires_after(tick);
    auto [ec] = co_await c->timer.async_wait(tok);
    if (ec || c->evicted) co_return;
    const std::int64_t waited = coarse_now_ms() - c->since_ms.load(std::memory_order_relaxed);
    switch (c->phase.load(std::memory_order_relaxed)) {
      case Phase::Idle:
        if (waited >= (c->first_request ? c->limits.head_timeout : c->limits.idle_timeout).count()) co_return;
        break;
      case Phase::Head:
        if (waited >= c->limits.head_timeout.count()) co_return;
        break;
      case Phase::Body:
        if (waited >= c->limits.body_timeout.count() && !c->body_timed_out) {
          c->body_timed_out = true;
          error_code ignored;
          c->socket.cancel(ignored);
        }
        break;
      case Phase::Busy:
        if (peer_gone(c->socket)) {
          c->peer_left = true;
          co_return;
        }
        break;
    }
  }
}

// Writes all of `buffers`: at once when the send buffer takes them (the usual
// case, and no trip through the scheduler), else the rest asynchronously.
template <class Buffers>
asio::awaitable<error_code> send_all(tcp::socket& socket, const Buffers& buffers) {
  error_code ec;
  const std::size_t taken = gateway::http::nonblocking::write_now(socket, buffers, ec);
  if (ec) co_return ec;
  if (taken == asio::buffer_size(buffers)) co_return error_code{};
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(taken);
  auto [wec, n] = co_await asio::async_write(socket, rest, tok);
  co_return wec;
}

bool close_requested(const gateway::http::Headers& headers) {
  auto v = headers.get("connection");
  return v && gateway::http::iequals(*v, "close");
}

// The request body as the parser delivers it, one buffer at a time.
class ParsedBody final : public message::RequestBody {
 public:
  ParsedBody(Conn& conn, boost::beast::flat_buffer& buffer, RequestParser& parser)
      : conn_(conn), socket_(conn.socket), buffer_(buffer), parser_(parser) {}

  message::Task<Item> next() override {
    std::string piece;
    co_return as_item(co_await append_next(piece, kPiece), std::move(piece));
  }
  std::optional<Item> try_next() override {
    std::string piece;
    auto appended = try_append_next(piece, kPiece);
    if (!appended) return std::nullopt;
    return as_item(std::move(*appended), std::move(piece));
  }
  message::Task<Appended> append_next(std::string& to, std::size_t at_most) override {
    for (;;) {
      if (parser_.is_done()) co_return false;
      // A sized body whose room the caller has made is read in one piece: a
      // read per 64 KiB would be a system call and a trip through the reactor.
      const std::size_t made = to.capacity() - to.size();
      const std::size_t cap = parser_.content_length_remaining() ? std::max(kPiece, made) : kPiece;
      const std::size_t room = piece_size(std::max<std::size_t>(1, std::min(cap, at_most)));
      const std::size_t at = to.size();
      parser_.lend(extend_unfilled(to, room), room);
      // Most bodies came with their head: taken from the buffer without waiting.
      error_code ec = gateway::http::nonblocking::parse_buffered(parser_, buffer_);
      if (ec == bhttp::error::need_more && parser_.filled(room) == 0) {
        // A client that asked whether to send its body is told to now that it is read.
        if (parser_.continue_owed && !send_continue()) {
          ec = asio::error::broken_pipe;
        } else if (buffer_.size() == 0 && parser_.content_length_remaining()) {
          conn_.enter(Phase::Body);
          ec = co_await read_in_place(to.data() + at, room);
        } else {
          conn_.enter(Phase::Body);
          // Room for a whole piece: each read is a trip through the reactor, and
          // the buffer the head left behind holds only a few hundred bytes.
          buffer_.reserve(room);
          auto [rec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, tok);
          ec = rec;
        }
        conn_.phase.store(Phase::Busy, std::memory_order_relaxed);
      } else if (ec == bhttp::error::need_more) {
        ec = {};
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = parser_.take_back(room);
      to.resize(at + got);
      if (ec) co_return std::unexpected(ec.message());
      if (got == 0) continue;
      consumed_ += got;
      co_return true;
    }
  }
  // What append_next would give without reading the socket: most bodies came with their head.
  std::optional<Appended> try_append_next(std::string& to, std::size_t at_most) override {
    if (parser_.is_done()) return Appended(false);
    if (buffer_.size() == 0) return std::nullopt;
    const std::size_t room = piece_size(std::max<std::size_t>(1, std::min({kPiece, buffer_.size(), at_most})));
    const std::size_t at = to.size();
    parser_.lend(extend_unfilled(to, room), room);
    error_code ec = gateway::http::nonblocking::parse_buffered(parser_, buffer_);
    const std::size_t got = parser_.take_back(room);
    to.resize(at + got);
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
    if (ec) return Appended(std::unexpected(ec.message()));
    if (got == 0) {
      if (parser_.is_done()) return Appended(false);
      // Only framing was at hand (a chunk header, say): the rest must be awaited.
      return std::nullopt;
    }
    consumed_ += got;
    return Appended(true);
  }
  std::uint64_t consumed() const override { return consumed_; }

 private:
  Conn& conn_;
  tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::uint64_t consumed_ = 0;

  // A sized body, none of it buffered: read from the socket into the lent
  // `room` bytes at `at`, the parser still counting every byte but copying
  // none. `room` is never more than the body has left (piece_size), so the
  // parser takes every byte read and nothing of the next request is read.
  message::Task<error_code> read_in_place(char* at, std::size_t room) {
    // The whole room, as the composed read fills a piece: a piece per read
    // would send each through the forwarder.
    std::size_t next_piece = kPiece;
    for (std::size_t filled = 0; filled < room;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(at + filled, room - filled), tok);
      if (ec == asio::error::eof) co_return bhttp::error::partial_message;
      if (ec) co_return ec;
      error_code pec;
      parser_.put(asio::buffer(at + filled, n), pec);
      if (pec) co_return pec;
      filled += n;
      // Each 64 KiB of the body has the body's time limit, as when read a piece at a time.
      if (filled >= next_piece) {
        conn_.enter(Phase::Body);
        next_piece = filled + kPiece;
      }
    }
    co_return error_code{};
  }

  // No larger than what is left of the body, and not zeroed: the parser fills it.
  std::size_t piece_size(std::size_t at_most) const {
    if (auto left = parser_.content_length_remaining(); left && *left > 0 && *left < at_most) return *left;
    return at_most;
  }
  // Sent once, without waiting, and without a wait in the body reader's frame:
  // a client that asked for it has nothing unread, and one whose earlier
  // answers still fill its socket is not waited for.
  bool send_continue() {
    parser_.continue_owed = false;
    error_code ec;
    return gateway::http::nonblocking::write_now(socket_, asio::buffer(kContinue), ec) == kContinue.size();
  }
  static Item as_item(Appended appended, std::string piece) {
    if (!appended) return std::unexpected(std::move(appended.error()));
    if (!*appended) return std::nullopt;
    return piece;
  }
};

// A piece as it goes on the wire: framed as a chunk when the answer is chunked.
void append_piece(std::string& out, std::string_view piece, bool chunked) {
  if (chunked) {
    char size[16];
    const auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
    out.append(size, end).append("\r\n"sv);
  }
  out.append(piece);
  if (chunked) out.append("\r\n"sv);
}

// An answer's first write: its head with the whole body, or with the pieces of
// the stream already at hand. Most answers end there, and then no coroutine
// runs for the write; `done` holds the outcome.
struct FirstWrite {
  std::optional<error_code> done;
  std::string head;       // with the pieces that came with it
  std::size_t taken = 0;  // of the head (and a sized answer's body)
  bool sized = false;     // head and body, no stream
  bool chunked = false;
  bool ended = false;  // the stream's end is in the head
  bool broke = false;  // the stream broke off after the head
};

std::array<asio::const_buffer, 2> sized_buffers(const FirstWrite& w, const message::Response& resp, bool head_request) {
  return {asio::buffer(w.head), head_request ? asio::const_buffer() : asio::buffer(resp.body)};
}

// `may_chunk` is false for an HTTP/1.0 client, which cannot read chunked
// framing: a stream of unknown length then ends with the connection.
FirstWrite write_at_once(tcp::socket& socket, message::Response& resp, bool head_request, bool keep, bool may_chunk) {
  FirstWrite w;
  const bool streamed = resp.stream != nullptr;
  response_head::Framing framing;
  framing.close = !keep && !close_requested(resp.headers);
  framing.sized = !streamed;
  framing.chunked = may_chunk && streamed && !resp.headers.contains("content-length") && !head_request;
  w.chunked = framing.chunked;
  // The head as bytes, so that a whole answer goes out in one write.
  auto laid_out = response_head::head_bytes(resp, framing);
  if (!laid_out) {
    w.done = laid_out.error();
    return w;
  }
  w.head = std::move(*laid_out);
  error_code ec;
  if (head_request || !streamed) {
    w.sized = true;
    const auto all = sized_buffers(w, resp, head_request);
    w.taken = gateway::http::nonblocking::write_now(socket, all, ec);
    if (ec || w.taken == asio::buffer_size(all)) w.done = ec;
    return w;
  }
  // Pieces already at hand go out in the head's write (a small answer whole).
  while (w.head.size() < kPiece) {
    auto now = resp.stream->try_next();
    if (!now) break;
    if (!*now) {
      w.broke = true;
      break;
    }
    if (!**now) {
      if (w.chunked) w.head += "0\r\n\r\n"sv;
      w.ended = true;
      break;
    }
    append_piece(w.head, ***now, w.chunked);
  }
  w.taken = gateway::http::nonblocking::write_now(socket, asio::buffer(w.head), ec);
  const bool all_taken = w.taken == w.head.size();
  if (w.broke && (ec || all_taken)) {
    w.done = asio::error::make_error_code(asio::error::connection_aborted);
  } else if (ec || (w.ended && all_taken)) {
    w.done = ec;
  }
  return w;
}

// The rest of an answer after its first write: what the socket did not take,
// then the stream's pieces as they come (chunked unless the response names
// its length). Fails on the first write or source error.
asio::awaitable<error_code> write_rest(tcp::socket& socket, message::Response& resp, bool head_request, FirstWrite& w) {
  if (w.sized) {
    const auto all = sized_buffers(w, resp, head_request);
    boost::beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(all);
    rest.consume(w.taken);
    auto [ec, n] = co_await asio::async_write(socket, rest, tok);
    co_return ec;
  }
  if (w.taken < w.head.size()) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(w.head) + w.taken, tok);
    if (ec && !w.broke) co_return ec;
  }
  if (w.broke) co_return asio::error::make_error_code(asio::error::connection_aborted);
  if (w.ended) co_return error_code{};
  const bool chunked = w.chunked;
  for (;;) {
    auto piece = co_await resp.stream->next();
    if (!piece) co_return asio::error::make_error_code(asio::error::connection_aborted);
    if (!*piece) break;
    if (chunked) {
      if (auto ec = co_await send_all(socket, bhttp::make_chunk(asio::buffer(**piece))); ec) co_return ec;
    } else {
      if (auto ec = co_await send_all(socket, asio::buffer(**piece)); ec) co_return ec;
    }
  }
  if (chunked)
    if (auto ec = co_await send_all(socket, bhttp::make_chunk_last()); ec) co_return ec;
  co_return error_code{};
}

void warn_unless_hangup(const error_code& ec) {
  if (!is_peer_hangup(ec)) obs::warn(kProxyTarget, "proxy connection error", {{"error", ec.message()}});
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain\r\nconnection: close\r\ncontent-length: 12\r\n\r\n"
    "bad request\n";

// Whether a head read failed on what the client sent (not on its leaving).
bool rejected_head(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::header_limit;
}

// Reads and drops what is left of a small request body, so that the
// connection can carry the next request; false when that is not worth it.
asio::awaitable<bool> drain_small_body(Conn& conn, boost::beast::flat_buffer& buffer, RequestParser& parser) {
  constexpr std::uint64_t kAtMost = 64 * 1024;
  if (auto left = parser.content_length_remaining(); left && *left > kAtMost) co_return false;
  // A body the client still waits to be asked for, once answered, is not asked for.
  if (parser.continue_owed) co_return false;
  ParsedBody body(conn, buffer, parser);
  std::uint64_t dropped = 0;
  while (dropped <= kAtMost) {
    auto piece = co_await body.next();
    if (!piece) co_return false;
    if (!*piece) co_return true;
    dropped += (*piece)->size();
  }
  co_return false;
}

// One HTTP/1.1 connection, keep-alive on; every request to the request service.
asio::awaitable<void> serve_requests(Conn& conn, std::shared_ptr<const ProxyContext> ctx, std::string peer) {
  tcp::socket& socket = conn.socket;
  boost::beast::flat_buffer buffer;
  dispatch::AfterAnswer after;
  after.client_left = &conn.peer_left;
  // The last request's head: its strings and field list keep their room for the next.
  message::RequestHead kept;
  for (;;) {
    RequestParser parser;
    parser.head = std::move(kept);
    parser.head.headers.clear();
    parser.head.headers.reserve(16);
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);  // each route applies its own limit while reading
    // What is buffered is parsed first: a request that came with the last one
    // (pipelined) needs no wait, and reading the socket first would rarely
    // find anything, the client having only just been sent its answer. Then
    // straight from the socket: Beast's composed read would put two more
    // layers of handlers, each holding the executor, under every request.
    if (!conn.first_request) conn.enter(buffer.size() ? Phase::Head : Phase::Idle);
    error_code ec;
    for (;;) {
      ec = gateway::http::nonblocking::parse_buffered(parser, buffer, true);
      if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
      if (ec || parser.is_header_done()) break;
      auto [rec, n] = co_await socket.async_read_some(buffer.prepare(boost::beast::read_size(buffer, 65536)), tok);
      buffer.commit(n);
      // From its first byte a head has its own limit, however slowly it comes.
      if (n && conn.phase.load(std::memory_order_relaxed) == Phase::Idle) conn.enter(Phase::Head);
      if (rec == asio::error::eof) {
        ec = parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        break;
      }
      if (rec) {
        ec = rec;
        break;
      }
    }
    if (ec) {
      if (rejected_head(ec)) {
        (void)co_await send_all(socket, asio::buffer(kBadRequest));
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      } else if (ec != bhttp::error::end_of_stream) {
        warn_unless_hangup(ec);
      }
      co_return;
    }
    conn.first_request = false;
    conn.enter(Phase::Busy);
    message::RequestHead& head = parser.head;
    const auto q = head.target.find('?');
    head.path.assign(head.target, 0, q);
    if (q == std::string::npos)
      head.query.clear();
    else
      head.query.assign(head.target, q + 1);
    // HTTP/1.0 has neither chunked framing nor a kept connection without a
    // "Connection: keep-alive" answer: its every answer ends with the connection.
    const bool http10 = parser.version < 11;
    const bool client_keep = parser.keep_alive() && !http10;
    const bool head_request = parser.verb == bhttp::verb::head;

    ParsedBody body(conn, buffer, parser);
    message::Response resp = co_await dispatch::serve(head, body, *ctx, peer, after);
    if (conn.body_timed_out)
      resp = message::owned_response(408, "request timeout: the request body stopped arriving\n");
    // A body left unread would be taken for the next request: a small one is
    // dropped, else the connection closes.
    bool keep = client_keep && !close_requested(resp.headers) && !conn.body_timed_out;
    if (keep && !parser.is_done() && !resp.stream) keep = co_await drain_small_body(conn, buffer, parser);
    keep = keep && parser.is_done();
    FirstWrite first = write_at_once(socket, resp, head_request, keep, !http10);
    // The bookkeeping once the answer is on its way, the usage record (when
    // the tap's stream is dropped) last.
    after.run(*ctx);
    if (first.done) resp.stream.reset();
    error_code wec;
    // Not a conditional expression: g++ 12 mishandles co_await in one.
    if (first.done) {
      wec = *first.done;
    } else {
      wec = co_await write_rest(socket, resp, head_request, first);
    }
    if (wec) {
      warn_unless_hangup(wec);
      co_return;
    }
    if (!keep) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    kept = std::move(parser.head);
  }
}

// The request loop beside its watchdog: whichever ends first ends the other
// (an upstream exchange in flight is cancelled with it).
asio::awaitable<void> connection(std::shared_ptr<Conn> conn, std::shared_ptr<ConnTable> table,
                                 std::shared_ptr<const ProxyContext> ctx, std::string peer) {
  using namespace asio::experimental::awaitable_operators;
  struct Leave {
    std::shared_ptr<ConnTable> table;
    std::shared_ptr<Conn> conn;
    ~Leave() { table->remove(conn); }
  } leave{table, conn};
  co_await (serve_requests(*conn, std::move(ctx), std::move(peer)) || watchdog(conn));
}

}  // namespace

// ---- Listener ----

struct Listener::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(std::move(ex)) {}
  tcp::acceptor acceptor;
};

Listener::Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

fsutil::IoResult<Listener> Listener::bind(runtime::Runtime& rt, std::uint16_t port) {
  Listener out;
  // Accepted on the first serving context; connections go to every one in turn.
  out.impl = std::make_unique<Impl>(rt.serving_context().get_executor());
  auto& acceptor = out.impl->acceptor;
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  error_code ec;
  // Close-on-exec: a program the bridge starts must not hold the port. Non-
  // blocking: the accept loop takes connections until none waits.
  runtime::cloexec::open(acceptor, ep.protocol(), ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(io_error(ec));
  return out;
}

fsutil::IoResult<std::uint16_t> Listener::local_port() const {
  error_code ec;
  auto ep = impl->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec));
  return ep.port();
}

// ---- ServedProxy ----

// How far the accept loop has got in stopping, which drain() waits on.
struct StopState {
  std::atomic<bool> drained{false};     // every connection ended within its grace
  std::atomic<bool> loop_ended{false};  // the accept loop returned
  std::mutex mutex;
  std::condition_variable changed;

  void set(std::atomic<bool>& flag) {
    {
      // Under the lock, so a waiter between its test and its wait still sees it.
      std::lock_guard lock(mutex);
      flag.store(true);
    }
    changed.notify_all();
  }
};

struct ServedProxy::Impl {
  std::shared_ptr<runtime::Runtime> runtime;
  std::unique_ptr<tasks::TaskOwner> tasks;
  std::shared_ptr<const ProxyContext> ctx;
  runtime::WatchSender<bool> shutdown = runtime::watch_channel<bool>(false).first;
  std::shared_ptr<StopState> stop = std::make_shared<StopState>();
  std::chrono::milliseconds grace{5000};
};

namespace {

// One serving context with the proxy context of its connections, whose
// upstream pool lives on that context too, so an exchange never changes threads.
struct Lane {
  asio::any_io_executor executor;
  std::shared_ptr<const ProxyContext> ctx;
};

struct LoopState {
  tcp::acceptor acceptor;
  std::shared_ptr<ConnTable> table;
  ConnectionLimits limits;
  std::shared_ptr<const ProxyContext> ctx;
  std::vector<Lane> lanes;  // connections are handed out in turn
  runtime::WatchReceiver<bool> shutdown;
  std::shared_ptr<StopState> stop;
  std::chrono::milliseconds grace;
};

// How often a serving thread writes its activity lines at most. At one
// connection a turn is one request, and a file write per turn cost more than
// the rest of the request's logging; the entries reach memory (and the
// desktop) at once all the same, and the file only this much later.
constexpr auto kActivityWriteEvery = std::chrono::milliseconds(5);

// The serving thread's activity writes: at the end of the turn when the last
// one is that long ago (a lone request's lines are written at once), else by
// the thread's one timer, armed only while lines wait.
activity::TurnScheduler activity_writes(asio::any_io_executor ex) {
  struct State {
    std::vector<std::function<void()>> waiting;
    std::chrono::steady_clock::time_point last{};
    bool armed = false;
  };
  auto state = std::make_shared<State>();
  // Owned here, not by its handler: the thread's scheduler goes with the thread.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  return [ex, state, timer](std::function<void()> write) {
    const auto now = std::chrono::steady_clock::now();
    if (!state->armed && now - state->last >= kActivityWriteEvery) {
      state->last = now;
      asio::post(ex, std::move(write));
      return;
    }
    state->waiting.push_back(std::move(write));
    if (state->armed) return;
    state->armed = true;
    timer->expires_at(state->last + kActivityWriteEvery);
    timer->async_wait([state](const error_code&) {
      state->armed = false;
      state->last = std::chrono::steady_clock::now();
      auto writes = std::move(state->waiting);
      state->waiting.clear();
      for (auto& w : writes) w();
    });
  };
}

void log_task_failure(const ProxyContext& ctx, const runtime::JoinOutcome<void>& o) {
  if (o.failed()) ctx.services.activity->append_error("proxy connection task: " + runtime::exception_text(o.error));
}

asio::awaitable<void> wait_all(runtime::JoinSet<void>& conns, const ProxyContext& ctx) {
  for (;;) {
    auto o = co_await conns.join_next();
    if (!o) co_return;
    log_task_failure(ctx, *o);
  }
}

// The accept loop: until the shutdown value changes, accept and serve; then
// close the listener and give open connections their grace period.
asio::awaitable<void> run_listener(std::shared_ptr<LoopState> st) {
  using namespace asio::experimental::awaitable_operators;
  struct Ended {
    std::shared_ptr<StopState> stop;
    ~Ended() { stop->set(stop->loop_ended); }
  } ended{st->stop};
  auto ex = co_await asio::this_coro::executor;
  runtime::JoinSet<void> conns(ex);
  std::size_t turn = 0;
  for (;;) {
    while (auto o = conns.try_join_next()) log_task_failure(*st->ctx, *o);
    auto next = co_await (st->acceptor.async_wait(tcp::acceptor::wait_read, tok) || st->shutdown.changed());
    if (next.index() == 1) break;
    if (auto [wec] = std::get<0>(next); wec) {
      obs::warn(kProxyTarget, "proxy accept failed", {{"error", wec.message()}});
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Every connection that waits is taken, close-on-exec and non-blocking
    // from the start (answers are written at once when they fit, send_all).
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const int fd = ::accept4(st->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &from_len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) break;
        obs::warn(kProxyTarget, "proxy accept failed", {{"error", std::strerror(err)}});
        if (err == EMFILE || err == ENFILE) st->table->shed_one();
        co_await runtime::sleep_for(std::chrono::milliseconds(50));
        break;
      }
      const Lane& lane = st->lanes[turn++ % st->lanes.size()];
      tcp::socket socket(lane.executor);
      error_code nd;
      socket.assign(tcp::v4(), fd, nd);
      if (nd) ::close(fd);
      if (!nd) socket.set_option(tcp::no_delay(true), nd);
      if (!nd) socket.non_blocking(true, nd);
      if (nd) {
        obs::error(kProxyTarget, "proxy connection setup failed", {{"error", nd.message()}});
        continue;
      }
      char ip[INET_ADDRSTRLEN] = "unknown";
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      if (!st->table->make_room(ip)) {
        // Every connection of the table (or of this peer) is at work.
        obs::debug(kProxyTarget, "proxy connection refused: at the connection limit", {{"peer", ip}});
        continue;
      }
      std::string peer = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
      auto conn = std::make_shared<Conn>(std::move(socket), st->limits, ip);
      st->table->add(conn);
      conns.spawn_on(lane.executor, connection(std::move(conn), st->table, lane.ctx, std::move(peer)));
    }
  }
  error_code ignored;
  st->acceptor.close(ignored);
  asio::steady_timer deadline(ex, st->grace);
  auto waited = co_await (wait_all(conns, *st->ctx) || deadline.async_wait(asio::use_awaitable));
  if (waited.index() == 0) {
    st->stop->set(st->stop->drained);
  } else {
    st->ctx->services.activity->append_error("proxy drain: connections were still open at the deadline");
  }
  co_await conns.shutdown();
}

}  // namespace

ServedProxy::ServedProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServedProxy::~ServedProxy() {
  // Stopping lets open connections finish within their grace, then the
  // proxy's own tasks go before the runtime does.
  if (!runtime::Runtime::on_worker_thread() && !impl_->runtime->is_shut_down())
    drain(impl_->grace + std::chrono::milliseconds(500));
  impl_->tasks.reset();
  impl_->ctx->services.activity->flush();
}

std::uint16_t ServedProxy::port() const { return impl_->ctx->port; }
const std::shared_ptr<ProxyStats>& ServedProxy::stats() const { return impl_->ctx->stats; }
const ProxyContext& ServedProxy::context() const { return *impl_->ctx; }
tasks::TaskOwner& ServedProxy::tasks() { return *impl_->tasks; }
bool ServedProxy::drained() const { return impl_->stop->drained.load(); }

bool ServedProxy::drain(std::chrono::milliseconds timeout) {
  StopState& stop = *impl_->stop;
  if (!stop.loop_ended.load()) {
    impl_->shutdown.send(true);
    std::unique_lock lock(stop.mutex);
    stop.changed.wait_for(lock, timeout, [&] { return stop.drained.load() || stop.loop_ended.load(); });
  }
  // The lines of the last turns, which a stopped context would not write.
  impl_->ctx->services.activity->flush();
  return drained();
}

std::string ServedProxy::debug() const {
  return "ServedProxy { tasks: " + impl_->tasks->debug() + ", port: " + std::to_string(port()) +
         ", stats: ProxyStats { .. }, shutdown: WatchSender { .. }, drained: " + (drained() ? "true" : "false") + " }";
}

fsutil::IoResult<std::unique_ptr<ServedProxy>> start_with_listener(std::shared_ptr<runtime::Runtime> rt,
                                                                   Listener listener, ServeInputs inputs) {
  auto port = listener.local_port();
  if (!port) return std::unexpected(port.error());

  gateway::http::ClientOptions upstream_options;
  upstream_options.ipv4_first = true;
  upstream_options.connect_timeout = std::chrono::seconds(15);
  upstream_options.pool_idle_timeout = std::chrono::seconds(15);
  upstream_options.total_timeout = std::chrono::seconds(600);
  upstream_options.max_idle_per_host = 16;
  upstream_options.tcp_nodelay = true;
  // One lane per serving context; each has its own upstream client on that context.
  const ProxyContext shared{inputs.services,
                            inputs.runtime_config,
                            ids::ProxySecret(std::move(inputs.secret)),
                            std::make_shared<ProxyStats>(),
                            nullptr,
                            inputs.token_cache,
                            inputs.session,
                            inputs.forwarder ? inputs.forwarder : forward::upstream_forwarder(),
                            now_unix(),
                            *port};
  // The TLS settings are loaded once for all of them.
  auto first = gateway::http::Client::build(rt->serving_context(0).get_executor(), upstream_options);
  if (!first)
    return std::unexpected(fsutil::IoError::other(ClientBuildError{"upstream", first.error().message()}.message()));
  std::vector<Lane> lanes;
  const std::size_t lane_count = rt->serving_context_count();
  for (std::size_t i = 0; i < lane_count; ++i) {
    auto executor = rt->serving_context(i).get_executor();
    auto ctx = std::make_shared<ProxyContext>(shared);
    ctx->upstream = std::make_shared<const gateway::http::Client>(i == 0 ? *first : first->sibling(executor));
    lanes.push_back(Lane{executor, std::move(ctx)});
  }
  const auto ctx = lanes.front().ctx;
  // Each serving thread writes its activity lines in batches (activity_writes).
  for (const auto& lane : lanes)
    asio::post(lane.executor,
               [ex = lane.executor] { activity::batch_file_writes_on_this_thread(activity_writes(ex)); });

  auto impl = std::make_unique<ServedProxy::Impl>();
  impl->runtime = rt;
  impl->ctx = ctx;
  impl->grace = inputs.connection_grace;
  std::weak_ptr<activity::ActivityLog> log = inputs.services.activity;
  impl->tasks = std::make_unique<tasks::TaskOwner>(rt, [log](tasks::ActivityLevel level, std::string line) {
    if (auto l = log.lock())
      l->append_at(level == tasks::ActivityLevel::Info   ? activity::LogLevel::Info
                   : level == tasks::ActivityLevel::Warn ? activity::LogLevel::Warn
                                                         : activity::LogLevel::Error,
                   line);
  });
  std::size_t cap = 0;
  if (inputs.limits.max_connections) {
    cap = *inputs.limits.max_connections;
  } else {
    rlimit files{};
    const std::size_t soft = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                                 ? static_cast<std::size_t>(files.rlim_cur)
                                 : 1u << 20;
    cap = soft > 2 * inputs.limits.descriptor_reserve ? soft - inputs.limits.descriptor_reserve : soft / 2;
  }
  auto table = std::make_shared<ConnTable>(std::max<std::size_t>(cap, 1),
                                           std::max<std::size_t>(inputs.limits.max_connections_per_peer, 1));
  auto st = std::make_shared<LoopState>(LoopState{std::move(listener.impl->acceptor), std::move(table), inputs.limits,
                                                  ctx, std::move(lanes), impl->shutdown.subscribe(), impl->stop,
                                                  inputs.connection_grace});
  impl->tasks->spawn_serving(run_listener(std::move(st)));
  return std::make_unique<ServedProxy>(std::move(impl));
}

bool is_peer_hangup(const error_code& ec) {
  return ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
         ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe;
}

}  // namespace veltranquist_bridge::proxy::server
