// The HTTPS client against the local test gateway: trust and host names,
// pooling, time-outs, connections the server gave up, body framing and
// streaming, and what goes on the wire.
// g++ 12 misreads Asio's coroutine frame allocator in lambda coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/byte_words.hpp>
#include <veltranquist_bridge/gateway/http/body_buffer_parser.hpp>
#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/gateway/http/field_line.hpp>
#include <veltranquist_bridge/gateway/http/ipv4_first_resolver.hpp>

#include <vq_test_gateway/gateway.hpp>

#include "socket_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace veltranquist_bridge::gateway::http;
using namespace std::chrono_literals;
using testing::HasSubstr;
using vq_test_gateway::Gateway;
using vq_test_gateway::Reply;

// Runs one coroutine on the test's own io_context until it is done.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  while (done.wait_for(0s) != std::future_status::ready) {
    if (io.stopped()) io.restart();
    io.run_one_for(100ms);
  }
  return done.get();
}

struct Fetched {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

Task<std::expected<Fetched, HttpError>> fetch(Client client, Request req) {
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  auto body = co_await resp->body.read_all();
  if (!body) co_return std::unexpected(body.error());
  co_return Fetched{resp->status, resp->headers, std::move(*body)};
}

Request get(std::string url) { return Request{Method::Get, std::move(url)}; }

class HttpClientTest : public testing::Test {
 protected:
  asio::io_context io;

  Client client(ClientOptions opts = {}) { return *Client::build(io.get_executor(), std::move(opts)); }
  Client trusting(const Gateway& gw, ClientOptions opts = {}) {
    opts.extra_root_ca_pem = gw.ca_pem();
    return client(std::move(opts));
  }
  std::expected<Fetched, HttpError> call(const Client& c, Request r) { return run(io, fetch(c, std::move(r))); }
  std::expected<Fetched, HttpError> call(const Client& c, std::string url) { return call(c, get(std::move(url))); }
};

Gateway::Options tls_for(std::vector<std::string> names, std::shared_ptr<const vq_test_gateway::TestCa> ca = {}) {
  Gateway::Options o;
  o.tls = true;
  o.names = std::move(names);
  o.ca = std::move(ca);
  return o;
}

// ---------------------------------------------------------------------------
// Trust and host names.

// Both fill a string in place; neither may take the room the string grew to
// for its size.
TEST(HttpHeadLayout, AFieldLineAndAnUnfilledPieceHaveTheSizeAskedForWhenTheStringGrows) {
  for (std::size_t start : {0u, 3u, 15u, 16u, 29u, 40u, 255u, 256u}) {
    SCOPED_TRACE(start);
    std::string head(start, 'h');
    head.shrink_to_fit();  // full: the field line makes it grow
    veltranquist_bridge::gateway::http::append_field_line(head, "Host", "a");
    EXPECT_EQ(head, std::string(start, 'h') + "Host: a\r\n");
    veltranquist_bridge::gateway::http::append_field_line(head, "Content-Length", std::uint64_t{42});
    EXPECT_EQ(head, std::string(start, 'h') + "Host: a\r\nContent-Length: 42\r\n");
  }
  for (std::size_t size = 0; size <= 100; ++size)
    EXPECT_EQ(veltranquist_bridge::gateway::http::unfilled(size).size(), size) << size;
}

TEST_F(HttpClientTest, RefusesTheTestCertificateUnlessItsCaIsTrusted) {
  Gateway gw(tls_for({"localhost", "127.0.0.1"}));
  gw.on("GET", "/health", Reply::text(200, "ok"));

  for (const Client& untrusting : {client(), build_http_client(io.get_executor())}) {
    auto refused = call(untrusting, gw.url("/health"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), HttpError::Kind::Request);
    EXPECT_TRUE(refused.error().is_connect());
    EXPECT_FALSE(refused.error().is_timeout());
    EXPECT_THAT(refused.error().message(), HasSubstr("tls handshake failed: certificate verify failed"));
  }
  EXPECT_TRUE(gw.requests().empty()) << "nothing may be sent over an unverified connection";

  auto accepted = call(trusting(gw), gw.url("/health"));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(accepted->status, 200u);
  EXPECT_EQ(accepted->body, "ok");
}

TEST_F(HttpClientTest, ChecksTheHostNameOrAddressAgainstTheCertificate) {
  auto ca = std::make_shared<vq_test_gateway::TestCa>();
  struct Case {
    std::vector<std::string> names;
    std::string host;
    const char* failure;  // nullptr: accepted
    const char* sni;
  } cases[] = {
      {{"localhost", "127.0.0.1"}, "127.0.0.1", nullptr, ""},
      {{"localhost", "127.0.0.1"}, "localhost", nullptr, "localhost"},
      {{"wrong.example"}, "localhost", "certificate verify failed: hostname mismatch", nullptr},
      {{"wrong.example"}, "127.0.0.1", "certificate verify failed: IP address mismatch", nullptr},
      {{"localhost"}, "127.0.0.1", "certificate verify failed: IP address mismatch", nullptr},
      {{"*.localhost"}, "localhost", "certificate verify failed: hostname mismatch", nullptr},
  };
  for (const auto& c : cases) {
    Gateway gw(tls_for(c.names, ca));
    gw.on("GET", "/", Reply::text(200, "hi"));
    ClientOptions opts = gateway_client_options();
    opts.extra_root_ca_pem = ca->cert_pem();
    auto r = call(client(opts), "https://" + c.host + ":" + std::to_string(gw.port()) + "/");
    if (c.failure) {
      ASSERT_FALSE(r.has_value()) << c.host;
      EXPECT_THAT(r.error().message(), HasSubstr(c.failure)) << c.host;
      EXPECT_TRUE(r.error().is_connect());
      EXPECT_TRUE(gw.requests().empty());
    } else {
      ASSERT_TRUE(r.has_value()) << c.host << ": " << r.error().message();
      ASSERT_EQ(gw.requests().size(), 1u);
      EXPECT_EQ(gw.requests()[0].sni, c.sni) << "an address is never sent as server name";
    }
  }
}

TEST_F(HttpClientTest, RefusesAMalformedExtraCertificate) {
  ClientOptions opts;
  opts.extra_root_ca_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto built = Client::build(io.get_executor(), opts);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), HttpError::Kind::Builder);
  EXPECT_THAT(built.error().message(), HasSubstr("builder error: invalid extra root certificate"));
}

// ---------------------------------------------------------------------------
// Pooling.

TEST_F(HttpClientTest, SequentialCallsShareOneConnection) {
  for (bool tls : {false, true}) {
    Gateway::Options o;
    o.tls = tls;
    Gateway gw(o);
    gw.on("GET", "/ping", Reply::text(200, "pong"));
    const Client c = tls ? trusting(gw, gateway_client_options()) : client(gateway_client_options());
    for (int i = 0; i < 100; ++i) {
      auto r = call(c, gw.url("/ping"));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(r->body, "pong");
    }
    EXPECT_EQ(gw.accepted_connections(), 1u) << (tls ? "https" : "http");
    EXPECT_EQ(gw.requests().size(), 100u);
    EXPECT_EQ(c.idle_connections(), 1u);
  }
}

TEST_F(HttpClientTest, ASiblingHasAPoolOfItsOwnAndTheSameTrust) {
  Gateway gw(tls_for({"localhost", "127.0.0.1"}));
  gw.on("GET", "/ping", Reply::text(200, "pong"));
  const Client first = trusting(gw, gateway_client_options());
  const Client sibling = first.sibling(io.get_executor());
  EXPECT_EQ(sibling.options().max_idle_per_host, first.options().max_idle_per_host);
  auto r = call(sibling, gw.url("/ping"));
  ASSERT_TRUE(r.has_value()) << r.error().message() << " (the extra certificate is trusted by the sibling too)";
  EXPECT_EQ(r->body, "pong");
  EXPECT_EQ(sibling.idle_connections(), 1u);
  EXPECT_EQ(first.idle_connections(), 0u);
  ASSERT_TRUE(call(first, gw.url("/ping")).has_value());
  EXPECT_EQ(gw.accepted_connections(), 2u) << "one connection per pool";
}

TEST_F(HttpClientTest, KeepsNoMoreIdleConnectionsThanAllowed) {
  Gateway gw;
  Reply slow = Reply::text(200, "late");
  slow.delay = 200ms;
  gw.on("GET", "/slow", slow);
  ClientOptions opts = gateway_client_options();
  opts.max_idle_per_host = 3;
  const Client c = client(opts);

  // Six at once need six connections; afterwards only three stay.
  std::vector<std::future<std::expected<Fetched, HttpError>>> all;
  for (int i = 0; i < 6; ++i) all.push_back(asio::co_spawn(io, fetch(c, get(gw.url("/slow"))), asio::use_future));
  for (auto& f : all) {
    while (f.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
    ASSERT_TRUE(f.get().has_value());
  }
  EXPECT_EQ(gw.accepted_connections(), 6u);
  EXPECT_EQ(c.idle_connections(), 3u);
}

TEST_F(HttpClientTest, ClosesConnectionsThatSatIdleTooLong) {
  Gateway gw;
  gw.on("GET", "/x", Reply::text(200, "x"));
  ClientOptions opts;
  opts.pool_idle_timeout = 50ms;
  const Client c = client(opts);
  ASSERT_TRUE(call(c, gw.url("/x")).has_value());
  EXPECT_EQ(c.idle_connections(), 1u);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (c.idle_connections() != 0 && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
  EXPECT_EQ(c.idle_connections(), 0u);
  ASSERT_TRUE(call(c, gw.url("/x")).has_value());
  EXPECT_EQ(gw.accepted_connections(), 2u);
}

TEST_F(HttpClientTest, KeepaliveProbesAreArmedOnlyWhenAsked) {
  Gateway gw;
  gw.on("GET", "/x", Reply::text(200, "x"));
  {
    const Client plain = client(gateway_client_options());
    ASSERT_TRUE(call(plain, gw.url("/x")).has_value());
    auto k = veltranquist_bridge::socket_test::keepalive_of_connection_to(gw.port());
    ASSERT_TRUE(k.has_value()) << "the pooled connection is found";
    EXPECT_FALSE(k->on);
  }
  ClientOptions opts = gateway_client_options();
  opts.tcp_keepalive = ClientOptions::TcpKeepalive{.idle = 30s, .interval = 10s, .count = 3};
  const Client probing = client(opts);
  ASSERT_TRUE(call(probing, gw.url("/x")).has_value());
  auto k = veltranquist_bridge::socket_test::keepalive_of_connection_to(gw.port());
  ASSERT_TRUE(k.has_value());
  EXPECT_TRUE(k->on);
  EXPECT_EQ(k->idle, 30);
  EXPECT_EQ(k->interval, 10);
  EXPECT_EQ(k->count, 3);
}

TEST_F(HttpClientTest, AClientThatIsGoneLeavesTheRuntimeFree) {
  Gateway gw;
  gw.on("GET", "/x", Reply::text(200, "x"));
  {
    ClientOptions opts;
    opts.pool_idle_timeout = 1h;
    const Client c = client(opts);
    ASSERT_TRUE(call(c, gw.url("/x")).has_value());
    ASSERT_EQ(c.idle_connections(), 1u);
  }
  // With the client gone its idle sweeper must not hold the runtime for an hour.
  auto ran = std::async(std::launch::async, [&] {
    io.restart();
    io.run();
  });
  EXPECT_EQ(ran.wait_for(10s), std::future_status::ready);
}

// ---------------------------------------------------------------------------
// Connections the server gave up.

TEST_F(HttpClientTest, AConnectionClosedWhileIdleIsNotReused) {
  for (bool tls : {false, true}) {
    Gateway::Options o;
    o.tls = tls;
    Gateway gw(o);
    gw.on("GET", "/x", Reply::text(200, "x"));
    const Client c = trusting(gw);
    ASSERT_TRUE(call(c, gw.url("/x")).has_value());
    gw.close_connections();
    auto again = call(c, gw.url("/x"));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(gw.accepted_connections(), 2u);
    EXPECT_EQ(gw.requests().size(), 2u) << "the closed connection was not written to";
  }
}

TEST_F(HttpClientTest, AStaleConnectionIsRetriedOnceOnlyForIdempotentMethods) {
  struct Case {
    Method method;
    bool warm;  // the dropped request goes over a reused connection
    bool recovers;
    std::size_t sends;
  } cases[] = {
      {Method::Get, true, true, 2},    {Method::Put, true, true, 2},
      {Method::Delete, true, true, 2}, {Method::Post, true, false, 1},
      {Method::Patch, true, false, 1}, {Method::Get, false, false, 1},  // a fresh connection is never retried
  };
  for (const auto& c : cases) {
    Gateway gw;
    const std::string m(method_name(c.method));
    gw.on("GET", "/warm", Reply::text(200, "w"));
    gw.on(m, "/x", Reply::text(200, "done"));
    Reply drop;
    drop.drop = true;
    gw.once(m, "/x", drop);
    const Client client_ = client(gateway_client_options());
    if (c.warm) {
      ASSERT_TRUE(call(client_, gw.url("/warm")).has_value());
    }
    Request r{c.method, gw.url("/x")};
    r.body = c.method == Method::Get || c.method == Method::Delete ? "" : "payload";
    auto got = call(client_, r);
    EXPECT_EQ(got.has_value(), c.recovers) << m;
    if (!got) {
      EXPECT_EQ(got.error().kind(), HttpError::Kind::Request);
      EXPECT_FALSE(got.error().is_connect()) << "the request was sent: " << m;
      EXPECT_THAT(got.error().message(), HasSubstr("connection closed before message completed"));
    } else {
      EXPECT_EQ(got->body, "done");
    }
    std::size_t sends = 0;
    for (const auto& seen : gw.requests()) sends += seen.target == "/x";
    EXPECT_EQ(sends, c.sends) << m;
  }
}

TEST_F(HttpClientTest, AServerThatClosesAfterEachReplyIsFollowed) {
  Gateway gw;
  Reply r = Reply::text(200, "bye");
  r.close_after = true;
  gw.on("GET", "/x", r);
  const Client c = client();
  for (int i = 0; i < 5; ++i) {
    auto got = call(c, gw.url("/x"));
    ASSERT_TRUE(got.has_value()) << got.error().message();
  }
  EXPECT_EQ(gw.accepted_connections(), 5u);
}

// ---------------------------------------------------------------------------
// Time-outs and connection failures.

TEST_F(HttpClientTest, TheOverallTimeLimitCoversTheHeadAndTheBody) {
  Gateway gw;
  Reply slow_head = Reply::text(200, "late");
  slow_head.delay = 3s;
  gw.on("GET", "/slow-head", slow_head);
  Reply slow_body;
  slow_body.pieces = {"first", "second"};
  slow_body.piece_delay = 3s;
  gw.on("GET", "/slow-body", slow_body);

  ClientOptions opts;
  opts.total_timeout = 200ms;
  const Client limited = client(opts);
  auto head = call(limited, gw.url("/slow-head"));
  ASSERT_FALSE(head.has_value());
  EXPECT_TRUE(head.error().is_timeout());
  EXPECT_FALSE(head.error().is_connect());
  EXPECT_EQ(head.error().message(),
            "error sending request for url (" + gw.url("/slow-head") + "): operation timed out");

  auto body = call(limited, gw.url("/slow-body"));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), HttpError::Kind::Body);
  EXPECT_TRUE(body.error().is_timeout());

  // A per-request limit applies where the client has none.
  Request r = get(gw.url("/slow-head"));
  r.timeout = 200ms;
  auto per_request = call(client(), r);
  ASSERT_FALSE(per_request.has_value());
  EXPECT_TRUE(per_request.error().is_timeout());
}

TEST_F(HttpClientTest, APouredBodyHasAStallLimitInsteadOfTheOverallOne) {
  Gateway gw;
  Reply steady;
  for (int i = 0; i < 6; ++i) steady.pieces.push_back(std::string(70'000, static_cast<char>('a' + i)));
  steady.piece_delay = 80ms;  // 400 ms in all, no gap near the limit
  gw.on("GET", "/steady", steady);
  Reply stalled;
  stalled.pieces = {"begun"};
  stalled.headers = {{"Content-Length", "100"}};
  stalled.end = Reply::End::Hold;
  gw.on("GET", "/stalled", stalled);

  ClientOptions opts;
  opts.total_timeout = 250ms;
  const Client limited = client(opts);
  auto pour = [&](std::string url, std::optional<std::chrono::milliseconds> stall) {
    return run(io,
               [](Client c, std::string u,
                  std::optional<std::chrono::milliseconds> st) -> Task<std::expected<std::string, HttpError>> {
                 auto resp = co_await c.send(get(u));
                 if (!resp) co_return std::unexpected(resp.error());
                 std::string all;
                 std::size_t pieces = 0;
                 auto done = co_await resp->body.read_into(
                     [&](std::string_view piece) {
                       all.append(piece);
                       ++pieces;
                       return true;
                     },
                     st);
                 if (!done) co_return std::unexpected(done.error());
                 co_return all;
               }(limited, std::move(url), stall));
  };
  auto whole = pour(gw.url("/steady"), 250ms);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->size(), 6u * 70'000);
  // Without a stall limit the overall one cuts the same body off.
  auto cut = pour(gw.url("/steady"), std::nullopt);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().is_timeout());
  auto stalled_body = pour(gw.url("/stalled"), 250ms);
  ASSERT_FALSE(stalled_body.has_value());
  EXPECT_EQ(stalled_body.error().kind(), HttpError::Kind::Body);
  EXPECT_TRUE(stalled_body.error().is_timeout());
}

TEST_F(HttpClientTest, ReadUpToKeepsTheCapAndLeavesTheRestUnread) {
  Gateway gw;
  gw.on("GET", "/big", Reply::text(500, std::string(4 << 20, 'x')));
  gw.on("GET", "/small", Reply::text(500, "short refusal"));
  const Client c = client();
  auto capped = [&](std::string url, std::size_t cap) {
    return run(
        io,
        [](Client cl, std::string u, std::size_t n) -> Task<std::expected<std::pair<std::string, bool>, HttpError>> {
          auto resp = co_await cl.send(get(u));
          if (!resp) co_return std::unexpected(resp.error());
          auto body = co_await resp->body.read_up_to(n);
          if (!body) co_return std::unexpected(body.error());
          co_return std::pair{std::move(*body), resp->body.finished()};
        }(c, std::move(url), cap));
  };
  auto big = capped(gw.url("/big"), BodyReader::kRefusalCap);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->first, std::string(BodyReader::kRefusalCap, 'x'));
  EXPECT_TRUE(big->second);
  EXPECT_EQ(c.idle_connections(), 0u);  // the rest was never read: the connection went
  auto small = capped(gw.url("/small"), BodyReader::kRefusalCap);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->first, "short refusal");
  EXPECT_EQ(c.idle_connections(), 1u);
}

// Each call's own limit holds on a connection that earlier calls with other
// limits used: a later, longer one is not cut at an earlier one's, a shorter
// one is not waited out to an earlier longer one's, and an earlier limit that
// passes while the connection idles spoils nothing. For a caller whose
// exchanges run on the connection's strand and for one on a strand of its own.
TEST_F(HttpClientTest, EachCallsTimeLimitHoldsOnAReusedConnection) {
  Gateway gw;
  gw.on("GET", "/x", Reply::text(200, "x"));
  Reply late = Reply::text(200, "late");
  late.delay = 800ms;
  gw.on("GET", "/late", late);
  Reply stuck = Reply::text(200, "stuck");
  stuck.delay = 5s;
  gw.on("GET", "/stuck", stuck);
  const auto with_limit = [&](std::string path, std::chrono::milliseconds limit) {
    Request r = get(gw.url(path));
    r.timeout = limit;
    return r;
  };
  for (const bool own_strand : {false, true}) {
    SCOPED_TRACE(own_strand ? "caller on a strand of its own" : "caller on the connection's strand");
    const Client c = client();
    const auto send = [&](Request r) {
      if (!own_strand) return call(c, std::move(r));
      auto done = asio::co_spawn(asio::make_strand(io), fetch(c, std::move(r)), asio::use_future);
      while (done.wait_for(0s) != std::future_status::ready) {
        if (io.stopped()) io.restart();
        io.run_one_for(100ms);
      }
      return done.get();
    };
    const auto accepted = gw.accepted_connections();
    ASSERT_TRUE(send(with_limit("/x", 400ms)).has_value());
    // Answered after the first call's limit has passed.
    auto later = send(with_limit("/late", 1500ms));
    ASSERT_TRUE(later.has_value()) << later.error().message();
    EXPECT_EQ(later->body, "late");
    // Idle past the last limit, then used again.
    io.restart();
    io.run_for(900ms);
    ASSERT_TRUE(send(get(gw.url("/x"))).has_value());
    EXPECT_EQ(gw.accepted_connections(), accepted + 1) << "one connection served them all";
    // A short limit after a long one.
    ASSERT_TRUE(send(with_limit("/x", 10s)).has_value());
    const auto start = std::chrono::steady_clock::now();
    auto cut = send(with_limit("/stuck", 200ms));
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().is_timeout());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST_F(HttpClientTest, ATlsHandshakeThatNeverCompletesHitsTheConnectTimeLimit) {
  // The kernel completes the TCP handshake for a listener that never accepts.
  asio::io_context other;
  asio::ip::tcp::acceptor silent(other, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  ClientOptions opts;
  opts.connect_timeout = 200ms;
  auto r = call(client(opts), "https://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_TRUE(r.error().is_connect());
  EXPECT_THAT(r.error().message(), HasSubstr("connect timed out"));
}

// A resolver that never answers ends at the connect time limit, and a lookup
// that is still stuck holds no later one behind it.
TEST_F(HttpClientTest, ANameLookupThatStallsEndsAtTheConnectTimeLimit) {
  Gateway gw;
  gw.on("GET", "/ping", Reply::text(200, "pong"));
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  ClientOptions opts = gateway_client_options();
  opts.connect_timeout = 300ms;
  opts.lookup_for_tests = [released](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
    if (host == "stalled.test") released.wait();
    return std::vector<std::string>{"127.0.0.1"};
  };
  const Client c = client(opts);
  const auto port = std::to_string(gw.port());

  const auto start = std::chrono::steady_clock::now();
  auto stalled = call(c, "http://stalled.test:" + port + "/ping");
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().is_timeout());
  EXPECT_TRUE(stalled.error().is_connect());
  EXPECT_THAT(stalled.error().message(), HasSubstr("connect timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  auto next = call(c, "http://gateway.test:" + port + "/ping");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->body, "pong");
  // The stuck lookup answers after its caller left: nothing is delivered.
  release->set_value();
}

TEST_F(HttpClientTest, ConnectionFailuresAreConnectErrors) {
  asio::io_context other;
  std::uint16_t closed_port;
  {
    asio::ip::tcp::acceptor a(other, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    std::string url;
    const char* detail;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "tcp connect error: Connection refused"},
      {"http://host.invalid/", "dns error: "},
  };
  for (const auto& c : cases) {
    auto r = call(client(gateway_client_options()), c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_TRUE(r.error().is_connect()) << c.url;
    EXPECT_FALSE(r.error().is_timeout()) << c.url;
    EXPECT_THAT(r.error().message(), HasSubstr(c.detail));
  }
}

// ---------------------------------------------------------------------------
// Bodies.

TEST_F(HttpClientTest, ReadsEveryBodyFramingAndReusesWhatCanBeReused) {
  using F = Reply::Framing;
  struct Case {
    const char* name;
    F framing;
    std::vector<std::string> pieces;
    bool reused;
  } cases[] = {
      {"content-length", F::ContentLength, {"hello ", "world"}, true},
      {"chunked", F::Chunked, {"hel", "lo ", "world"}, true},
      {"close-delimited", F::CloseDelimited, {"hello ", "world"}, false},
      {"empty chunked", F::Chunked, {}, true},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      Gateway::Options o;
      o.tls = tls;
      Gateway gw(o);
      Reply r;
      r.framing = c.framing;
      r.pieces = c.pieces;
      gw.on("GET", "/b", r);
      const Client cl = trusting(gw);
      std::string expected;
      for (const auto& p : c.pieces) expected += p;
      for (int i = 0; i < 2; ++i) {
        auto got = call(cl, gw.url("/b"));
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
        EXPECT_EQ(got->body, expected) << c.name;
      }
      EXPECT_EQ(gw.accepted_connections(), c.reused ? 1u : 2u) << c.name << (tls ? " over tls" : "");
    }
  }
}

// Answers one after another on one connection, each read as if it were the
// first: nothing of the one before (its fields, framing, status or the
// HEAD's missing body) carries over to the next.
TEST_F(HttpClientTest, EachAnswerOnAReusedConnectionIsReadAfresh) {
  Gateway gw;
  Reply chunked;
  chunked.framing = Reply::Framing::Chunked;
  chunked.pieces = {"chu", "nked"};
  chunked.headers = {{"X-First", "1"}, {"Content-Type", "text/event-stream"}};
  Reply refused = Reply::text(404, "not here");
  refused.headers = {{"X-Second", "2"}};
  gw.on("GET", "/chunked", chunked);
  gw.on("HEAD", "/head", Reply::text(200, "would be thirteen"));
  gw.on("GET", "/missing", refused);
  gw.on("GET", "/plain", Reply::text(200, "plain"));
  const Client c = client();
  struct Step {
    Method method;
    const char* path;
    unsigned status;
    const char* body;
    std::vector<std::string> names;
  } steps[] = {
      {Method::Get, "/chunked", 200, "chunked", {"x-first", "content-type", "transfer-encoding"}},
      {Method::Head, "/head", 200, "", {"content-type", "content-length"}},
      {Method::Get, "/missing", 404, "not here", {"x-second", "content-length"}},
      {Method::Get, "/plain", 200, "plain", {"content-type", "content-length"}},
      {Method::Get, "/chunked", 200, "chunked", {"x-first", "content-type", "transfer-encoding"}},
  };
  for (const auto& step : steps) {
    auto got = call(c, Request{step.method, gw.url(step.path)});
    ASSERT_TRUE(got.has_value()) << step.path << ": " << got.error().message();
    EXPECT_EQ(got->status, step.status) << step.path;
    EXPECT_EQ(got->body, step.body) << step.path;
    std::vector<std::string> names;
    for (const auto& [name, value] : got->headers) {
      std::string lower = name;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower != "date" && lower != "server") names.push_back(lower);
    }
    EXPECT_THAT(names, testing::UnorderedElementsAreArray(step.names)) << step.path;
  }
  EXPECT_EQ(gw.accepted_connections(), 1u);
}

TEST_F(HttpClientTest, AnswersWithoutBodyLeaveTheConnectionReusable) {
  Gateway gw;
  gw.on("HEAD", "/h", Reply::text(200, "would be five"));
  gw.on("GET", "/none", Reply::text(204, ""));
  gw.on("GET", "/not-modified", Reply::text(304, ""));
  const Client c = client();
  auto head = call(c, Request{Method::Head, gw.url("/h")});
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->headers.get("content-length"), "13");
  for (const char* path : {"/none", "/not-modified"}) {
    auto r = call(c, gw.url(path));
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->body, "");
  }
  EXPECT_EQ(gw.accepted_connections(), 1u);
}

TEST_F(HttpClientTest, StreamsTheBodyPieceByPieceAsItArrives) {
  Gateway gw;
  Reply r;
  r.framing = Reply::Framing::Chunked;
  r.pieces = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
  r.piece_delay = 150ms;
  r.headers = {{"Content-Type", "text/event-stream"}};
  gw.on("GET", "/events", r);
  const Client c = client();

  auto pieces = run(io, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto resp = co_await c.send(get(gw.url("/events")));
    EXPECT_TRUE(resp.has_value());
    if (!resp) co_return out;
    EXPECT_EQ(resp->headers.get("content-type"), "text/event-stream");
    for (;;) {
      auto piece = co_await resp->body.next();
      EXPECT_TRUE(piece.has_value());
      if (!piece || !*piece) break;
      out.push_back(std::move(**piece));
    }
    EXPECT_TRUE(resp->body.finished());
    co_return out;
  }());
  EXPECT_THAT(pieces, testing::ElementsAre("data: one\n\n", "data: two\n\n", "data: three\n\n"));
  EXPECT_EQ(c.idle_connections(), 1u);
}

TEST_F(HttpClientTest, ABodyLeftUnreadClosesItsConnection) {
  Gateway gw;
  Reply r;
  r.pieces = {"part one", "part two"};
  r.piece_delay = 100ms;
  gw.on("GET", "/long", r);
  gw.on("GET", "/x", Reply::text(200, "x"));
  const Client c = client();
  run(io, [&]() -> Task<int> {
    auto resp = co_await c.send(get(gw.url("/long")));
    EXPECT_TRUE(resp.has_value());
    auto first = co_await resp->body.next();
    EXPECT_TRUE(first.has_value() && *first);
    co_return 0;
  }());
  EXPECT_EQ(c.idle_connections(), 0u);
  ASSERT_TRUE(call(c, gw.url("/x")).has_value());
  EXPECT_EQ(gw.accepted_connections(), 2u);
}

TEST_F(HttpClientTest, AnAbandonedWaitEndsCleanlyAndTheClientStaysUsable) {
  using namespace boost::asio::experimental::awaitable_operators;
  Gateway gw;
  Reply slow_head = Reply::text(200, "late");
  slow_head.delay = 2s;
  gw.on("GET", "/slow-head", slow_head);
  Reply slow_body;
  slow_body.pieces = {"first", "second"};
  slow_body.piece_delay = 2s;
  gw.on("GET", "/slow-body", slow_body);
  gw.on("GET", "/x", Reply::text(200, "x"));
  const Client c = client();

  // A caller that gives up waiting (an agent that hung up) cancels the pending
  // operation; the connection is dropped rather than reused half-read.
  const auto outcome = run(io, [&]() -> Task<std::pair<std::size_t, std::size_t>> {
    asio::steady_timer t1(co_await asio::this_coro::executor, 100ms);
    auto head = co_await (c.send(get(gw.url("/slow-head"))) || t1.async_wait(asio::use_awaitable));
    auto resp = co_await c.send(get(gw.url("/slow-body")));
    EXPECT_TRUE(resp.has_value());
    auto first = co_await resp->body.next();
    EXPECT_TRUE(first.has_value() && *first && **first == "first");
    asio::steady_timer t2(co_await asio::this_coro::executor, 100ms);
    auto piece = co_await (resp->body.next() || t2.async_wait(asio::use_awaitable));
    co_return std::pair{head.index(), piece.index()};
  }());
  EXPECT_EQ(outcome.first, 1u) << "the timer ends the wait for the head";
  EXPECT_EQ(outcome.second, 1u) << "the timer ends the wait for the next piece";
  EXPECT_EQ(c.idle_connections(), 0u);
  auto after = call(c, gw.url("/x"));
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->body, "x");
}

// ---------------------------------------------------------------------------
// What goes on the wire.

TEST_F(HttpClientTest, SendsOnlyTheCallersHeadersBesidesHostAndLength) {
  Gateway gw;
  gw.on("POST", "/v1/things", Reply::text(201, "made"));
  gw.on("GET", "/v1/things", Reply::text(200, "list"));
  gw.on("POST", "/empty", Reply::text(200, ""));
  const Client c = client(gateway_client_options());

  Request post{Method::Post, gw.url("/v1/things?page=2&q=a%20b#frag")};
  post.headers.append("Authorization", "Bearer tok");
  post.headers.append("Content-Type", "application/json");
  post.body = R"({"a":1})";
  auto made = call(c, post);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->status, 201u);
  ASSERT_TRUE(call(c, gw.url("/v1/things")).has_value());
  ASSERT_TRUE(call(c, Request{Method::Post, gw.url("/empty")}).has_value());

  const auto seen = gw.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/things?page=2&q=a%20b");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(gw.port()));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("content-length"), "7");
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[0].headers) names.push_back(k);
  EXPECT_THAT(names, testing::UnorderedElementsAre("Host", "Authorization", "Content-Type", "Content-Length"));
  EXPECT_EQ(seen[1].header("content-length"), std::nullopt) << "a GET without body carries no length";
  EXPECT_EQ(seen[1].headers.size(), 1u);
  EXPECT_EQ(seen[2].header("content-length"), "0");
}

// Accepts connections one at a time on a thread of its own, answers the first
// request on each as soon as its head has arrived (an empty 200 that keeps the
// connection), and hands back every byte the client sent until it closed.
class RawServer {
 public:
  RawServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  std::future<std::string> serve_one() {
    return std::async(std::launch::async, [this] {
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s);
      std::string raw;
      bool answered = false;
      for (;;) {
        char buf[4096];
        boost::system::error_code ec;
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        raw.append(buf, n);
        if (!answered && raw.find("\r\n\r\n") != std::string::npos) {
          answered = true;
          asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")), ec);
        }
      }
      return raw;
    });
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

TEST_F(HttpClientTest, LaysOutTheRequestAsTheServerSeesIt) {
  // "@" stands for the server's host and port.
  struct Case {
    const char* name;
    Method method;
    std::string path;
    Headers headers;
    std::string body;
    std::string wire;
    bool kept;  // the connection goes back to the pool
  } cases[] = {
      {"plain get", Method::Get, "/a/b?x=1&y=%20#frag", {}, "", "GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: @\r\n\r\n", true},
      {"no path", Method::Get, "", {}, "", "GET / HTTP/1.1\r\nHost: @\r\n\r\n", true},
      {"post with headers",
       Method::Post,
       "/v1/messages",
       {{"authorization", "Bearer t"}, {"Content-Type", "application/json"}},
       R"({"a":1})",
       "POST /v1/messages HTTP/1.1\r\nHost: @\r\nauthorization: Bearer t\r\nContent-Type: application/json\r\n"
       "Content-Length: 7\r\n\r\n{\"a\":1}",
       true},
      {"empty post", Method::Post, "/p", {}, "", "POST /p HTTP/1.1\r\nHost: @\r\nContent-Length: 0\r\n\r\n", true},
      {"put patch", Method::Patch, "/p", {}, "xy", "PATCH /p HTTP/1.1\r\nHost: @\r\nContent-Length: 2\r\n\r\nxy", true},
      {"get with body", Method::Get, "/g", {}, "q", "GET /g HTTP/1.1\r\nHost: @\r\nContent-Length: 1\r\n\r\nq", true},
      {"empty put", Method::Put, "/p", {}, "", "PUT /p HTTP/1.1\r\nHost: @\r\nContent-Length: 0\r\n\r\n", true},
      {"delete", Method::Delete, "/d", {}, "", "DELETE /d HTTP/1.1\r\nHost: @\r\n\r\n", true},
      {"options", Method::Options, "/o", {}, "", "OPTIONS /o HTTP/1.1\r\nHost: @\r\n\r\n", true},
      {"head", Method::Head, "/h", {}, "", "HEAD /h HTTP/1.1\r\nHost: @\r\n\r\n", true},
      {"the caller's host in its place",
       Method::Get,
       "/",
       {{"X-First", "1"}, {"host", "other.example"}},
       "",
       "GET / HTTP/1.1\r\nX-First: 1\r\nhost: other.example\r\n\r\n",
       true},
      {"the caller's length",
       Method::Post,
       "/p",
       {{"content-length", "3"}},
       "abc",
       "POST /p HTTP/1.1\r\nHost: @\r\ncontent-length: 3\r\n\r\nabc",
       true},
      {"fields of one name together",
       Method::Get,
       "/",
       {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}, {"X-C", "4"}, {"X-B", "5"}},
       "",
       "GET / HTTP/1.1\r\nHost: @\r\nX-A: 1\r\nx-a: 3\r\nX-B: 2\r\nX-B: 5\r\nX-C: 4\r\n\r\n",
       true},
      {"values without surrounding blanks",
       Method::Get,
       "/",
       {{"X-Pad", " \t v w \t"}, {"X-Empty", "  "}},
       "",
       "GET / HTTP/1.1\r\nHost: @\r\nX-Pad: v w\r\nX-Empty: \r\n\r\n",
       true},
      {"chunked by the caller",
       Method::Post,
       "/c",
       {{"Transfer-Encoding", "chunked"}},
       "hello, world!!!!!",
       "POST /c HTTP/1.1\r\nHost: @\r\nTransfer-Encoding: chunked\r\n\r\n11\r\nhello, world!!!!!\r\n0\r\n\r\n",
       true},
      {"connection close",
       Method::Get,
       "/",
       {{"Connection", "keep-alive, Close"}},
       "",
       "GET / HTTP/1.1\r\nHost: @\r\nConnection: keep-alive, Close\r\n\r\n",
       false},
      {"only the first connection field counts",
       Method::Get,
       "/",
       {{"Connection", "keep-alive"}, {"X-A", "1"}, {"connection", "close"}},
       "",
       "GET / HTTP/1.1\r\nHost: @\r\nConnection: keep-alive\r\nconnection: close\r\nX-A: 1\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    RawServer server;
    auto seen = server.serve_one();
    std::string wire = c.wire;
    if (const auto at = wire.find('@'); at != std::string::npos)
      wire.replace(at, 1, "127.0.0.1:" + std::to_string(server.port()));
    {
      const Client cl = client(gateway_client_options());
      Request r{c.method, server.url(c.path)};
      r.headers = c.headers;
      r.body = c.body;
      auto got = call(cl, r);
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->status, 200u) << c.name;
      EXPECT_EQ(cl.idle_connections(), c.kept ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(seen.get(), wire) << c.name;
  }
}

TEST_F(HttpClientTest, EachUrlReachesItsServerWithItsPathAndHost) {
  Gateway a, b;
  const std::string pa = std::to_string(a.port()), pb = std::to_string(b.port());
  struct Case {
    std::string url;
    Gateway* server;
    std::string target;
    std::string host;
  } cases[] = {
      {a.url("/one"), &a, "/one", "127.0.0.1:" + pa},
      {b.url("/one"), &b, "/one", "127.0.0.1:" + pb},
      {a.url("/one?q=1"), &a, "/one?q=1", "127.0.0.1:" + pa},
      {"HTTP://LocalHost:" + pa + "/two", &a, "/two", "localhost:" + pa},
      {"http://localhost:" + pb, &b, "/", "localhost:" + pb},
      {a.url("/three#part"), &a, "/three", "127.0.0.1:" + pa},
      {b.url("/four?a=%2F"), &b, "/four?a=%2F", "127.0.0.1:" + pb},
      {a.url("/five"), &a, "/five", "127.0.0.1:" + pa},
      {b.url("/six"), &b, "/six", "127.0.0.1:" + pb},
      {a.url("/seven"), &a, "/seven", "127.0.0.1:" + pa},
      {b.url("/eight"), &b, "/eight", "127.0.0.1:" + pb},
  };
  // More URLs than a client remembers, in both orders, so that remembered and
  // forgotten ones alternate.
  std::vector<const Case*> order;
  for (const auto& c : cases) order.push_back(&c);
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) order.push_back(&*it);
  for (const auto& c : cases) order.push_back(&c);
  const Client cl = client(gateway_client_options());
  std::map<Gateway*, std::vector<std::pair<std::string, std::string>>> expected;
  for (const Case* c : order) {
    auto got = call(cl, c->url);
    ASSERT_TRUE(got.has_value()) << c->url << ": " << got.error().message();
    expected[c->server].emplace_back(c->target, c->host);
  }
  for (Gateway* g : {&a, &b}) {
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& r : g->requests()) seen.emplace_back(r.target, r.header("host").value_or(""));
    EXPECT_EQ(seen, expected[g]);
  }
}

TEST_F(HttpClientTest, RefusesRequestsThatCannotBeBuilt) {
  struct Case {
    std::string url;
    Headers headers;
    std::string detail;
  } cases[] = {
      {"ftp://127.0.0.1/x", {}, "URL scheme is not allowed"},
      {"not a url", {}, "invalid URL: "},
      {"http://127.0.0.1/", {{"X-Evil", "a\r\nInjected: yes"}}, "invalid header value for X-Evil"},
      {"http://127.0.0.1/", {{"Bad Name", "v"}}, "invalid header name: Bad Name"},
      {"http://127.0.0.1:99999/x", {}, "invalid URL: invalid port"},
      {"http://127.0.0.1:65536/x", {}, "invalid URL: invalid port"},
      {"https://localhost:abc/x", {}, "invalid URL: invalid port"},
      {"https://[::1]:70000/x", {}, "invalid URL: invalid port"},
      {"https://localhost%00.example/x", {}, "invalid URL: invalid domain character"},
      {"http://localhost%0d%0aInjected:%20yes/x", {}, "invalid URL: invalid domain character"},
  };
  for (const auto& c : cases) {
    Request r = get(c.url);
    r.headers = c.headers;
    auto got = call(client(), r);
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error().kind(), HttpError::Kind::Builder);
    EXPECT_THAT(got.error().message(), HasSubstr("builder error for url (" + c.url + "): " + c.detail));
  }
}

// A port past 65535 is refused rather than wrapped onto another port, and a
// host name that a decoded NUL would cut short never reaches the shorter
// name: neither server hears of the request.
TEST_F(HttpClientTest, AUrlThatNamesNoServerReachesNone) {
  Gateway gw;
  const Client cl = client(gateway_client_options());
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(gw.port() + 65536) + "/x",
                                 "http://localhost%00.example:" + std::to_string(gw.port()) + "/x"}) {
    auto got = call(cl, url);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error().kind(), HttpError::Kind::Builder) << url;
  }
  EXPECT_TRUE(gw.requests().empty());
  // Leading zeros still name the port.
  auto padded = call(cl, "http://127.0.0.1:000" + std::to_string(gw.port()) + "/y");
  ASSERT_TRUE(padded.has_value()) << padded.error().message();
  EXPECT_EQ(gw.requests().size(), 1u);
}

TEST_F(HttpClientTest, ServesConcurrentCallsFromSeveralThreads) {
  Gateway::Options o;
  o.tls = true;
  Gateway gw(o);
  Reply r = Reply::text(200, "ok");
  r.delay = 5ms;
  gw.on("GET", "/x", r);
  const Client c = trusting(gw, gateway_client_options());
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([this] { io.run(); });
  std::vector<std::future<std::expected<Fetched, HttpError>>> all;
  for (int round = 0; round < 4; ++round)
    for (int i = 0; i < 16; ++i) all.push_back(asio::co_spawn(io, fetch(c, get(gw.url("/x"))), asio::use_future));
  std::size_t ok = 0;
  for (auto& f : all) ok += f.get().has_value();
  guard.reset();
  io.stop();
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok, all.size());
  EXPECT_LE(c.idle_connections(), 8u);
}

// ---------------------------------------------------------------------------
// Pieces without a server.

TEST(Ipv4FirstResolver, PutsIpv4FirstAndKeepsTheSystemOrderWithinEachFamily) {
  using asio::ip::make_address;
  using Ep = asio::ip::tcp::endpoint;
  std::vector<Ep> eps{{make_address("2001:db8::1"), 443},
                      {make_address("10.0.0.2"), 443},
                      {make_address("::1"), 443},
                      {make_address("10.0.0.1"), 443}};
  Ipv4FirstResolver::order(eps);
  std::vector<std::string> got;
  for (const auto& e : eps) got.push_back(e.address().to_string());
  EXPECT_THAT(got, testing::ElementsAre("10.0.0.2", "10.0.0.1", "2001:db8::1", "::1"));

  std::vector<Ep> only_v6{{make_address("::1"), 80}};
  Ipv4FirstResolver::order(only_v6);
  EXPECT_EQ(only_v6.size(), 1u);
}

TEST(HttpError, DisplaysItsKindUrlAndDetail) {
  const HttpError timeout(HttpError::Kind::Request, "operation timed out", true);
  const auto with = timeout.with_url("https://gw.example/v1/x?secret=1");
  EXPECT_EQ(with.message(), "error sending request for url (https://gw.example/v1/x?secret=1): operation timed out");
  EXPECT_EQ(with.without_url().message(), "error sending request: operation timed out");
  EXPECT_TRUE(with.without_url().is_timeout());
  EXPECT_EQ(HttpError::decode("expected value at line 1 column 1").message(),
            "error decoding response body: expected value at line 1 column 1");
  EXPECT_EQ(HttpError(HttpError::Kind::Body, "").message(), "error reading response body");
}

TEST(Headers, ComparesNamesWithoutCaseAndKeepsOrder) {
  Headers h;
  h.append("Set-Cookie", "a");
  h.append("content-type", "text/plain");
  h.append("set-cookie", "b");
  EXPECT_EQ(h.get("SET-COOKIE"), "a");
  EXPECT_THAT(h.get_all("Set-Cookie"), testing::ElementsAre("a", "b"));
  h.set("SET-COOKIE", "c");
  EXPECT_EQ(h, (Headers{{"SET-COOKIE", "c"}, {"content-type", "text/plain"}}));
  EXPECT_EQ(h.remove("Content-Type"), 1u);
  EXPECT_FALSE(h.contains("content-type"));
  EXPECT_EQ(canonical_reason(401), "Unauthorized");
  EXPECT_EQ(canonical_reason(299), std::nullopt);
}

// A map refilled after clear() reuses the entries it kept: what it holds
// must be what a fresh map given the same calls holds, never a kept field.
TEST(Headers, ARefilledMapHoldsWhatAFreshOneDoes) {
  using Steps = void (*)(Headers&);
  const Steps steps[] = {
      [](Headers&) {},
      [](Headers& h) { h.emplace("a", "1"); },
      [](Headers& h) {
        h.append("Set-Cookie", "a");
        h.emplace("x-long-name-beyond-the-small-buffer", std::string(40, 'v'));
        h.append("set-cookie", "b");
        h.set_view("SET-COOKIE", "c").append("d");
      },
      [](Headers& h) {
        h.emplace("k", "1");
        h.emplace("K", "2");
        h.emplace("j", "3");
        EXPECT_EQ(h.remove("k"), 2u);
        h.set("j", "4");
        h.set_view("new", "5");
      },
  };
  Headers kept;
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      // Filled with more and longer fields than any step adds, then cleared.
      for (int n = 0; n < 6; ++n) kept.emplace("kept-field-" + std::to_string(n), std::string(50, 'k'));
      kept.clear();
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(kept.begin(), kept.end());
      Headers fresh;
      steps[i](fresh);
      steps[i](kept);
      EXPECT_EQ(kept, fresh) << i;
      EXPECT_EQ(kept.size(), fresh.size()) << i;
      EXPECT_FALSE(kept.contains("kept-field-5")) << i;
      EXPECT_TRUE(kept.get_all("kept-field-0").empty()) << i;
      EXPECT_EQ(Headers(kept), fresh) << i;
      Headers copied;
      copied = kept;
      EXPECT_EQ(copied, fresh) << i;
      EXPECT_EQ(Headers(kept).release(), Headers(fresh).release()) << i;
    }
  Headers moved = std::move(kept);
  EXPECT_TRUE(kept.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  kept.emplace("a", "1");
  EXPECT_EQ(kept, (Headers{{"a", "1"}}));
}

// Names are checked four characters at a time: a refused character must be
// found in any place of a block and in the tail after the last block.
TEST(Headers, TokenCheckFindsARefusedCharacterAtEveryPlace) {
  EXPECT_FALSE(is_token(""));
  EXPECT_TRUE(is_token("!#$%&'*+-.^_`|~09AZaz"));
  for (std::size_t len = 1; len <= 11; ++len) {
    EXPECT_TRUE(is_token(std::string(len, 'x'))) << len;
    for (std::size_t at = 0; at < len; ++at)
      for (char bad : {' ', ':', '"', '(', '\x7f', '\0', '\x80'}) {
        std::string name(len, 'x');
        name[at] = bad;
        EXPECT_FALSE(is_token(name)) << len << " " << at << " " << int(bad);
      }
  }
}

// The word-wise tests must flag a word exactly when some byte of it is out:
// a missed byte would let a control character into a header.
TEST(ByteWords, WordTestsAgreeWithTheBytesOnEveryByteValueInEveryLane) {
  namespace fb = veltranquist_bridge::byte_words;
  const std::uint64_t fillers[] = {0x4141414141414141ULL, 0x7e7e7e7e7e7e7e7eULL, 0x2020202020202020ULL,
                                   0x2121212121212121ULL, 0x7d7d7d7d7d7d7d7dULL};
  for (std::uint64_t filler : fillers)
    for (int lane = 0; lane < 8; ++lane)
      for (int b = 0; b < 256; ++b) {
        const std::uint64_t v = (filler & ~(std::uint64_t{0xff} << (8 * lane))) | (std::uint64_t(b) << (8 * lane));
        bool below = false, above = false, equal = false;
        for (int i = 0; i < 8; ++i) {
          const unsigned c = (v >> (8 * i)) & 0xff;
          below |= c < 0x20;
          above |= c > 0x7e;
          equal |= c == 0x7f;
        }
        ASSERT_EQ(fb::any_below(v, 0x20) != 0, below) << std::hex << v;
        ASSERT_EQ(fb::any_above(v, 0x7e) != 0, above) << std::hex << v;
        ASSERT_EQ(fb::any_equal(v, 0x7f) != 0, equal) << std::hex << v;
      }
}

TEST(ByteWords, ABadByteIsFoundAtAnyPlaceOfAnyLength) {
  namespace fb = veltranquist_bridge::byte_words;
  const auto suspect = [](std::uint64_t v) { return fb::any_below(v, 0x20); };
  const auto ok = [](unsigned char c) { return c >= 0x20; };
  for (std::size_t n = 0; n <= 25; ++n) {
    std::string text(n, 'x');
    EXPECT_TRUE(fb::all_bytes(text, suspect, ok)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string bad = text;
      bad[at] = '\n';
      EXPECT_FALSE(fb::all_bytes(bad, suspect, ok)) << n << " at " << at;
    }
  }
}

}  // namespace
