// The head of a proxy answer laid out directly is the head Beast writes for
// the same answer, and answers whose own fields the framing must merge with
// still go through Beast.
#include <veltranquist_bridge/proxy/response_head.hpp>

#include <gtest/gtest.h>

namespace {

namespace rh = veltranquist_bridge::proxy::response_head;
namespace message = veltranquist_bridge::proxy::message;

// The body may be left out for streamed answers, where only the head is of interest.
message::Response answer(unsigned status, veltranquist_bridge::gateway::http::Headers headers, std::string body = {}) {
  message::Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The same answer is turned into a head twice, by laid_out and through Beast in serialized, and
// the bytes must agree, including field order and the spelling of names. head_bytes, which picks
// between the two, is then held to the same text.
TEST(ProxyResponseHead, LaidOutDirectlyItIsByteForByteWhatBeastWrites) {
  struct Case {
    const char* name;
    message::Response resp;
    rh::Framing framing;
  };
  // The rows vary who states the length: the body's size when sized is set, the answer's own
  // content-length, chunked framing, or nobody. In the last row the three padded values alone add
  // 120 + 150 + 37 = 307 characters.
  Case cases[] = {
      {"whole body", answer(200, {{"content-type", "application/json"}}, R"({"ok":true})"), {.sized = true}},
      {"closing, repeated fields, blanks trimmed",
       answer(404, {{"X-Veltranquist-Bridge-Reason", " no-credential "}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}},
              "not found\n"),
       {.close = true, .sized = true}},
      {"streamed with its own length", answer(200, {{"content-type", "text/plain"}, {"content-length", "12"}}), {}},
      {"streamed chunked",
       answer(200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}),
       {.chunked = true}},
      {"unknown status, empty body", answer(299, {}), {.close = true, .sized = true}},
      {"no fields at all", answer(204, {}), {}},
      // Past the room laid out first, so the head grows on the way.
      {"a head longer than its first room",
       answer(200,
              {{"content-type", "application/json"},
               {"x-request-id", std::string(120, 'r')},
               {"set-cookie", std::string(150, 'c')},
               {"x-trace", std::string(37, 't')}},
              R"({"ok":true})"),
       {.sized = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this check a row could take the Beast route inside head_bytes, and the last
    // comparison would set Beast's output against itself.
    ASSERT_TRUE(rh::plain_fields(c.resp.headers, c.framing));
    auto beast = rh::serialized(c.resp, c.framing);
    ASSERT_TRUE(beast);
    EXPECT_EQ(rh::laid_out(c.resp, c.framing), *beast);
    EXPECT_EQ(*rh::head_bytes(c.resp, c.framing), *beast);
  }
}

// Each row has a field that the framing also writes, so it must be replaced or merged rather than
// sent twice. A length of "99" given with the body "abc" becomes 3, and "gzip" under chunked
// framing becomes "gzip, chunked". The field names are recognised in either case.
TEST(ProxyResponseHead, FieldsTheFramingReplacesGoThroughBeast) {
  struct Case {
    const char* name;
    message::Response resp;
    rh::Framing framing;
    const char* expected;
  };
  Case cases[] = {
      {"own length replaced by the body's",
       answer(200, {{"Content-Length", "99"}}, "abc"),
       {.sized = true},
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},
      {"keep-alive replaced by close",
       answer(200, {{"connection", "keep-alive"}}, ""),
       {.close = true, .sized = true},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"chunked merged into the encoding",
       answer(200, {{"transfer-encoding", "gzip"}}),
       {.chunked = true},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(rh::plain_fields(c.resp.headers, c.framing));
    // The whole head is compared, so a leftover copy of the replaced field would fail the row.
    EXPECT_EQ(*rh::head_bytes(c.resp, c.framing), c.expected);
  }
  // The same fields do not matter where the framing leaves them alone.
  EXPECT_TRUE(rh::plain_fields({{"connection", "keep-alive"}, {"content-length", "3"}}, {}));
}

}  // namespace
