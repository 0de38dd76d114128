#include <veltranquist_bridge/byte_words.hpp>
#include <veltranquist_bridge/gateway/http/body_buffer_parser.hpp>
#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/gateway/http/field_line.hpp>
#include <veltranquist_bridge/gateway/http/ipv4_first_resolver.hpp>
#include <veltranquist_bridge/gateway/http/nonblocking.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/cloexec_socket.hpp>
#include <veltranquist_bridge/runtime/serial.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace veltranquist_bridge::gateway::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<Executor>;
using namespace std::string_view_literals;

namespace {

// Parses a response head straight into the client's own fields, and its body
// into the buffer the reader lends it.
class ResponseParser final : public BodyBufferParser<false> {
 public:
  unsigned status = 0;
  std::string reason;
  Headers headers;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_response_impl(int code, beast::string_view why, int, beast::error_code&) override {
    status = static_cast<unsigned>(code);
    reason.assign(why.data(), why.size());
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    headers.emplace(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
};
using Parser = ResponseParser;

constexpr std::string_view kTarget = "veltranquist_bridge::gateway::http";
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kPieceSize = 32 * 1024;
// One read of a body that is poured whole (read_into), and the buffer it lands in.
constexpr std::size_t kBulkRead = 256 * 1024;

// The head of the last request laid out on this thread, whose room the next
// one takes over; a larger one (a body went in with it) is not kept.
thread_local std::string spare_head;
constexpr std::size_t kKeptHeadRoom = 16 * 1024;

void keep_spare_head(std::string&& head) {
  if (head.capacity() <= kKeptHeadRoom && head.capacity() > spare_head.capacity()) spare_head = std::move(head);
}

// Where a request goes, taken apart once.
struct Target {
  bool tls = false;
  std::string host;  // lower-case name or address text, no brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string host_header;
  std::string path_query;
  std::string origin;  // pool key
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What a host name may not hold once decoded, as the URL standard has it.
bool is_forbidden_in_domain(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

[[nodiscard]] std::expected<Target, HttpError> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(HttpError::builder("invalid URL: " + parsed.error().message()));
  const auto& u = *parsed;
  Target t;
  const std::string scheme = ascii_lower(u.scheme());
  if (scheme == "https")
    t.tls = true;
  else if (scheme != "http")
    return std::unexpected(HttpError::builder("URL scheme is not allowed"));

  std::string bracketed;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_ip = true;
      bracketed = t.host;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.host_is_ip = true;
      bracketed = "[" + t.host + "]";
      break;
    case boost::urls::host_type::name:
      t.host = ascii_lower(u.host());
      // The name is percent-decoded: a NUL would cut it short for the
      // resolver and the certificate check alike ("gw%00.other" reaching
      // "gw"), and a line break would end up in the Host field.
      if (std::any_of(t.host.begin(), t.host.end(), is_forbidden_in_domain))
        return std::unexpected(HttpError::builder("invalid URL: invalid domain character"));
      bracketed = t.host;
      break;
    default: return std::unexpected(HttpError::builder("invalid URL: unsupported host"));
  }
  if (t.host.empty()) return std::unexpected(HttpError::builder("URL has no host"));

  const auto path = u.encoded_path();
  // The parser reads "host:abc/x" as an empty port followed by the path
  // "abc/x"; a path after an authority always begins with "/".
  if (!path.empty() && path.front() != '/')
    return std::unexpected(
        HttpError::builder(u.has_port() ? "invalid URL: invalid port" : "invalid URL: invalid host"));

  const std::uint16_t default_port = t.tls ? 443 : 80;
  t.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    // The parser's own number wraps at 65536 (99999 would be port 34463).
    const auto text = u.port();
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc{} || end != text.data() + text.size() || number == 0 || number > 65535)
      return std::unexpected(HttpError::builder("invalid URL: invalid port"));
    t.port = static_cast<std::uint16_t>(number);
  }
  t.host_header = bracketed;
  if (t.port != default_port) t.host_header += ":" + std::to_string(t.port);

  t.path_query.assign(path.data(), path.size());
  if (t.path_query.empty()) t.path_query = "/";
  if (u.has_query()) {
    const auto query = u.encoded_query();
    t.path_query.append("?").append(query.data(), query.size());
  }
  t.origin = scheme + "://" + bracketed + ":" + std::to_string(t.port);
  return t;
}

// Callers send to a handful of URLs, so each thread keeps the last ones taken
// apart; a URL is parsed again only once it has dropped out.
[[nodiscard]] std::expected<std::shared_ptr<const Target>, HttpError> cached_target(std::string_view url) {
  struct Entry {
    std::string url;
    std::shared_ptr<const Target> target;
  };
  thread_local std::array<Entry, 8> recent;
  thread_local std::size_t next = 0;
  for (const auto& e : recent)
    if (e.target && e.url == url) return e.target;
  auto parsed = parse_target(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto& slot = recent[next];
  next = (next + 1) % recent.size();
  slot.url.assign(url);
  slot.target = std::make_shared<const Target>(std::move(*parsed));
  return slot.target;
}

std::optional<HttpError> check_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) return HttpError::builder("invalid header name: " + std::string(name));
  const bool clean = byte_words::all_bytes(
      value, [](std::uint64_t v) { return byte_words::any_below(v, 0x20); },
      [](unsigned char c) { return c != '\r' && c != '\n' && c != '\0'; });
  if (!clean) return HttpError::builder("invalid header value for " + std::string(name));
  return std::nullopt;
}

// The request as it goes on the wire, laid out once for every attempt.
struct OutRequest {
  std::string head;
  // Empty when it went into `head` (chunk framing, or one TLS record for both).
  std::string_view body;
  bool keep_alive = true;
  bool head_only = false;  // a HEAD request: the answer has no body
};

// The bytes Beast's request serializer wrote before: Host first unless the
// caller gave one, fields of one name together after the first of them,
// Content-Length last, and chunk framing when the caller asked for it. Headers
// must have passed check_header.
OutRequest lay_out(Method method, const Target& target, const Headers& headers, const std::string& body,
                   bool has_length, bool tls) {
  OutRequest out;
  out.head_only = method == Method::Head;
  const bool carries_body = method == Method::Post || method == Method::Put || method == Method::Patch;
  const bool add_length = !has_length && (!body.empty() || carries_body);
  const bool add_host = !headers.contains("host");

  std::size_t size = method_name(method).size() + target.path_query.size() + 16;
  if (add_host) size += target.host_header.size() + 8;
  if (add_length) size += 40;
  // Names of different lengths never match: fields of one name need to be
  // brought together only when two lengths are the same.
  std::uint64_t lengths = 0;
  bool lengths_repeat = false;
  for (const auto& [name, value] : headers) {
    size += name.size() + value.size() + 4;
    const std::uint64_t bit = std::uint64_t{1} << std::min<std::size_t>(name.size(), 63);
    lengths_repeat |= (lengths & bit) != 0;
    lengths |= bit;
  }
  out.head = std::move(spare_head);
  out.head.clear();
  out.head.reserve(size);
  auto& h = out.head;
  h.append(method_name(method)).append(" "sv).append(target.path_query).append(" HTTP/1.1\r\n"sv);
  if (add_host) append_field_line(h, "Host", target.host_header);

  std::optional<std::string_view> connection, transfer_encoding;
  const auto begin = headers.begin(), end = headers.end();
  for (auto it = begin; it != end; ++it) {
    const std::string_view name = it->first;
    if (!lengths_repeat) {
      append_field_line(h, name, trim_blanks(it->second));
    } else {
      // A field that shares its name with an earlier one went out with that one.
      if (std::any_of(begin, it, [&](const Headers::Entry& e) { return iequals(e.first, name); })) continue;
      for (auto same = it; same != end; ++same) {
        if (same != it && !iequals(same->first, name)) continue;
        append_field_line(h, same->first, trim_blanks(same->second));
      }
    }
    const std::string_view first = trim_blanks(it->second);
    if (!connection && iequals(name, "connection")) connection = first;
    if (!transfer_encoding && iequals(name, "transfer-encoding")) transfer_encoding = first;
  }
  if (add_length) append_field_line(h, "Content-Length", body.size());
  h.append("\r\n"sv);
  // HTTP/1.1 keeps the connection unless the first Connection field says close.
  out.keep_alive = !connection || !bhttp::token_list{*connection}.exists("close");

  bool chunked = false;
  if (transfer_encoding) {
    const bhttp::token_list te{*transfer_encoding};
    for (auto it = te.begin(); it != te.end();) {
      const auto following = std::next(it);
      if (following == te.end()) chunked = beast::iequals(*it, "chunked");
      it = following;
    }
  }
  if (chunked) {
    if (!body.empty()) {
      char hex[2 * sizeof(std::size_t)];
      const auto [last, _] = std::to_chars(std::begin(hex), std::end(hex), body.size(), 16);
      h.append(hex, last).append("\r\n"sv).append(body).append("\r\n"sv);
    }
    h.append("0\r\n\r\n"sv);
  } else if (tls && body.size() <= kPieceSize) {
    // One record for a small request rather than one for the head and one for the body.
    h.append(body);
  } else {
    out.body = body;
  }
  return out;
}

bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

// The peer went away: the marks of a connection the server had already given up.
bool is_closed(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == ssl::error::stream_truncated ||
         ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
}

std::string transfer_detail(const error_code& ec) {
  if (is_timeout(ec)) return "operation timed out";
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == ssl::error::stream_truncated)
    return "connection closed before message completed";
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
      ec == bhttp::error::buffer_overflow)
    return "invalid HTTP response: " + ec.message();
  return "connection error: " + ec.message();
}

std::optional<std::chrono::steady_clock::time_point> earliest(std::optional<Clock::time_point> a,
                                                              std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::expected<std::unique_ptr<ssl::context>, HttpError> make_tls_context(const ClientOptions& options) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // Without the system store every server is refused, which is the safe way to fail.
  ctx->set_default_verify_paths(ec);
  if (ec) obs::warn(kTarget, "system trust store unavailable", {{"error", ec.message()}});
  if (!options.extra_root_ca_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(options.extra_root_ca_pem), ec);
    if (ec) return std::unexpected(HttpError::builder("invalid extra root certificate: " + ec.message()));
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return ctx;
}

}  // namespace

// One TCP or TLS connection to one origin. All operations of one exchange run
// on one strand (the caller's, or else the connection's own) so that the
// stream's time-out handler never races an operation.
struct PooledConnection {
  // Serial: a strand, or the context itself when one thread runs it.
  Executor strand;
  std::string origin;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<ssl::stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  bool open = false;
  // Cuts a plain connection's wait for the answer at the deadline, for an
  // exchange on another strand than the connection's (see exchange).
  asio::steady_timer wait_timer;
  // Moves on after every wait, so that an expiry that comes late does nothing;
  // read from the expiry's strand, which may no longer be the connection's.
  std::atomic<std::uint64_t> wait_tick = 0;
  bool timed_out = false;
  // The parser of the last answer, handed back with the connection, for the
  // next answer (made anew in place rather than allocated).
  std::unique_ptr<Parser> spare_parser;
  // The same for an exchange on the connection's own strand, the usual case,
  // and touched only there: armed once and moved on lazily, an exchange only
  // noting its deadline, so that an answer costs no timer of its own. An
  // expiry that finds a later deadline waits again; one that finds no wait
  // in progress (the connection idles) ends.
  asio::steady_timer lazy_timer;
  std::optional<Clock::time_point> lazy_until;  // the deadline of the wait in progress
  std::optional<Clock::time_point> lazy_at;     // when the pending expiry comes
  std::uint64_t lazy_arms = 0;                  // tells a superseded expiry from the pending one

  PooledConnection(Executor s, std::string o, ssl::context* ctx)
      : strand(std::move(s)), origin(std::move(o)), wait_timer(Executor(strand)), lazy_timer(Executor(strand)) {
    if (ctx)
      tls = std::make_unique<ssl::stream<beast::tcp_stream>>(Executor(strand), *ctx);
    else
      plain = std::make_unique<beast::tcp_stream>(Executor(strand));
  }

  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }

  void expire(std::optional<Clock::time_point> at) {
    if (at)
      lowest().expires_at(*at);
    else
      lowest().expires_never();
  }

  template <class F>
  auto with_stream(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }

  // A pooled connection the server has closed (or sent something unasked on)
  // shows it without blocking; such a connection is not reused.
  bool looks_alive() {
    if (buffer.size() != 0) return false;
    const int fd = lowest().socket().native_handle();
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

struct Client::Shared : std::enable_shared_from_this<Client::Shared> {
  struct Idle {
    std::shared_ptr<PooledConnection> conn;
    Clock::time_point since;
  };

  Executor executor;
  ClientOptions options;
  Strand sweep_strand;
  std::shared_ptr<asio::steady_timer> sweep_timer;

  std::mutex mu;
  std::unordered_map<std::string, std::vector<Idle>> idle;
  bool sweeping = false;

  // The TLS settings, shared with the client's siblings; reached through
  // tls_context() only.
  struct Tls {
    std::once_flag once;
    std::unique_ptr<ssl::context> context;
  };
  std::shared_ptr<Tls> tls;

  Shared(Executor ex, ClientOptions opts, std::shared_ptr<Tls> shared_tls)
      : executor(ex),
        options(std::move(opts)),
        sweep_strand(asio::make_strand(ex)),
        sweep_timer(std::make_shared<asio::steady_timer>(Executor(sweep_strand))),
        tls(std::move(shared_tls)) {}

  // Setting up TLS loads the system trust store, which costs more than most
  // one-shot commands do in all; so it waits for the first TLS connection.
  ssl::context& tls_context() {
    std::call_once(tls->once, [this] {
      // Only an extra certificate can make this fail, and a client with one
      // got its context when it was built.
      if (!tls->context) tls->context = make_tls_context(options).value();
    });
    return *tls->context;
  }

  ~Shared() {
    // Wakes a waiting sweeper so that it sees the client is gone.
    asio::post(sweep_strand, [t = sweep_timer] { t->cancel(); });
  }

  bool expired(const Idle& e, Clock::time_point now) const {
    return options.pool_idle_timeout && now - e.since >= *options.pool_idle_timeout;
  }

  std::shared_ptr<PooledConnection> checkout(const std::string& origin) {
    std::vector<std::shared_ptr<PooledConnection>> dropped;
    std::lock_guard lock(mu);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    const auto now = Clock::now();
    auto& list = it->second;
    while (!list.empty()) {
      Idle e = std::move(list.back());
      list.pop_back();
      if (!expired(e, now) && e.conn->looks_alive()) return std::move(e.conn);
      dropped.push_back(std::move(e.conn));
    }
    return nullptr;
  }

  void checkin(std::shared_ptr<PooledConnection> conn) {
    bool start_sweeper = false;
    {
      std::lock_guard lock(mu);
      auto& list = idle[conn->origin];
      if (list.size() >= options.max_idle_per_host) return;
      list.push_back({std::move(conn), Clock::now()});
      if (options.pool_idle_timeout && !sweeping) sweeping = start_sweeper = true;
    }
    // The sweeper may start running right here; it takes the lock itself.
    if (start_sweeper) asio::co_spawn(sweep_strand, sweep(weak_from_this(), sweep_timer), asio::detached);
  }

  std::size_t idle_count() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& [_, list] : idle) n += list.size();
    return n;
  }

  // Closes idle connections once they pass the idle limit; runs only while
  // the pool holds any.
  static Task<void> sweep(std::weak_ptr<Shared> weak, std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
      Clock::time_point next{};
      {
        auto self = weak.lock();
        if (!self) co_return;
        std::vector<std::shared_ptr<PooledConnection>> closing;
        std::lock_guard lock(self->mu);
        const auto now = Clock::now();
        bool any = false;
        for (auto& [_, list] : self->idle) {
          std::erase_if(list, [&](Idle& e) {
            if (!self->expired(e, now)) return false;
            closing.push_back(std::move(e.conn));
            return true;
          });
          for (const auto& e : list) {
            const auto due = e.since + *self->options.pool_idle_timeout;
            if (!any || due < next) next = due;
            any = true;
          }
        }
        if (!any) {
          self->sweeping = false;
          co_return;
        }
      }
      timer->expires_at(next);
      auto [ec] = co_await timer->async_wait(tok);
      if (ec) co_return;
    }
  }
};

// ---------------------------------------------------------------------------
// Exchange: connect when needed, write the request, read the response head.

namespace {

struct Failure {
  HttpError error;
  // Nothing came back on a connection that had served before: the server most
  // likely closed it while it sat in the pool.
  bool stale = false;
};

Failure connect_failure(std::string detail, bool timeout = false) {
  return {HttpError(HttpError::Kind::Request, std::move(detail), timeout, true)};
}

std::string tls_failure_text(const error_code& ec, ssl::stream<beast::tcp_stream>& s) {
  const long verify = SSL_get_verify_result(s.native_handle());
  if (verify != X509_V_OK)
    return std::string("tls handshake failed: certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return "tls handshake failed: " + ec.message();
}

// Best effort: a socket that refuses an option still carries the request.
void set_keepalive(tcp::socket& socket, const ClientOptions::TcpKeepalive& k) {
  const int fd = socket.native_handle();
  const int on = 1;
  const int idle = static_cast<int>(k.idle.count());
  const int interval = static_cast<int>(k.interval.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#else
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, sizeof k.count);
}

using LookupChannel = asio::experimental::concurrent_channel<void(error_code, std::vector<tcp::endpoint>)>;

std::expected<std::vector<tcp::endpoint>, error_code> run_lookup(const std::string& host, std::uint16_t port,
                                                                 const ClientOptions::LookupForTests& stand_in) {
  if (!stand_in) return Ipv4FirstResolver::lookup(host, port);
  auto texts = stand_in(host);
  if (!texts) return std::unexpected(asio::error::host_not_found);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& text : *texts) {
    error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) return std::unexpected(asio::error::host_not_found);
    endpoints.emplace_back(address, port);
  }
  return endpoints;
}

// Where a lookup's thread hands its answer over: the channel of the caller
// while it waits, none once it has stopped (its time ran out, or its
// coroutine was destroyed), so that the thread never touches the caller's
// channel or executor after that.
struct LookupHandOff {
  std::mutex mutex;
  LookupChannel* waiting = nullptr;
};

// The system resolver cannot be interrupted, and Asio's resolver runs every
// lookup of a context in turn on one thread: a lookup that stalls would hold
// the caller past its time limit, and every later lookup behind it. Each
// lookup runs on a thread of its own instead, and a caller whose time is up
// leaves it to finish alone.
Task<std::expected<std::vector<tcp::endpoint>, Failure>> lookup(Executor ex, const Target& target,
                                                                const ClientOptions& opts,
                                                                std::optional<Clock::time_point> deadline) {
  auto channel = std::make_shared<LookupChannel>(ex, 1);
  auto hand_off = std::make_shared<LookupHandOff>();
  hand_off->waiting = channel.get();
  struct StopWaiting {
    LookupHandOff& hand_off;
    ~StopWaiting() {
      const std::lock_guard lock(hand_off.mutex);
      hand_off.waiting = nullptr;
    }
  } stop_waiting{*hand_off};
  try {
    std::thread([hand_off, host = target.host, port = target.port, stand_in = opts.lookup_for_tests] {
      auto found = run_lookup(host, port, stand_in);
      const std::lock_guard lock(hand_off->mutex);
      if (hand_off->waiting == nullptr) return;
      if (found) {
        hand_off->waiting->try_send(error_code{}, std::move(*found));
      } else {
        hand_off->waiting->try_send(found.error(), std::vector<tcp::endpoint>{});
      }
    }).detach();
  } catch (const std::system_error& e) {
    co_return std::unexpected(connect_failure(std::string("dns error: ") + e.what()));
  }
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(ex);
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([channel, timed_out](error_code ec) {
      if (ec) return;
      *timed_out = true;
      channel->close();
    });
  }
  auto [ec, endpoints] = co_await channel->async_receive(tok);
  timer.cancel();
  if (*timed_out) co_return std::unexpected(connect_failure("connect timed out", true));
  if (ec) co_return std::unexpected(connect_failure("dns error: " + ec.message()));
  co_return std::move(endpoints);
}

Task<std::optional<Failure>> connect(PooledConnection& conn, const Target& target, const ClientOptions& opts,
                                     std::optional<Clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  const auto connect_deadline =
      earliest(deadline, opts.connect_timeout ? std::optional(Clock::now() + *opts.connect_timeout) : std::nullopt);

  std::vector<tcp::endpoint> endpoints;
  if (target.host_is_ip) {
    endpoints.emplace_back(asio::ip::make_address(target.host), target.port);
  } else {
    auto found = co_await lookup(ex, target, opts, connect_deadline);
    if (!found) co_return std::move(found.error());
    endpoints = std::move(*found);
    if (opts.ipv4_first) Ipv4FirstResolver::order(endpoints);
  }
  if (endpoints.empty()) co_return connect_failure("dns error: no addresses found");

  conn.expire(connect_deadline);
  {
    // Each address in turn, on a socket opened close-on-exec (the range
    // connect would open its own without the flag).
    error_code ec = asio::error::host_not_found;
    for (const auto& ep : endpoints) {
      error_code ignored;
      conn.lowest().socket().close(ignored);
      runtime::cloexec::open(conn.lowest().socket(), ep.protocol(), ec);
      if (ec) continue;
      auto [cec] = co_await conn.lowest().async_connect(ep, tok);
      ec = cec;
      if (!ec || is_timeout(ec)) break;
    }
    if (is_timeout(ec)) co_return connect_failure("connect timed out", true);
    if (ec) co_return connect_failure("tcp connect error: " + ec.message());
  }
  if (opts.tcp_nodelay) {
    error_code ignored;
    conn.lowest().socket().set_option(tcp::no_delay(true), ignored);
  }
  if (opts.tcp_keepalive) set_keepalive(conn.lowest().socket(), *opts.tcp_keepalive);
  if (!conn.tls) {
    // Lets a request be written at once when it fits (see exchange); a
    // socket that stays blocking is only ever written asynchronously.
    error_code ignored;
    conn.lowest().socket().non_blocking(true, ignored);
  }
  if (conn.tls) {
    SSL* native = conn.tls->native_handle();
    // Names are checked by OpenSSL during the handshake; an address is matched
    // against the certificate's IP entries and is never sent as SNI.
    if (target.host_is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, target.host.c_str());
      SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(native, target.host.c_str());
    }
    auto [ec] = co_await conn.tls->async_handshake(ssl::stream_base::client, tok);
    if (is_timeout(ec)) co_return connect_failure("connect timed out", true);
    if (ec) co_return connect_failure(tls_failure_text(ec, *conn.tls));
  }
  conn.open = true;
  co_return std::nullopt;
}

std::unique_ptr<Parser> fresh_parser(PooledConnection& conn) {
  auto parser = std::move(conn.spare_parser);
  if (!parser) return std::make_unique<Parser>();
  std::destroy_at(parser.get());
  std::construct_at(parser.get());
  return parser;
}

// Arms the connection's lazy timer for `at`; a pending expiry is superseded.
void arm_lazy_timer(const std::shared_ptr<PooledConnection>& conn, Clock::time_point at) {
  conn->lazy_at = at;
  const std::uint64_t arm = ++conn->lazy_arms;
  conn->lazy_timer.expires_at(at);
  // Holds the connection weakly: a pending expiry must not keep a dropped one open.
  conn->lazy_timer.async_wait([weak = std::weak_ptr(conn), arm](error_code ec) {
    auto c = weak.lock();
    if (!c || c->lazy_arms != arm) return;
    c->lazy_at.reset();
    if (ec || !c->lazy_until) return;
    if (*c->lazy_until > Clock::now()) return arm_lazy_timer(c, *c->lazy_until);
    c->timed_out = true;
    error_code ignored;
    c->plain->socket().cancel(ignored);
  });
}

// Cuts the wait that starts now at `deadline`, on the connection's strand.
void wait_lazily_until(const std::shared_ptr<PooledConnection>& conn, Clock::time_point deadline) {
  conn->lazy_until = deadline;
  // An expiry that comes first looks again then.
  if (conn->lazy_at && *conn->lazy_at <= deadline) return;
  arm_lazy_timer(conn, deadline);
}

Task<std::expected<std::unique_ptr<Parser>, Failure>> exchange(std::shared_ptr<PooledConnection> conn,
                                                               const Target& target, const ClientOptions& opts,
                                                               const OutRequest& out,
                                                               std::optional<Clock::time_point> deadline, bool reused) {
  if (!conn->open) {
    if (auto failed = co_await connect(*conn, target, opts, deadline)) co_return std::unexpected(*failed);
  }
  conn->expire(deadline);
  // Every handler of this exchange runs here (see Client::send).
  const auto here = co_await asio::this_coro::executor;

  {
    const std::array whole{asio::buffer(out.head), asio::buffer(out.body)};
    error_code ec;
    // A request that fits the send buffer is written at once; only the rest
    // waits (TLS records are always written asynchronously).
    const std::size_t taken = conn->tls ? 0 : nonblocking::write_now(conn->plain->socket(), whole, ec);
    if (!ec && taken < out.head.size() + out.body.size()) {
      const std::size_t of_head = std::min(taken, out.head.size());
      const std::array rest{asio::buffer(out.head) + of_head, asio::buffer(out.body) + (taken - of_head)};
      auto [wec, n] = co_await conn->with_stream([&](auto& s) { return asio::async_write(s, rest, tok); });
      ec = wec;
    }
    if (ec) {
      Failure f{HttpError(HttpError::Kind::Request, transfer_detail(ec), is_timeout(ec))};
      f.stale = reused && is_closed(ec);
      co_return std::unexpected(std::move(f));
    }
  }

  for (;;) {
    auto parser = fresh_parser(*conn);
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (out.head_only) parser->skip(true);
    error_code ec;
    if (conn->tls) {
      auto [rec, n] = co_await bhttp::async_read_header(*conn->tls, conn->buffer, *parser, tok);
      ec = rec;
    } else {
      // The request was just written, so trying the socket now would find
      // nothing. The reactor's read skips that try unless it saw the socket
      // readable since its last short read, which between a request and its
      // answer it has not; a wait for readability (async_wait) would instead
      // re-arm the socket with epoll_ctl every time.
      auto& socket = conn->plain->socket();
      bool armed = false;
      const bool lazy = here == conn->strand;
      conn->timed_out = false;
      for (;;) {
        ec = nonblocking::parse_buffered(*parser, conn->buffer, true);
        if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
        if (ec || parser->is_header_done()) break;
        if (deadline && !armed && lazy) {
          armed = true;
          wait_lazily_until(conn, *deadline);
        } else if (deadline && !armed) {
          // The stream's time-out covers only its own operations; this one
          // cuts the wait at the deadline in the same way.
          armed = true;
          conn->wait_timer.expires_at(*deadline);
          // Holds the connection weakly: a pending expiry must not keep a dropped one open.
          conn->wait_timer.async_wait(
              asio::bind_executor(here, [weak = std::weak_ptr(conn), tick = conn->wait_tick.load()](error_code tec) {
                auto c = weak.lock();
                if (tec || !c || c->wait_tick.load() != tick) return;
                c->timed_out = true;
                error_code ignored;
                c->plain->socket().cancel(ignored);
              }));
        }
        auto [rec, n] =
            co_await socket.async_read_some(conn->buffer.prepare(beast::read_size(conn->buffer, 65536)), tok);
        conn->buffer.commit(n);
        ec = rec;
        if (conn->timed_out) {
          ec = beast::error::timeout;
          break;
        }
        if (ec == asio::error::eof) {
          // As Beast's reader has it: the end before anything came, or within the head.
          if (!parser->got_some()) {
            ec = bhttp::error::end_of_stream;
            break;
          }
          ec = {};
          parser->put_eof(ec);
        }
        if (ec) break;
      }
      if (armed && lazy) {
        conn->lazy_until.reset();
      } else if (armed) {
        ++conn->wait_tick;
        conn->wait_timer.cancel();
      }
    }
    if (ec) {
      Failure f{HttpError(HttpError::Kind::Request, transfer_detail(ec), is_timeout(ec))};
      f.stale = reused && is_closed(ec) && !parser->got_some() && conn->buffer.size() == 0;
      co_return std::unexpected(std::move(f));
    }
    const unsigned status = parser->status;
    // Interim answers carry nothing for us; the final one follows.
    if (status >= 100 && status < 200 && status != 101) continue;
    co_return std::move(parser);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Body reader.

struct BodyReader::State {
  std::shared_ptr<PooledConnection> conn;
  // The strand the exchange ran on; the body is read there too.
  Executor owner;
  std::unique_ptr<Parser> parser;
  std::weak_ptr<Client::Shared> pool;
  std::optional<Clock::time_point> deadline;
  bool reusable = false;
  bool done = false;
  std::optional<HttpError> failed;
  std::string url;

  // The body has ended: the connection goes back to the pool when both sides
  // agreed to keep it.
  void finish() {
    done = true;
    auto c = std::move(conn);
    if (!c || !reusable || !parser->keep_alive() || c->buffer.size() != 0) return;
    // The body has ended: the parser is not looked at again.
    c->spare_parser = std::move(parser);
    if (auto p = pool.lock()) p->checkin(std::move(c));
  }

  using Piece = std::expected<std::optional<std::string>, HttpError>;

  // What came with the head or the last read: a piece, the end or a failure;
  // nothing when the server must send more first. Touches no socket.
  std::optional<Piece> take_buffered() {
    if (parser->is_done()) {
      finish();
      return Piece(std::nullopt);
    }
    if (conn->buffer.size() == 0) return std::nullopt;
    // The body in the buffer is never longer than the buffer.
    // Not zeroed first: that would cost more than a small answer does.
    std::string piece = unfilled(std::min(kPieceSize, conn->buffer.size()));
    parser->lend(piece);
    error_code ec = nonblocking::parse_buffered(*parser, conn->buffer);
    const std::size_t got = parser->take_back(piece);
    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
    if (ec) return Piece(std::unexpected(HttpError(HttpError::Kind::Body, transfer_detail(ec), false)));
    if (got > 0) {
      piece.resize(got);
      if (parser->is_done()) finish();
      return Piece(std::move(piece));
    }
    if (parser->is_done()) {
      finish();
      return Piece(std::nullopt);
    }
    return std::nullopt;
  }

  Task<Piece> read_piece() {
    for (;;) {
      if (auto now = take_buffered()) co_return std::move(*now);
      std::string piece = unfilled(kPieceSize);
      parser->lend(piece);
      // Room for a whole piece: Beast reads as much as the buffer has room
      // for, and the head left it a few hundred bytes.
      conn->buffer.reserve(kPieceSize);
      conn->expire(deadline);
      auto [ec, n] =
          co_await conn->with_stream([&](auto& s) { return bhttp::async_read_some(s, conn->buffer, *parser, tok); });
      if (ec == bhttp::error::need_buffer) ec = {};
      // Many servers end a close-delimited body over TLS without a close_notify.
      if (ec == ssl::error::stream_truncated && parser->got_some() && parser->need_eof()) {
        ec = {};
        parser->put_eof(ec);
      }
      const std::size_t got = parser->take_back(piece);
      if (ec) co_return std::unexpected(HttpError(HttpError::Kind::Body, transfer_detail(ec), is_timeout(ec)));
      if (got > 0) {
        piece.resize(got);
        if (parser->is_done()) finish();
        co_return std::optional<std::string>(std::move(piece));
      }
    }
  }
  // Reads the rest of the body into `sink` (see BodyReader::read_into). Runs on `owner`.
  Task<std::expected<void, HttpError>> pour(const BodyReader::Sink& sink,
                                            std::optional<std::chrono::milliseconds> stall) {
    // Sized to the body when its length is known, else grown as pieces fill
    // it, so that a small answer costs no large buffer.
    const auto left = parser->content_length_remaining();
    std::string piece = unfilled(left ? std::clamp<std::uint64_t>(*left, 1, kBulkRead) : kPieceSize);
    for (;;) {
      while (!parser->is_done() && conn->buffer.size() != 0) {
        parser->lend(piece);
        error_code ec = nonblocking::parse_buffered(*parser, conn->buffer);
        const std::size_t got = parser->take_back(piece);
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec) co_return std::unexpected(HttpError(HttpError::Kind::Body, transfer_detail(ec), false));
        if (got > 0 && !sink(std::string_view(piece.data(), got))) {
          // The caller has what it wants: the rest is not read, so the connection cannot be reused.
          done = true;
          conn.reset();
          co_return std::expected<void, HttpError>();
        }
        if (got == 0) break;
        // A piece that filled up is followed by a larger one, up to the bulk size.
        if (got == piece.size() && piece.size() < kBulkRead) piece = unfilled(std::min(kBulkRead, piece.size() * 2));
      }
      if (parser->is_done()) {
        finish();
        co_return std::expected<void, HttpError>();
      }
      // Reads that never wait still end at the exchange's deadline.
      if (!stall && deadline && Clock::now() >= *deadline)
        co_return std::unexpected(HttpError(HttpError::Kind::Body, transfer_detail(beast::error::timeout), true));
      error_code ec;
      std::size_t n = 0;
      // A plain socket (non-blocking) is read at once while the sender keeps up:
      // each trip through the reactor and the strand costs more than the read.
      if (!conn->tls) {
        n = conn->plain->socket().read_some(conn->buffer.prepare(kBulkRead), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) n = 0;
      }
      if (conn->tls || ec == asio::error::would_block || ec == asio::error::try_again) {
        conn->expire(stall ? std::optional(Clock::now() + *stall) : deadline);
        auto [rec, rn] = co_await conn->with_stream(
            [&](auto& s) { return s.async_read_some(conn->buffer.prepare(kBulkRead), tok); });
        ec = rec;
        n = rn;
      }
      conn->buffer.commit(n);
      // The end of a close-delimited body (over TLS often without a close_notify).
      if (ec == asio::error::eof || (ec == ssl::error::stream_truncated && parser->need_eof())) {
        error_code end;
        parser->put_eof(end);
        if (end) co_return std::unexpected(HttpError(HttpError::Kind::Body, transfer_detail(end), false));
        continue;
      }
      if (ec) co_return std::unexpected(HttpError(HttpError::Kind::Body, transfer_detail(ec), is_timeout(ec)));
    }
  }
};

BodyReader::BodyReader() = default;
BodyReader::BodyReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyReader::BodyReader(BodyReader&&) noexcept = default;
BodyReader& BodyReader::operator=(BodyReader&&) noexcept = default;
BodyReader::~BodyReader() = default;

bool BodyReader::finished() const { return !state_ || state_->done; }

Task<std::expected<std::optional<std::string>, HttpError>> BodyReader::next() {
  if (!state_ || state_->done) co_return std::optional<std::string>();
  if (state_->failed) co_return std::unexpected(*state_->failed);
  State* st = state_.get();
  if (auto now = try_next()) co_return std::move(*now);
  const auto here = co_await asio::this_coro::executor;
  // No co_await inside a conditional expression: g++ 12 mishandles its temporaries.
  std::expected<std::optional<std::string>, HttpError> result;
  if (here == st->owner)
    result = co_await st->read_piece();
  else
    result = co_await asio::co_spawn(st->owner, st->read_piece(), asio::use_awaitable);
  if (!result) {
    st->failed = result.error().with_url(st->url);
    st->conn.reset();
    co_return std::unexpected(*st->failed);
  }
  co_return std::move(result);
}

std::optional<std::expected<std::optional<std::string>, HttpError>> BodyReader::try_next() {
  if (!state_ || state_->done) return std::optional<std::string>();
  if (state_->failed) return std::unexpected(*state_->failed);
  auto now = state_->take_buffered();
  if (now && !*now) {
    state_->failed = now->error().with_url(state_->url);
    state_->conn.reset();
    return std::unexpected(*state_->failed);
  }
  return now;
}

Task<std::expected<void, HttpError>> BodyReader::read_into(Sink sink, std::optional<std::chrono::milliseconds> stall) {
  if (!state_ || state_->done) co_return std::expected<void, HttpError>();
  if (state_->failed) co_return std::unexpected(*state_->failed);
  State* st = state_.get();
  const auto here = co_await asio::this_coro::executor;
  // One hop onto the connection's strand for the whole body, not one per piece.
  std::expected<void, HttpError> result;
  if (here == st->owner)
    result = co_await st->pour(sink, stall);
  else
    result = co_await asio::co_spawn(st->owner, st->pour(sink, stall), asio::use_awaitable);
  if (!result) {
    st->failed = result.error().with_url(st->url);
    st->conn.reset();
    co_return std::unexpected(*st->failed);
  }
  co_return result;
}

Task<std::expected<std::string, HttpError>> BodyReader::read_all() {
  std::string all;
  auto poured = co_await read_into([&](std::string_view piece) {
    all.append(piece);
    return true;
  });
  if (!poured) co_return std::unexpected(std::move(poured.error()));
  co_return all;
}

Task<std::expected<std::string, HttpError>> BodyReader::read_up_to(std::size_t cap) {
  std::string kept;
  auto poured = co_await read_into([&](std::string_view piece) {
    kept.append(piece.substr(0, cap - kept.size()));
    return kept.size() < cap;
  });
  if (!poured) co_return std::unexpected(std::move(poured.error()));
  co_return kept;
}

// ---------------------------------------------------------------------------
// Client.

std::string_view method_name(Method m) noexcept {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Options: return "OPTIONS";
  }
  return "GET";
}

bool is_idempotent(Method m) noexcept { return m != Method::Post && m != Method::Patch; }

std::expected<Client, HttpError> Client::build(Executor executor, ClientOptions options) {
  // An extra certificate is checked now, so that a bad one fails the build.
  auto tls = std::make_shared<Shared::Tls>();
  if (!options.extra_root_ca_pem.empty()) {
    auto made = make_tls_context(options);
    if (!made) return std::unexpected(made.error());
    tls->context = std::move(*made);
  }
  return Client(std::make_shared<Shared>(std::move(executor), std::move(options), std::move(tls)));
}

Client Client::sibling(Executor executor) const {
  return Client(std::make_shared<Shared>(std::move(executor), shared_->options, shared_->tls));
}

std::size_t Client::idle_connections() const { return shared_->idle_count(); }
const ClientOptions& Client::options() const { return shared_->options; }

namespace {

// What every attempt of a request shares, worked out before the first. Kept
// out of the coroutine below, whose frame every request allocates.
struct Prepared {
  std::shared_ptr<const Target> target;
  OutRequest out;
};

std::expected<Prepared, HttpError> prepare(const Request& request) {
  auto cached = cached_target(request.url);
  if (!cached) return std::unexpected(cached.error().with_url(request.url));
  bool has_length = false;
  const Headers& headers = request.headers_ref ? *request.headers_ref : request.headers;
  const std::string& body = request.body_ref ? *request.body_ref : request.body;
  for (const auto& [name, value] : headers) {
    if (auto bad = check_header(name, value)) return std::unexpected(bad->with_url(request.url));
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) has_length = true;
  }
  Prepared p{std::move(*cached), {}};
  p.out = lay_out(request.method, *p.target, headers, body, has_length, p.target->tls);
  return p;
}

void note_stale_retry(const Target& target) {
  obs::debug(kTarget, "pooled connection was closed by the server; retrying on a fresh connection",
             {{"origin", target.origin}});
}

// The answer whose head has come, its body read from the connection; or the
// failure of the last attempt.
std::expected<Response, HttpError> make_response(std::expected<std::unique_ptr<Parser>, Failure> result,
                                                 std::shared_ptr<PooledConnection> conn, bool drive_here,
                                                 const Executor& caller, const std::shared_ptr<Client::Shared>& pool,
                                                 std::optional<Clock::time_point> deadline, bool reusable,
                                                 std::string url) {
  if (!result) return std::unexpected(result.error().error.with_url(url));
  auto parser = std::move(*result);
  Executor owner = drive_here ? caller : Executor(conn->strand);
  Response response;
  response.status = parser->status;
  response.reason = std::move(parser->reason);
  response.headers = std::move(parser->headers);

  auto state = std::make_unique<BodyReader::State>();
  state->conn = std::move(conn);
  state->owner = std::move(owner);
  state->parser = std::move(parser);
  state->pool = pool;
  state->deadline = deadline;
  state->reusable = reusable && response.status != 101;
  state->url = std::move(url);
  if (state->parser->is_done()) state->finish();
  response.body = BodyReader(std::move(state));
  return response;
}

}  // namespace

Task<std::expected<Response, HttpError>> Client::send(Request request) const {
  auto shared = shared_;
  auto prepared = prepare(request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const Target& target = *prepared->target;
  const OutRequest& out = prepared->out;

  const auto limit = request.timeout ? request.timeout : shared->options.total_timeout;
  const std::optional<Clock::time_point> deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  ssl::context* ctx = target.tls ? &shared->tls_context() : nullptr;
  // A caller already on a strand (or on a context one thread runs) drives the
  // connection itself: every handler of an operation it starts, the stream's
  // time-out handler included, runs there, so nothing races and no hop onto
  // another strand is needed.
  const auto caller = co_await asio::this_coro::executor;
  const bool drive_here = runtime::is_serial(caller);

  std::shared_ptr<PooledConnection> conn;
  // Every attempt sets it.
  std::expected<std::unique_ptr<Parser>, Failure> result;
  for (int attempt = 0;; ++attempt) {
    conn = attempt == 0 ? shared->checkout(target.origin) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn)
      conn = std::make_shared<PooledConnection>(runtime::serial_executor(shared->executor), target.origin, ctx);
    // Not a conditional expression: g++ 12 mishandles co_await in one.
    if (drive_here)
      result = co_await exchange(conn, target, shared->options, out, deadline, reused);
    else
      result = co_await asio::co_spawn(conn->strand, exchange(conn, target, shared->options, out, deadline, reused),
                                       asio::use_awaitable);
    if (result || attempt > 0 || !result.error().stale || !is_idempotent(request.method)) break;
    note_stale_retry(target);
  }
  // Written: its room goes to the next request. (No local for the response:
  // a larger frame would miss the frame allocator's cache.)
  keep_spare_head(std::move(prepared->out.head));
  co_return make_response(std::move(result), std::move(conn), drive_here, caller, shared, deadline, out.keep_alive,
                          std::move(request.url));
}

ClientOptions gateway_client_options() {
  ClientOptions o;
  o.ipv4_first = true;
  o.max_idle_per_host = 8;
  o.connect_timeout = std::chrono::seconds(10);
  o.total_timeout = std::chrono::seconds(30);
  o.tcp_nodelay = true;
  return o;
}

Client build_http_client(Executor executor) {
  if (auto client = Client::build(executor, gateway_client_options())) return *client;
  // Default options carry no extra certificate, the one setting that can fail.
  return *Client::build(executor, ClientOptions{});
}

}  // namespace veltranquist_bridge::gateway::http
