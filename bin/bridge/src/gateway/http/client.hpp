#pragma once
// The HTTPS client of the bridge: HTTP/1.1 over TCP or TLS, one connection pool
// per origin, IPv4-first name resolution, connect and overall time-outs and
// streamed response bodies. A `Client` is a cheap handle; copies share the pool.
//
// Calls may run at once from any thread of the executor's io_context. A caller
// that runs on a strand drives its connection on that strand, without a hop;
// other callers' exchanges run on a strand of the connection's own. A
// pending `send` or `next` may be cancelled (per-operation cancellation, for
// example through awaitable operators); it then fails and its connection is
// closed, never pooled. Clients and responses must go before their io_context.
//
// A request on a pooled connection that the server turns out to have closed
// (nothing came back) is sent once more on a fresh connection, for idempotent
// methods only; POST and PATCH fail with a Request error instead.
#include <veltranquist_bridge/gateway/http/error.hpp>
#include <veltranquist_bridge/gateway/http/headers.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/runtime/task.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_bridge::gateway::http {

using Executor = boost::asio::any_io_executor;
using runtime::Task;

enum class Method { Get, Head, Post, Put, Patch, Delete, Options };

std::string_view method_name(Method m) noexcept;
// Methods that may be sent again without changing the outcome.
bool is_idempotent(Method m) noexcept;

struct Request {
  // A constructor rather than aggregate initialisation: g++ 12 destroys a
  // braced aggregate temporary twice when it appears inside co_await.
  Request(Method m = Method::Get, std::string u = {}) : method(m), url(std::move(u)) {}

  Method method = Method::Get;
  // Absolute "http" or "https" URL.
  std::string url;
  // Sent as given; the client adds only Host and, when there is a body or the
  // method carries one, Content-Length.
  Headers headers;
  std::string body;
  // Sent instead of `headers` and `body` when set, and read only until send
  // returns: a request that may go out twice needs no copy of either.
  const Headers* headers_ref = nullptr;
  const std::string* body_ref = nullptr;
  // Replaces the client's overall time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

// A response body that arrives piece by piece. Reading it to its end hands
// the connection back to the pool; dropping it earlier closes the connection.
class BodyReader {
 public:
  struct State;

  BodyReader();
  explicit BodyReader(std::unique_ptr<State> state);
  BodyReader(BodyReader&&) noexcept;
  BodyReader& operator=(BodyReader&&) noexcept;
  ~BodyReader();

  // The next piece of the body as it arrived (never empty), or nothing once
  // the body has ended. After an error the reader stays failed.
  Task<std::expected<std::optional<std::string>, HttpError>> next();
  // The next piece as next() would give it, when it has already arrived;
  // nothing when only waiting for the server would tell.
  std::optional<std::expected<std::optional<std::string>, HttpError>> try_next();
  // The rest of the body at once.
  Task<std::expected<std::string, HttpError>> read_all();
  // At most `cap` bytes of the rest of the body; what lies beyond is never
  // read (the connection is closed instead).
  Task<std::expected<std::string, HttpError>> read_up_to(std::size_t cap);
  // How much of a refusal's body callers read (read_up_to).
  static constexpr std::size_t kRefusalCap = 64 * 1024;

  // Hands the rest of the body to `sink` as it arrives, in large reads made
  // on the connection's own strand into one reused buffer. When `sink`
  // answers false the read stops there and the connection is closed. With
  // `stall`, the time limit is on each wait for more bytes rather than on the
  // whole exchange, so a long body that keeps arriving is not cut off.
  using Sink = std::function<bool(std::string_view)>;
  Task<std::expected<void, HttpError>> read_into(Sink sink, std::optional<std::chrono::milliseconds> stall = {});
  bool finished() const;

 private:
  std::unique_ptr<State> state_;
};

struct Response {
  unsigned status = 0;
  // Reason phrase as the server sent it.
  std::string reason;
  Headers headers;
  BodyReader body;
};

struct ClientOptions {
  // Name lookups return IPv4 addresses before IPv6 ones; off keeps the
  // system's order.
  bool ipv4_first = false;
  std::size_t max_idle_per_host = SIZE_MAX;
  // Idle pooled connections are closed after this long; nothing keeps them forever.
  std::optional<std::chrono::milliseconds> pool_idle_timeout = std::chrono::seconds(90);
  // Name lookup, TCP connect and TLS handshake together.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The whole exchange, from the name lookup to the end of the body.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool tcp_nodelay = false;
  // TCP keep-alive probes on every connection: the first after `idle` of
  // silence, then one every `interval`; `count` unanswered ones end it. A
  // body awaited without a time limit needs them, or a peer that vanished
  // without a word (a network that changed, a machine that slept) holds the
  // connection open forever.
  struct TcpKeepalive {
    std::chrono::seconds idle;
    std::chrono::seconds interval;
    int count = 0;
  };
  std::optional<TcpKeepalive> tcp_keepalive;
  // A PEM certificate trusted besides the system trust store. For tests only:
  // the gateway client never sets it.
  std::string extra_root_ca_pem;
  // Name lookups through this instead of the system resolver (address texts,
  // or an error's text). For tests only, to stand in a resolver that stalls.
  using LookupForTests = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;
  LookupForTests lookup_for_tests;
};

class Client {
 public:
  struct Shared;

  // Fails only on an extra root certificate that does not load. The TLS
  // settings and the system trust store are loaded on the first TLS connection.
  [[nodiscard]] static std::expected<Client, HttpError> build(Executor executor, ClientOptions options);

  // A client with a pool of its own on `executor`, the same options and the
  // same TLS settings and trust store (loaded once for both).
  [[nodiscard]] Client sibling(Executor executor) const;

  // Sends the request and returns once the response head has arrived.
  Task<std::expected<Response, HttpError>> send(Request request) const;

  // Idle connections held by the pool (all origins).
  std::size_t idle_connections() const;
  const ClientOptions& options() const;

 private:
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The settings of the shared gateway client: IPv4-first lookups, 8 idle
// connections per host, connect time-out 10 s, overall time-out 30 s, TCP
// no-delay.
ClientOptions gateway_client_options();

// The one shared HTTPS client of the process. Should its settings not take,
// a client with the default options is used instead.
Client build_http_client(Executor executor);

}  // namespace veltranquist_bridge::gateway::http
