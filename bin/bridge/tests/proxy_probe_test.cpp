// The raw health probe, its URL parser, the loopback-host test and the check
// of a configured port.
#include <veltranquist_bridge/proxy_probe/http.hpp>
#include <veltranquist_bridge/proxy_probe/probe.hpp>

#include <vq_test_gateway/gateway.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy_test_support.hpp"

namespace {

namespace pp = veltranquist_bridge::proxy_probe;
using pp::ProxyProbeState;
using testing::HasSubstr;
using veltranquist_bridge::proxy_test::RawServer;
using veltranquist_bridge::proxy_test::unused_port;

TEST(ProbeUrl, ParseTable) {
  struct Case {
    const char* url;
    std::string host;
    std::uint16_t port;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"http://localhost", "localhost", 80, nullptr},
      {"HTTP://LocalHost/x", "LocalHost", 80, nullptr},
      {"https://127.0.0.1", "127.0.0.1", 443, nullptr},
      {"http://127.0.0.1:48217/v1/messages", "127.0.0.1", 48217, nullptr},
      {"http://[::1]:48217/path", "[::1]", 48217, nullptr},
      {"http://[::1]", "[::1]", 80, nullptr},
      {"ftp://host", "", 0, "unsupported scheme: ftp"},
      {"localhost:48217", "", 0, "missing scheme in localhost:48217"},
      {"http://", "", 0, "missing host"},
      {"http:///path", "", 0, "missing host"},
      {"http://host:abc", "", 0, "port 'abc' is not a number: invalid digit found in string"},
      {"http://host:70000", "", 0, "port '70000' is not a number: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = pp::http::parse_url(c.url);
    // The host and port of an error row are placeholders and are not compared.
    if (c.error) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.error) << c.url;
    } else {
      // The streamed error() is evaluated only when the assertion fails, so a parsed result is not
      // asked for an error it does not hold.
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      EXPECT_EQ(r->host, c.host) << c.url;
      EXPECT_EQ(r->port, c.port) << c.url;
    }
  }
}

TEST(HostIsLoopback, Table) {
  struct Case {
    const char* text;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST:48217", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.0.0.1:48217", true},
      {"127.9.8.7", true},
      {"127.255.255.254:1", true},
      {"[::1]", true},
      {"[::1]:48217", true},
      {"0.0.0.0", false},
      {"[::ffff:127.0.0.1]", false},
      {"128.0.0.1", false},
      {"example.com", false},
      {"example.com:48217", false},
      {"localhost.example.com", false},
      {"", false},
      {"[::2]", false},
      {"10.0.0.1", false},
      // Near the quick forms, told by the full parse.
      {"127.0.0.1:", true},
      {"localhost:48217", true},
      {"127.0.0.1:48217x", false},
      {"127.0.0.1.example.com", false},
      {"localhost:48217@example.com", false},
      {"127.0.0.10", true},
      {"localhostx", false},
      {"127.0.0.1:48217:1", false},
  };
  // The quotes keep the row with the empty text recognisable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(pp::host_is_loopback(c.text), c.loopback) << "'" << c.text << "'";
}

TEST(ClassifyConfiguredPort, Table) {
  using K = pp::ConfiguredPort::Kind;
  struct Case {
    const char* url;
    std::uint16_t bound;
    pp::ConfiguredPort want;
  } cases[] = {
      {"http://localhost", 80, {K::SamePort, 80}},
      {"http://localhost", 48217, {K::OtherPort, 80}},
      {"http://127.0.0.1:48217/v1", 48217, {K::SamePort, 48217}},
      {"http://127.0.0.1:48218", 48217, {K::OtherPort, 48218}},
      {"https://gateway.example.com:8443", 48217, {K::HostNotLoopback, 8443}},
      {"localhost:48217", 48217, {K::UrlUnparseable, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(pp::classify_configured_port(c.url, c.bound), c.want) << c.url;
}

TEST(ProxyProbe, UnconfiguredAndUnparseable) {
  // A missing URL and an empty one are the same state, and the empty one comes back as no URL at
  // all.
  for (const auto& url : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto h = pp::probe(url);
    EXPECT_EQ(h.state, ProxyProbeState::Unconfigured);
    EXPECT_FALSE(h.url);
    EXPECT_FALSE(h.latency_ms);
    // The time of the probe is filled in even when there was no URL to contact.
    EXPECT_GT(h.probed_at_unix, 0u);
  }
  // A URL that cannot be parsed is an HttpError, not Unconfigured. It carries the parser's own
  // message and the URL as given, and the latency stays unset.
  auto h = pp::probe("ftp://x");
  EXPECT_EQ(h.state, ProxyProbeState::HttpError);
  EXPECT_EQ(h.error, "unsupported scheme: ftp");
  EXPECT_EQ(h.url, "ftp://x");
  EXPECT_FALSE(h.latency_ms);
}

TEST(ProxyProbe, AnyStatusLineCountsAsListening) {
  vq_test_gateway::Gateway gw;
  // The 500 is scripted for HEAD on /healthz while the probe is handed the URL of "/", so getting
  // it back shows that the probe chooses the method and path itself.
  gw.on("HEAD", "/healthz", vq_test_gateway::Reply::text(500, ""));
  auto h = pp::probe(gw.url("/"));
  EXPECT_EQ(h.state, ProxyProbeState::Listening) << h.error.value_or("");
  EXPECT_EQ(h.http_status, 500);
  EXPECT_TRUE(h.latency_ms);
  EXPECT_FALSE(h.error);
  auto reqs = gw.requests();
  // One request per probe: a retry or a second connection that sends a request would show here.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  // The Host value is the bare address, without the port.
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1");
  EXPECT_EQ(reqs[0].header("User-Agent"), "veltranquist-bridge-probe");
}

TEST(ProxyProbe, RefusedShortAndGarbledAnswers) {
  auto refused = pp::probe("http://127.0.0.1:" + std::to_string(unused_port()));
  EXPECT_EQ(refused.state, ProxyProbeState::Refused);
  // A refused connection is still timed, unlike a URL that fails to parse.
  EXPECT_TRUE(refused.latency_ms);
  EXPECT_TRUE(refused.error);

  RawServer eight([](int fd) {
    RawServer::read_head(fd);
    // These are exactly the eight bytes the error below counts; the answer stops before any status
    // code.
    RawServer::send_all(fd, "HTTP/1.1");
  });
  auto short_answer = pp::probe("http://127.0.0.1:" + std::to_string(eight.port()));
  EXPECT_EQ(short_answer.state, ProxyProbeState::HttpError);
  EXPECT_EQ(short_answer.error, "short response: 8 bytes");

  RawServer garbled([](int fd) {
    RawServer::read_head(fd);
    // Long enough to get past the length check, this answer fails on its second word, which the
    // error quotes.
    RawServer::send_all(fd, "HTTP/1.1 OKAY fine\r\n\r\n");
  });
  auto bad = pp::probe("http://127.0.0.1:" + std::to_string(garbled.port()));
  EXPECT_EQ(bad.state, ProxyProbeState::HttpError);
  EXPECT_EQ(bad.error, "bad status code 'OKAY': invalid digit found in string");
}

// Fields that are not set are written as null rather than left out, and comparing the whole string
// fixes the order of the keys too.
TEST(ProxyProbe, JsonFormHasAllSixKeysInOrder) {
  pp::ProxyHealth h;
  h.state = ProxyProbeState::Unconfigured;
  h.probed_at_unix = 7;
  EXPECT_EQ(
      veltranquist_json::to_string(h),
      R"({"url":null,"state":"unconfigured","http_status":null,"latency_ms":null,"error":null,"probed_at_unix":7})");
}

}  // namespace
