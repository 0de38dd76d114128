// The test gateway itself: certificates from its CA, scripted replies and
// captures, checked with plain sockets and OpenSSL so that a fault in the
// HTTPS client cannot hide a fault here.
#include <vq_test_gateway/gateway.hpp>
#include <vq_test_gateway/test_ca.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

namespace {

using namespace vq_test_gateway;
namespace asio = boost::asio;

// The BIO only reads from pem's own memory, so pem must stay alive until parsing ends. The caller
// owns the returned certificate and frees it.
X509* read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return c;
}

// Verifies `leaf` against the CA alone, for the given host or address.
int verify(const TestCa& ca, const std::string& leaf_pem, const std::string& host) {
  X509* root = read_cert(ca.cert_pem());
  X509* leaf = read_cert(leaf_pem);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to the root, which is why root is still freed separately
  // below.
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // The parameters belong to ctx, so they are set after its init, must come before the
  // verification that reads them, and are not freed here.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // Makes the check demand a certificate fit for a TLS server, so the leaf's key usages count as
  // well as its signature.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (host.find_first_not_of("0123456789.") == std::string::npos)
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  X509_verify_cert(ctx);
  // The error code tells a wrong host name from a wrong address, where the plain verification
  // result would not. It has to be read before ctx is freed.
  const int result = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(leaf);
  X509_free(root);
  return result;
}

// Checks each certificate for hosts it names and hosts it does not, with the exact error expected,
// so a refusal for some unrelated reason fails the test. The cases hold references to both and
// wrong, which outlive them.
TEST(TestCa, IssuesServerCertificatesForTheirNamesOnly) {
  TestCa ca;
  const auto both = ca.issue({"localhost", "127.0.0.1"});
  const auto wrong = ca.issue({"wrong.example"});
  struct Case {
    const IssuedCertificate& cert;
    std::string host;
    int expected;
  } cases[] = {
      {both, "localhost", X509_V_OK},
      {both, "127.0.0.1", X509_V_OK},
      {both, "other.example", X509_V_ERR_HOSTNAME_MISMATCH},
      {wrong, "wrong.example", X509_V_OK},
      {wrong, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {wrong, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(ca, c.cert.cert_pem, c.host), c.expected) << c.host;
  // Each TestCa gives its root the same subject name, so this refusal rests on the new CA's
  // different key, not on a differing name.
  EXPECT_NE(verify(TestCa(), both.cert_pem, "localhost"), X509_V_OK) << "another CA must not vouch for it";
}

// One raw HTTP/1.1 exchange on a connection the caller keeps; the reply's
// head and its Content-Length body.
std::pair<std::string, std::string> exchange(asio::ip::tcp::socket& s, const std::string& request,
                                             std::string& pending) {
  asio::write(s, asio::buffer(request));
  // read_until may take in more than the head. It returns the length up to and including the blank
  // line, and whatever follows stays in pending as the start of the body.
  const std::size_t end = asio::read_until(s, asio::dynamic_buffer(pending), "\r\n\r\n");
  std::string head = pending.substr(0, end);
  pending.erase(0, end);
  std::size_t length = 0;
  // The searched text is 16 characters long, so the number starts at at + 16, and stoul stops at
  // the line's end. Without the header the length stays 0 and the body is empty.
  if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
  // Reads just the missing part: with a length of 5 and "fi" already in pending, three more bytes
  // are awaited. Asking for more would block on a connection that stays open.
  if (pending.size() < length) {
    std::string more(length - pending.size(), '\0');
    asio::read(s, asio::buffer(more));
    pending += more;
  }
  std::string body = pending.substr(0, length);
  // Bytes beyond this body stay for the next call, so one pending string must go with one socket
  // throughout.
  pending.erase(0, length);
  return {head, body};
}

// The standing reply is set up before the queued one, yet the queued 201 must come first and be
// used up, leaving 200 for the second request. The query "?x=1" plays no part in matching the
// route.
TEST(TestGateway, AnswersScriptsInOrderAndCapturesRequests) {
  Gateway gw;
  gw.on("GET", "/a", Reply::text(200, "standing"));
  gw.once("GET", "/a", Reply::text(201, "first"));

  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), gw.port()});
  std::string pending;
  const std::string get = "GET /a?x=1 HTTP/1.1\r\nHost: t\r\nX-One: 1\r\n\r\n";
  const auto r1 = exchange(s, get, pending);
  EXPECT_EQ(r1.first.substr(0, 12), "HTTP/1.1 201");
  EXPECT_EQ(r1.second, "first");
  const auto r2 = exchange(s, get, pending);
  EXPECT_EQ(r2.first.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(r2.second, "standing");
  const std::string post = "POST /nothing HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc";
  EXPECT_EQ(exchange(s, post, pending).first.substr(0, 12), "HTTP/1.1 404");

  const auto seen = gw.requests();
  // The request answered 404 is captured too, which makes three.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/a?x=1");
  // Sent as "X-One" and looked up in lower case, so the lookup must ignore case.
  EXPECT_EQ(seen[0].header("x-one"), "1");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].body, "abc");
  // The three requests went over one socket, so they must share connection number 1. This also
  // shows that the gateway kept the connection open after the 404.
  for (const auto& r : seen) EXPECT_EQ(r.connection, 1u);
  EXPECT_EQ(gw.accepted_connections(), 1u);
}

// As a real gateway, a route set up for a name answers that name sent
// percent-encoded; a route set up in encoded form still answers as sent.
TEST(TestGateway, RoutesAnswerTheirNamesPercentEncoded) {
  Gateway gw;
  gw.on("GET", "/p/c#d e", Reply::text(200, "decoded"));
  gw.on("GET", "/q/a%2Fb", Reply::text(200, "as sent"));
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), gw.port()});
  std::string pending;
  EXPECT_EQ(exchange(s, "GET /p/c%23d%20e?x=1 HTTP/1.1\r\nHost: t\r\n\r\n", pending).second, "decoded");
  EXPECT_EQ(exchange(s, "GET /q/a%2Fb HTTP/1.1\r\nHost: t\r\n\r\n", pending).second, "as sent");
  // An encoded slash is not a path separator: the route "/q/a%2Fb" must not answer for "/q/a/b".
  EXPECT_EQ(exchange(s, "GET /q/a/b HTTP/1.1\r\nHost: t\r\n\r\n", pending).first.substr(0, 12), "HTTP/1.1 404");
  // The capture keeps the target as sent, still encoded and with its query.
  EXPECT_EQ(gw.requests()[0].target, "/p/c%23d%20e?x=1");
}

// Compares the raw bytes, because exchange() relies on Content-Length and would not see the
// chunks. Each piece must become a chunk of its own, led by its size (5 for "hello", 6 for
// "world!"), and a chunk of size 0 ends the body.
TEST(TestGateway, ChunkedReplyIsFramedAsChunks) {
  Gateway gw;
  Reply r;
  r.framing = Reply::Framing::Chunked;
  r.pieces = {"hello", "world!"};
  gw.on("GET", "/c", r);
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), gw.port()});
  const std::string expected =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n";
  asio::write(s, asio::buffer(std::string("GET /c HTTP/1.1\r\nHost: t\r\n\r\n")));
  std::string got(expected.size(), '\0');
  // Waits for exactly as many bytes as expected, since the connection may stay open after the
  // reply.
  asio::read(s, asio::buffer(got));
  EXPECT_EQ(got, expected);
}

TEST(TestGateway, SignInPageSendsTheBrowserBackWithCodeAndState) {
  Gateway gw;
  gw.handle("GET", "/device-link", sign_in_page("c-1"));
  gw.once("GET", "/device-link", Reply::text(503, "busy"));
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), gw.port()});
  std::string pending;
  const std::string get =
      "GET /device-link?redirect=http%3A%2F%2F127.0.0.1%3A8767%2Fcallback&state=s%2B1 HTTP/1.1\r\nHost: t\r\n\r\n";
  EXPECT_EQ(exchange(s, get, pending).first.substr(0, 12), "HTTP/1.1 503");  // a queued reply goes first
  const auto head = exchange(s, get, pending).first;
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 302");
  // The redirect value is decoded to form the address, while the state "s+1" has to be encoded
  // again: a bare plus in a query would be read as a space.
  EXPECT_NE(head.find("Location: http://127.0.0.1:8767/callback?code=c-1&state=s%2B1\r\n"), std::string::npos) << head;
  // Without redirect and state there is nowhere to send the browser, so the page answers 400.
  const auto bare = exchange(s, "GET /device-link HTTP/1.1\r\nHost: t\r\n\r\n", pending);
  EXPECT_EQ(bare.first.substr(0, 12), "HTTP/1.1 400");

  // Both "%20" and "+" decode to a space. The next line shows that a name must match whole, so
  // "ab" does not answer for "a".
  EXPECT_EQ(query_param("/p?a=1&b=x%20y+z", "b"), "x y z");
  EXPECT_EQ(query_param("/p?ab=1", "a"), std::nullopt);
  EXPECT_EQ(query_param("/p", "a"), std::nullopt);
}

}  // namespace
