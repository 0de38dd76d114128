/*
 * Runs a scriptable HTTP/1.1 server, optionally with TLS, on the loopback address. One background
 * thread drives an io_context, where accept_loop starts a session per connection and serve reads
 * requests, records them and writes the chosen Reply. Test threads set routes and read captured
 * requests under the mutex mu, while the sockets belong to the server thread and are reached by
 * posting to it. Handlers and the observer run on that thread without the lock, so they may call
 * on or requests, but blocking in them stalls the other connections. The free functions at the end
 * read query parameters and imitate a sign-in redirect.
 */
#include <vq_test_gateway/gateway.hpp>

#include <veltranquist_bridge/runtime/task.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace vq_test_gateway {

namespace asio = boost::asio;
using veltranquist_bridge::runtime::Task;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Makes awaited operations return their error code as the first tuple element instead of throwing,
// which is why the coroutines below test it after each step.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

bool has_header(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (iequals(k, name)) return true;
  return false;
}

// "%" and two hex digits as the byte they stand for; anything else as it is.
std::string percent_decoded(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off "%4" stays as it is, while "%41" becomes
    // "A".
    if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// Ignores ASCII case in the name and returns the first match, so later repeats of a header show
// only in headers.
std::optional<std::string> CapturedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

struct Gateway::Impl {
  Options options;
  std::shared_ptr<const TestCa> ca;
  std::unique_ptr<ssl::context> tls;

  // Open connections by id; touched on the server thread only.
  std::map<std::size_t, tcp::socket*> live;
  std::size_t next_id = 0;
  std::atomic<std::size_t> accepted{0};

  // Guards the routes, the captured requests and the observer. The socket map live needs no lock,
  // because it stays on the server thread.
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Reply> standing;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queued;
  std::map<std::pair<std::string, std::string>, std::function<Reply(const CapturedRequest&)>> handlers;
  std::vector<CapturedRequest> captured;
  std::function<void(const CapturedRequest&)> observer;

  // Must stay below live and above acceptor. Members are destroyed in reverse order, and
  // destroying io also destroys suspended sessions, whose Registration still erases from live; the
  // acceptor needs io to exist first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  // Whether a reply is set up for this method and path.
  bool routed(const std::string& method, const std::string& path) {
    // Has to accept the same routes as pick(); otherwise route_path could settle on a form of the
    // path that pick() does not find.
    std::lock_guard lock(mu);
    const auto key = std::make_pair(method, path);
    if (auto q = queued.find(key); q != queued.end() && !q->second.empty()) return true;
    if (handlers.contains(key) || standing.contains(key)) return true;
    for (const auto& [k, h] : handlers)
      if (k.first == method && k.second.ends_with('*') &&
          path.starts_with(std::string_view(k.second).substr(0, k.second.size() - 1)))
        return true;
    return false;
  }

  // The path a route is looked up by: as sent, or decoded when only the decoded
  // form has a route (a route set up for a name, reached with the name encoded
  // as a real gateway would decode it).
  std::string route_path(const std::string& method, const std::string& sent) {
    // The path as sent wins if it has a route. With a route for "/a b" alone, "/a%20b" is looked
    // up decoded; if neither form has one, the sent path is kept for the 404 text.
    if (routed(method, sent)) return sent;
    std::string decoded = percent_decoded(sent);
    return decoded != sent && routed(method, decoded) ? decoded : sent;
  }

  // Chooses the reply in a fixed order: the next queued one, a handler for the exact path, a
  // standing reply, then a wildcard handler. A standing reply therefore stays hidden while a
  // handler exists for the same method and path.
  Reply pick(const CapturedRequest& request, const std::string& path) {
    const std::string& method = request.method;
    std::function<Reply(const CapturedRequest&)> handler;
    {
      std::lock_guard lock(mu);
      const auto key = std::make_pair(method, path);
      if (auto q = queued.find(key); q != queued.end() && !q->second.empty()) {
        Reply r = std::move(q->second.front());
        // Queued replies are used once, in the order they were added; after the last one the route
        // falls back to its other replies.
        q->second.pop_front();
        return r;
      }
      if (auto h = handlers.find(key); h != handlers.end())
        handler = h->second;
      else if (auto s = standing.find(key); s != standing.end())
        return s->second;
      else
        for (const auto& [k, h] : handlers)
          if (k.first == method && k.second.ends_with('*') &&
              path.starts_with(std::string_view(k.second).substr(0, k.second.size() - 1))) {
            handler = h;
            break;
          }
    }
    // Called after mu is released; the mutex is not recursive, so a handler that set a route under
    // it would deadlock.
    if (handler) return handler(request);
    return Reply::text(404, "no scripted reply for " + method + " " + path + "\n");
  }

  // Must run on the server thread. Closing makes the sessions' pending operations fail, and they
  // then remove their own entries, so the loop itself leaves the map alone.
  void close_all() {
    for (auto& [id, sock] : live) {
      error_code ignored;
      sock->shutdown(tcp::socket::shutdown_both, ignored);
      sock->close(ignored);
    }
  }

  Task<> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(tok);
      // Closing the acceptor ends the loop; other accept errors concern a single connection and
      // are passed over.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      accepted.fetch_add(1);
      // Replies go out in several writes; Nagle would hold them for the peer's delayed ack.
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      // Each connection gets its own coroutine, so a delayed or held reply does not keep others
      // waiting. Ids start at 1.
      asio::co_spawn(io, session(std::move(sock), ++next_id), asio::detached);
    }
  }

  Task<> session(tcp::socket sock, std::size_t id) {
    struct Registration {
      Impl* self;
      std::size_t id;
      ~Registration() { self->live.erase(id); }
    };
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(sock), *tls);
      live[id] = &stream.next_layer();
      // Declared after the stream so that it is destroyed first: the entry leaves live before the
      // socket it points to is gone, on whichever path the coroutine ends.
      Registration reg{this, id};
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, tok);
      if (ec) co_return;
      const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      co_await serve(stream, stream.next_layer(), id, sni ? sni : "");
    } else {
      live[id] = &sock;
      Registration reg{this, id};
      co_await serve(sock, sock, id, "");
    }
  }

  template <class Stream>
  Task<> serve(Stream& stream, tcp::socket& raw, std::size_t id, std::string sni) {
    // Lives outside the loop because a read may already take in the start of the next request on
    // the connection.
    boost::beast::flat_buffer buffer;
    auto close = [&raw] {
      error_code ignored;
      raw.shutdown(tcp::socket::shutdown_both, ignored);
      raw.close(ignored);
    };
    for (;;) {
      // A parser handles one message, so each round needs a new one. A header over 64 KiB or a
      // body over 64 MiB ends in an error, and the connection is dropped without a reply.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(64ull * 1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, tok);
      if (ec) co_return;
      auto& req = parser.get();

      CapturedRequest c;
      c.method = std::string(req.method_string());
      c.target = std::string(req.target());
      for (const auto& f : req) c.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      c.body = req.body();
      c.connection = id;
      c.sni = sni;
      const std::string path = route_path(c.method, c.target.substr(0, c.target.find('?')));
      std::function<void(const CapturedRequest&)> watch;
      {
        std::lock_guard lock(mu);
        // Recorded before anything is sent, so a client that has its answer can count on the
        // request being in requests(). The target is kept as it was sent, query included.
        captured.push_back(c);
        watch = observer;
      }
      if (watch) watch(c);

      Reply reply = pick(c, path);
      // By now the request is recorded and a queued reply is used up; the client just sees the
      // connection close without a byte.
      if (reply.drop) {
        close();
        co_return;
      }
      if (reply.delay.count() > 0) {
        asio::steady_timer t(io, reply.delay);
        co_await t.async_wait(tok);
      }

      std::vector<std::string> pieces = reply.pieces;
      // The body is used only when no pieces are given.
      if (pieces.empty() && !reply.body.empty()) pieces.push_back(reply.body);
      std::size_t total = 0;
      for (const auto& p : pieces) total += p.size();
      const bool head_only = c.method == "HEAD";

      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status))) + "\r\n";
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      // A Content-Length set by the script is kept, even if it differs from the bytes sent. For
      // HEAD the total still counts the body that is left out.
      if (reply.framing == Reply::Framing::ContentLength && !has_header(reply.headers, "content-length"))
        head += "Content-Length: " + std::to_string(total) + "\r\n";
      if (reply.framing == Reply::Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
      head += "\r\n";
      if (auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), tok); wec) co_return;

      if (!head_only) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          // A piece's own delay comes first, then the common one, which skips the first piece.
          // With piece_delays {50} and piece_delay 10, three pieces wait 50, 10 and 10 ms.
          const auto wait = i < reply.piece_delays.size() ? reply.piece_delays[i]
                            : i > 0                       ? reply.piece_delay
                                                          : std::chrono::milliseconds(0);
          if (wait.count() > 0) {
            asio::steady_timer t(io, wait);
            co_await t.async_wait(tok);
          }
          // A chunk is its length in hex, then the data, each followed by a line break: 26 bytes
          // are announced as "1a".
          std::string out = reply.framing == Reply::Framing::Chunked
                                ? hex(pieces[i].size()) + "\r\n" + pieces[i] + "\r\n"
                                : pieces[i];
          if (out.empty()) continue;
          if (auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), tok); wec) co_return;
        }
        // Under chunked framing the final chunk is still unsent here, so the client sees a body
        // that was cut off.
        if (reply.end == Reply::End::BreakOff) {
          close();
          co_return;
        }
        if (reply.end == Reply::End::Hold) {
          // Whatever the client sends is ignored; its close ends the wait.
          char sink[512];
          for (;;) {
            auto [rec, rn] = co_await raw.async_read_some(asio::buffer(sink), tok);
            if (rec) break;
          }
          close();
          co_return;
        }
        if (reply.framing == Reply::Framing::Chunked) {
          static const std::string last = "0\r\n\r\n";
          if (auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(last), tok); wec) co_return;
        }
      }
      // Without a length or chunks, closing is the only sign that the body is over. Otherwise the
      // connection is kept for the next request unless the script or the client asked to close it.
      if (reply.close_after || reply.framing == Reply::Framing::CloseDelimited || !req.keep_alive()) {
        close();
        co_return;
      }
    }
  }
};

Gateway::Gateway() : Gateway(Options{}) {}

Gateway::Gateway(Options options) : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  im.options = std::move(options);
  if (im.options.tls) {
    // Without a CA from the options one is created here; clients get its certificate from ca_pem()
    // to trust the server.
    im.ca = im.options.ca ? im.options.ca : std::make_shared<TestCa>();
    const IssuedCertificate cert = im.ca->issue(im.options.names);
    im.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    im.tls->use_certificate_chain(asio::buffer(cert.cert_pem));
    im.tls->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), im.options.port);
  im.acceptor.open(ep.protocol());
  im.acceptor.set_option(tcp::acceptor::reuse_address(true));
  im.acceptor.bind(ep);
  im.acceptor.listen();
  // Port 0 lets the system choose a free port, so the real one is read back after the bind.
  im.port = im.acceptor.local_endpoint().port();
  // Spawned before the thread starts, because io.run() returns at once when there is no work. The
  // socket is already listening, so clients can connect as soon as the constructor returns.
  asio::co_spawn(im.io, im.accept_loop(), asio::detached);
  im.thread = std::thread([&im] { im.io.run(); });
}

Gateway::~Gateway() {
  auto& im = *impl_;
  asio::post(im.io, [&im] {
    error_code ignored;
    im.acceptor.close(ignored);
    im.close_all();
  });
  im.io.stop();
  // The thread works on im by reference, so it has to finish before impl_ is freed.
  im.thread.join();
}

std::uint16_t Gateway::port() const { return impl_->port; }

std::string Gateway::origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string Gateway::ca_pem() const { return impl_->ca ? impl_->ca->cert_pem() : std::string(); }

// Sets the lasting reply for a method and path, replacing an earlier one; once() appends to a
// queue instead.
void Gateway::on(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->standing[{std::move(method), std::move(path)}] = std::move(reply);
}

void Gateway::handle(std::string method, std::string path, std::function<Reply(const CapturedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void Gateway::once(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

// There is a single observer: a new one replaces the old, and an empty function turns observing
// off.
void Gateway::on_request(std::function<void(const CapturedRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

std::vector<CapturedRequest> Gateway::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->captured;
}

std::size_t Gateway::accepted_connections() const { return impl_->accepted.load(); }

// Returns once the sockets are closed. It waits for the server thread, so calling it from a
// handler or the observer would block forever.
void Gateway::close_connections() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    impl_->close_all();
    done.set_value();
  });
  done.get_future().wait();
}

// Open connections and routes stay, and connection ids continue from where they were.
void Gateway::reset_counters() {
  std::lock_guard lock(impl_->mu);
  impl_->captured.clear();
  impl_->accepted.store(0);
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned so that the shift gives 0 to 15 and isalnum gets a valid
  // argument. A space becomes "%20" and "&" becomes "%26".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0xf]};
    }
  }
  return out;
}

}  // namespace

// Returns the decoded value of the first parameter with this name. "a=" gives an empty string,
// while a bare "a" without "=" counts as absent.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The character after the name must be "=", so looking for "a" in "ab=1&a=b%20c" passes over
    // "ab" and returns "b c". The size check comes first to keep that index in range.
    if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=') {
      std::string out;
      const std::string_view v = piece.substr(name.size() + 1);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out.push_back(' ');
        } else if (v[i] == '%' && i + 2 < v.size() && hex_digit(v[i + 1]) >= 0 && hex_digit(v[i + 2]) >= 0) {
          out.push_back(static_cast<char>(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2])));
          i += 2;
        } else {
          out.push_back(v[i]);
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Returns a handler that plays a sign-in page where the user has already agreed: it redirects
// straight back with the code. A state parameter is echoed so that the client can match the answer
// to its request.
std::function<Reply(const CapturedRequest&)> sign_in_page(std::string code) {
  return [code = std::move(code)](const CapturedRequest& r) {
    auto redirect = query_param(r.target, "redirect");
    if (!redirect) return Reply::text(400, "sign-in page: no redirect\n");
    std::string location =
        *redirect + (redirect->find('?') == std::string::npos ? "?" : "&") + "code=" + encode_component(code);
    if (auto state = query_param(r.target, "state")) location += "&state=" + encode_component(*state);
    Reply reply = Reply::text(302, "");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
  };
}

}  // namespace vq_test_gateway
