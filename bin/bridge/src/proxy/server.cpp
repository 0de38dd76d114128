// The HTTP/1.1 server of the local proxy, on Beast over the process runtime.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/proxy/server.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/gateway/http/body_buffer_parser.hpp>
#include <veltranquist_bridge/gateway/http/nonblocking.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/dispatch.hpp>
#include <veltranquist_bridge/proxy/forward.hpp>
#include <veltranquist_bridge/proxy/response_head.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/join_set.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>
#include <veltranquist_bridge/tasks.hpp>

namespace veltranquist_bridge::proxy::server {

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

// Parses a request straight into the proxy's own head, and its body into the
// buffer the request body lends it.
class RequestParser final : public gateway::http::BodyBufferParser<true> {
 public:
  message::RequestHead head;
  bhttp::verb verb = bhttp::verb::unknown;

 private:
  void on_request_impl(bhttp::verb method, boost::beast::string_view method_str, boost::beast::string_view target, int,
                       error_code&) override {
    verb = method;
    head.method.assign(method_str.data(), method_str.size());
    head.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value, error_code&) override {
    head.headers.emplace(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
};

// The request body as the parser delivers it, one buffer at a time.
class ParsedBody final : public message::RequestBody {
 public:
  ParsedBody(tcp::socket& socket, boost::beast::flat_buffer& buffer, RequestParser& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {}

  message::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    for (;;) {
      if (parser_.is_done()) co_return std::nullopt;
      std::string piece = gateway::http::unfilled(piece_size(kPiece));
      parser_.lend(piece);
      // Most bodies came with their head: taken from the buffer without waiting.
      error_code ec = gateway::http::nonblocking::parse_buffered(parser_, buffer_);
      if (ec == bhttp::error::need_more && parser_.filled(piece) == 0) {
        auto [rec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, tok);
        ec = rec;
      } else if (ec == bhttp::error::need_more) {
        ec = {};
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = parser_.take_back(piece);
      if (ec) co_return std::unexpected(ec.message());
      if (got == 0) continue;
      co_return taken(std::move(piece), got);
    }
  }
  // What next() would give without reading the socket: most bodies came with their head.
  std::optional<Item> try_next() override {
    if (parser_.is_done()) return Item(std::nullopt);
    if (buffer_.size() == 0) return std::nullopt;
    std::string piece = gateway::http::unfilled(piece_size(std::min(kPiece, buffer_.size())));
    parser_.lend(piece);
    error_code ec = gateway::http::nonblocking::parse_buffered(parser_, buffer_);
    const std::size_t got = parser_.take_back(piece);
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
    if (ec) return Item(std::unexpected(ec.message()));
    if (got == 0) {
      if (parser_.is_done()) return Item(std::nullopt);
      // Only framing was at hand (a chunk header, say): the rest must be awaited.
      return std::nullopt;
    }
    return Item(taken(std::move(piece), got));
  }
  std::uint64_t consumed() const override { return consumed_; }

 private:
  tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::uint64_t consumed_ = 0;

  // No larger than what is left of the body, and not zeroed: the parser fills it.
  std::size_t piece_size(std::size_t at_most) const {
    if (auto left = parser_.content_length_remaining(); left && *left > 0 && *left < at_most) return *left;
    return at_most;
  }
  std::string taken(std::string piece, std::size_t got) {
    piece.resize(got);
    consumed_ += got;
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

// Head, then the body whole or relayed piece by piece (chunked unless the
// response names its length). Fails on the first write or source error.
asio::awaitable<error_code> write_response(tcp::socket& socket, message::Response& resp, bool head_request, bool keep) {
  const bool streamed = resp.stream != nullptr;
  response_head::Framing framing;
  framing.close = !keep && !close_requested(resp.headers);
  framing.sized = !streamed;
  framing.chunked = streamed && !resp.headers.contains("content-length") && !head_request;
  const bool chunked = framing.chunked;
  // The head as bytes, so that a whole answer goes out in one write.
  auto laid_out = response_head::head_bytes(resp, framing);
  if (!laid_out) co_return laid_out.error();
  std::string head = std::move(*laid_out);
  if (head_request || !streamed) {
    const std::array<asio::const_buffer, 2> all{asio::buffer(head),
                                                head_request ? asio::const_buffer() : asio::buffer(resp.body)};
    co_return co_await send_all(socket, all);
  }
  // Pieces already at hand go out in the head's write (a small answer whole).
  for (;;) {
    if (head.size() >= kPiece) break;
    auto now = resp.stream->try_next();
    if (!now) break;
    if (!*now) {
      (void)co_await send_all(socket, asio::buffer(head));
      co_return asio::error::make_error_code(asio::error::connection_aborted);
    }
    if (!**now) {
      if (chunked) head += "0\r\n\r\n"sv;
      error_code ec;
      const std::size_t taken = gateway::http::nonblocking::write_now(socket, asio::buffer(head), ec);
      if (ec || taken == head.size()) co_return ec;
      co_return co_await send_all(socket, asio::buffer(head) + taken);
    }
    append_piece(head, ***now, chunked);
  }
  if (auto ec = co_await send_all(socket, asio::buffer(head)); ec) co_return ec;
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
  if (!is_peer_hangup(ec))
    obs::warn(kProxyTarget, "proxy connection error", {{"error", ec.message()}});
}

// One HTTP/1.1 connection, keep-alive on; every request to the request service.
asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<const ProxyContext> ctx, std::string peer) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    parser.head.headers.reserve(16);
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);  // each route applies its own limit while reading
    // What is buffered is parsed first: a request that came with the last one
    // (pipelined) needs no wait, and reading the socket first would rarely
    // find anything, the client having only just been sent its answer. Then
    // straight from the socket: Beast's composed read would put two more
    // layers of handlers, each holding the executor, under every request.
    error_code ec;
    for (;;) {
      ec = gateway::http::nonblocking::parse_buffered(parser, buffer, true);
      if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
      if (ec || parser.is_header_done()) break;
      auto [rec, n] = co_await socket.async_read_some(buffer.prepare(boost::beast::read_size(buffer, 65536)), tok);
      buffer.commit(n);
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
      if (ec != bhttp::error::end_of_stream) warn_unless_hangup(ec);
      co_return;
    }
    message::RequestHead head = std::move(parser.head);
    const auto q = head.target.find('?');
    head.path = head.target.substr(0, q);
    head.query = q == std::string::npos ? std::string() : head.target.substr(q + 1);
    const bool client_keep = parser.keep_alive();
    const bool head_request = parser.verb == bhttp::verb::head;

    ParsedBody body(socket, buffer, parser);
    message::Response resp = co_await dispatch::serve(std::move(head), body, *ctx, peer);
    // A body left unread would be taken for the next request: close instead.
    const bool keep = client_keep && !close_requested(resp.headers) && parser.is_done();
    if (auto wec = co_await write_response(socket, resp, head_request, keep); wec) {
      warn_unless_hangup(wec);
      co_return;
    }
    if (!keep) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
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
  acceptor.open(ep.protocol(), ec);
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

struct ServedProxy::Impl {
  std::shared_ptr<runtime::Runtime> runtime;
  std::unique_ptr<tasks::TaskOwner> tasks;
  std::shared_ptr<const ProxyContext> ctx;
  runtime::WatchSender<bool> shutdown = runtime::watch_channel<bool>(false).first;
  std::shared_ptr<std::atomic<bool>> drained = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> loop_ended = std::make_shared<std::atomic<bool>>(false);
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
  std::shared_ptr<const ProxyContext> ctx;
  std::vector<Lane> lanes;  // connections are handed out in turn
  runtime::WatchReceiver<bool> shutdown;
  std::shared_ptr<std::atomic<bool>> drained;
  std::shared_ptr<std::atomic<bool>> loop_ended;
  std::chrono::milliseconds grace;
};

void log_task_failure(const ProxyContext& ctx, const runtime::JoinOutcome<void>& o) {
  if (o.failed()) ctx.services.activity->append_error("proxy connection task: " + exception_text(o.error));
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
    std::shared_ptr<std::atomic<bool>> flag;
    ~Ended() { flag->store(true); }
  } ended{st->loop_ended};
  auto ex = co_await asio::this_coro::executor;
  runtime::JoinSet<void> conns(ex);
  std::size_t turn = 0;
  for (;;) {
    while (auto o = conns.try_join_next()) log_task_failure(*st->ctx, *o);
    const Lane& lane = st->lanes[turn++ % st->lanes.size()];
    auto next = co_await (st->acceptor.async_accept(lane.executor, tok) || st->shutdown.changed());
    if (next.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) {
      obs::warn(kProxyTarget, "proxy accept failed", {{"error", ec.message()}});
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    // Answers are written at once when they fit (send_all).
    if (!nd) socket.non_blocking(true, nd);
    if (nd) {
      obs::error(kProxyTarget, "proxy connection setup failed", {{"error", nd.message()}});
      continue;
    }
    error_code pe;
    const auto remote = socket.remote_endpoint(pe);
    std::string peer = pe ? std::string("unknown") : remote.address().to_string() + ":" + std::to_string(remote.port());
    conns.spawn_on(lane.executor, connection(std::move(socket), lane.ctx, std::move(peer)));
  }
  error_code ignored;
  st->acceptor.close(ignored);
  asio::steady_timer deadline(ex, st->grace);
  auto waited = co_await (wait_all(conns, *st->ctx) || deadline.async_wait(asio::use_awaitable));
  if (waited.index() == 0) {
    st->drained->store(true);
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
  if (!runtime::Runtime::on_worker_thread() && !impl_->runtime->is_shut_down()) drain(impl_->grace + std::chrono::milliseconds(500));
  impl_->tasks.reset();
  impl_->ctx->services.activity->flush();
}

std::uint16_t ServedProxy::port() const { return impl_->ctx->port; }
const std::shared_ptr<ProxyStats>& ServedProxy::stats() const { return impl_->ctx->stats; }
const ProxyContext& ServedProxy::context() const { return *impl_->ctx; }
tasks::TaskOwner& ServedProxy::tasks() { return *impl_->tasks; }
bool ServedProxy::drained() const { return impl_->drained->load(); }

bool ServedProxy::drain(std::chrono::milliseconds timeout) {
  if (!impl_->loop_ended->load()) {
    impl_->shutdown.send(true);
    const auto start = std::chrono::steady_clock::now();
    while (!drained() && !impl_->loop_ended->load() && std::chrono::steady_clock::now() - start < timeout)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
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
  if (!first) return std::unexpected(fsutil::IoError::other(ClientBuildError{"upstream", first.error().message()}.message()));
  std::vector<Lane> lanes;
  const std::size_t lane_count = rt->serving_context_count();
  for (std::size_t i = 0; i < lane_count; ++i) {
    auto executor = rt->serving_context(i).get_executor();
    auto ctx = std::make_shared<ProxyContext>(shared);
    ctx->upstream = std::make_shared<const gateway::http::Client>(i == 0 ? *first : first->sibling(executor));
    lanes.push_back(Lane{executor, std::move(ctx)});
  }
  const auto ctx = lanes.front().ctx;
  // Each serving thread writes its activity lines once per turn.
  for (const auto& lane : lanes)
    asio::post(lane.executor, [ex = lane.executor] {
      activity::batch_file_writes_on_this_thread([ex](std::function<void()> write) { asio::post(ex, std::move(write)); });
    });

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
  auto st = std::make_shared<LoopState>(LoopState{std::move(listener.impl->acceptor), ctx, std::move(lanes),
                                                  impl->shutdown.subscribe(),
                                                  impl->drained, impl->loop_ended, inputs.connection_grace});
  impl->tasks->spawn_serving(run_listener(std::move(st)));
  return std::make_unique<ServedProxy>(std::move(impl));
}

bool is_peer_hangup(const error_code& ec) {
  return ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
         ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe;
}

}  // namespace veltranquist_bridge::proxy::server
