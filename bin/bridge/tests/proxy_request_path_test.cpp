// The request path as routes are decided on it, and the bearer as it is
// taken from the Authorization value.
#include <veltranquist_bridge/proxy/credential.hpp>
#include <veltranquist_bridge/proxy/request_path.hpp>

#include <gtest/gtest.h>

#include <variant>

namespace {

namespace rp = veltranquist_bridge::proxy::request_path;
namespace cred = veltranquist_bridge::proxy::credential;

// The result is a refusal, an empty optional for a path that is normal already, or the rewritten
// path. Repeated slashes collapse before ".." is applied: "/a/b//../c" gives "/a/c", where an
// empty segment counted on its own would have left "/a/b/c". Escapes are decoded in one pass: in
// "%25%32%65" the first stays and the others become "2e", giving "%252e". A plain ".." is
// resolved, but an escaped one is refused.
TEST(RequestPath, NormalFormsAndRefusals) {
  using namespace std::string_view_literals;
  struct Case {
    // A string_view carries its length, so the row with a zero byte inside reaches normalise
    // whole; a plain C string would end at that byte.
    std::string_view path;
    // The normal form, "=" when the path is normal already, or the refusal.
    std::variant<const char*, rp::PathRefusal> want;
  } cases[] = {
      {"/v1/messages", "="},
      {"/", "="},
      {"/v1/", "="},
      {"/v1/bridge...x/.../a", "="},
      {"/v1/./messages", "/v1/messages"},
      {"/v1/%6dessages", "/v1/messages"},
      {"/v1/%6Dessages", "/v1/messages"},
      {"/v1/../v1/bridge/heartbeat", "/v1/bridge/heartbeat"},
      {"/v1/%62ridge/heartbeat", "/v1/bridge/heartbeat"},
      {"/v1/./../api/public/hooks/track", "/api/public/hooks/track"},
      {"/otel/../bridge/x", "/bridge/x"},
      {"//v1//messages", "/v1/messages"},
      {"/v1/messages//", "/v1/messages/"},
      {"/v1/messages/.", "/v1/messages/"},
      {"/v1/messages/..", "/v1/"},
      {"/v1/..", "/"},
      {"/a/b//../c", "/a/c"},
      {"/%7euser/%41-%5f", "/~user/A-_"},
      // Reserved and other characters stay escaped.
      {"/v1/a%3Fb%20c", "="},
      {"/v1/a%zz", rp::BadEscape{}},
      {"/v1/%4", rp::BadEscape{}},
      {"/v1/%4/x", rp::BadEscape{}},
      // Decoded, "%31" would complete the escape before it.
      {"/v1/%6%31", rp::BadEscape{}},
      {"/v1/%41%3f", "/v1/A%3f"},
      {"/v1/%25%32%65", "/v1/%252e"},
      {"v1/messages", rp::NotAbsolute{}},
      {"", rp::NotAbsolute{}},
      {"*", rp::NotAbsolute{}},
      {"/v1/a%2Fb", rp::EncodedSlash{}},
      {"/v1/a%2fb", rp::EncodedSlash{}},
      {"/v1/%2e%2e/bridge", rp::EncodedDotSegment{}},
      {"/v1/.%2E/bridge", rp::EncodedDotSegment{}},
      {"/v1/%2e", rp::EncodedDotSegment{}},
      {"/v1/%00", rp::Nul{}},
      {"/v1/\0x"sv, rp::Nul{}},
      {"/..", rp::AboveRoot{}},
      {"/v1/../../v1/bridge", rp::AboveRoot{}},
      {"/./../x", rp::AboveRoot{}},
  };
  for (const auto& c : cases) {
    const auto got = rp::normalise(c.path);
    if (const auto* refusal = std::get_if<rp::PathRefusal>(&c.want)) {
      ASSERT_FALSE(got) << c.path;
      // Comparing the index checks which kind of refusal came back, without comparing anything the
      // refusal may hold.
      EXPECT_EQ(got.error().index(), refusal->index()) << c.path << ": " << rp::describe(got.error());
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << rp::describe(got.error());
    const std::string_view want = std::get<const char*>(c.want);
    // The "=" mark cannot be mistaken for an expected path, since the normal forms in the table
    // begin with a slash.
    if (want == "=") {
      EXPECT_FALSE(got->has_value()) << c.path << " became " << **got;
    } else {
      // A changed path has to come back as a value; an empty optional here would tell the caller
      // to go on with the path it passed in.
      ASSERT_TRUE(got->has_value()) << c.path;
      EXPECT_EQ(**got, want) << c.path;
      // The normal form is normal.
      EXPECT_EQ(rp::normalise(**got), std::nullopt) << **got;
    }
  }
}

// The scheme word is dropped only in the spellings "Bearer" and "bearer", and only when a blank or
// the end of the value follows. "Bearerabc" and "BEARER abc" therefore come back whole, as does a
// value without a scheme. A missing header and an empty one both give the empty token.
TEST(PresentedToken, ABearerWithNothingAfterItIsNoToken) {
  struct Case {
    std::optional<std::string_view> authorization;
    std::string_view token;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"Bearer", ""},
      {"bearer", ""},
      {"Bearer ", ""},
      {"Bearer   \t ", ""},
      {"  Bearer  ", ""},
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"bearer  abc  ", "abc"},
      {"abc", "abc"},
      {"Bearerabc", "Bearerabc"},
      {"BEARER abc", "BEARER abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cred::presented_token(c.authorization), c.token) << (c.authorization ? *c.authorization : "<none>");
}

}  // namespace
