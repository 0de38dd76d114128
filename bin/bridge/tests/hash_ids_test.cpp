/*
 * Checks the hashing and name rules and the types that wrap secrets. Hex and SHA-256 take text or
 * bytes and must agree on both. The secret types cannot be printed by accident, show at most a
 * shortened form, and wipe their memory when dropped or moved from. To see that, the tests place a
 * secret in a buffer of their own and search its bytes afterwards.
 */
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/ids.hpp>

#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace veltranquist_bridge {
namespace {

TEST(Hash, HexEncode) {
  EXPECT_EQ(hash::hex_encode(std::string_view()), "");
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hash::hex_encode(bytes), "000fa0ff");
  // Bytes of 0x80 and above are negative where char is signed, so this catches an encoder that
  // forgets to convert them to unsigned.
  EXPECT_EQ(hash::hex_encode(std::string_view("\x7f\x80", 2)), "7f80");
}

TEST(Hash, Sha256StandardVectors) {
  struct Case {
    std::string in;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The length is printed on failure, since one of the inputs is a million characters long.
  for (const auto& c : cases) EXPECT_EQ(hash::sha256_hex(c.in), c.digest) << c.in.size();
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  // The same three bytes as a vector must give the digest of the text "abc".
  EXPECT_EQ(hash::sha256_hex(abc), cases[1].digest);
}

TEST(Hash, SafeNames) {
  struct Case {
    const char* text;
    bool plugin_id;
    bool path_segment;
  } cases[] = {
      {"review-kit_2", true, true}, {"", false, false},           {"a..b", false, false}, {"..", false, false},
      {".hidden", false, false},    {"a/b", false, false},        {"a\\b", false, false}, {"with space", true, false},
      {"dot.inside", true, false},  {"caf\xc3\xa9", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash::safe_plugin_id(c.text), c.plugin_id) << c.text;
    EXPECT_EQ(hash::safe_path_segment(c.text), c.path_segment) << c.text;
  }
}

TEST(Hash, APluginIdHoldingNulIsNoFolderName) {
  // The folder would be named by the text before the NUL.
  for (const std::string& id : {std::string("p1\0x", 4), std::string("p1\0", 3), std::string("\0", 1)}) {
    // The strings are built with explicit lengths to keep the NUL inside. The length is printed
    // because the text itself would be hard to read in a message.
    EXPECT_FALSE(hash::safe_plugin_id(id)) << id.size();
    EXPECT_FALSE(hash::safe_path_segment(id)) << id.size();
  }
}

// Secrets must not be printable by accident.
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};
// Checked at compile time: adding a stream operator for one of these types breaks the build, not
// just a test.
static_assert(!Streamable<ids::BearerToken>);
static_assert(!Streamable<ids::LoopbackSecret>);
static_assert(!Streamable<ids::ProxySecret>);
static_assert(!Streamable<ids::PatToken>);
// Taking the text out needs a named call, and making a secret from a string must be spelled out.
static_assert(!std::is_convertible_v<ids::BearerToken, std::string>);
static_assert(!std::is_convertible_v<std::string, ids::LoopbackSecret>);

TEST(BearerToken, RedactedAndDebugNeverShowTheMiddle) {
  struct Case {
    std::string token;
    std::string redacted;
  } cases[] = {
      {"", "***"},
      {"abcdefghijklmnop", "***"},               // 16
      {"abcdefghijklmnopq", "abcdefgh...nopq"},  // 17
      {"vq_pat_0123456789SECRETabcd", "vq_pat_0...abcd"},
  };
  for (const auto& c : cases) {
    ids::BearerToken token(c.token);
    EXPECT_EQ(token.redacted(), c.redacted) << c.token;
    EXPECT_EQ(token.debug(), "BearerToken(" + c.redacted + ")");
    EXPECT_EQ(token.expose(), c.token);
  }
}

// Whether any three consecutive bytes of `secret` are still in the storage:
// clearing a string only overwrites its first byte.
bool storage_contains(const void* storage, std::size_t size, std::string_view secret) {
  const char* bytes = static_cast<const char*>(storage);
  // A text of ten characters gives eight overlapping pieces. One shorter than three gives none,
  // and the answer is then false.
  for (std::size_t at = 0; at + 3 <= secret.size(); ++at) {
    std::string_view piece = secret.substr(at, 3);
    if (std::search(bytes, bytes + size, piece.begin(), piece.end()) != bytes + size) return true;
  }
  return false;
}

TEST(LoopbackSecret, ShortSecretIsWipedFromTheObjectWhenDropped) {
  // Short enough to live inside the object itself, where we can look after destruction.
  const std::string text = "s3cr3t-xyz";
  // Raw storage outlives the object, so its bytes may still be examined after the destructor has
  // run.
  alignas(ids::LoopbackSecret) unsigned char storage[sizeof(ids::LoopbackSecret)];
  auto* secret = new (storage) ids::LoopbackSecret(std::string(text));
  // Proves that the text really lies inside the object. If the string kept it elsewhere, the
  // search after destruction would succeed without showing anything.
  ASSERT_TRUE(storage_contains(storage, sizeof storage, text));
  // An object made by placement new is not destroyed automatically, so the destructor is called by
  // hand.
  secret->~LoopbackSecret();
  EXPECT_FALSE(storage_contains(storage, sizeof storage, text));
}

TEST(LoopbackSecret, MovesAndIntoInnerLeaveNothingInTheSource) {
  const std::string text = "s3cr3t-xyz";
  alignas(ids::LoopbackSecret) unsigned char storage[sizeof(ids::LoopbackSecret)];
  auto* source = new (storage) ids::LoopbackSecret(std::string(text));
  ids::LoopbackSecret moved(std::move(*source));
  EXPECT_EQ(moved.expose(), text);
  // The source is still a live object after the move; it must be empty, and its old bytes must be
  // gone from the buffer.
  EXPECT_TRUE(source->empty());
  EXPECT_FALSE(storage_contains(storage, sizeof storage, text));

  // The same check for move assignment: the source is filled again and moved into an object that
  // already holds another secret.
  ids::LoopbackSecret assigned("other");
  *source = ids::LoopbackSecret(std::string(text));
  assigned = std::move(*source);
  EXPECT_EQ(assigned.expose(), text);
  EXPECT_FALSE(storage_contains(storage, sizeof storage, text));
  source->~LoopbackSecret();

  // Handing out the plain string also empties the secret, so the text has one holder afterwards.
  std::string out = moved.into_inner();
  EXPECT_EQ(out, text);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.expose(), "");
}

TEST(ProxySecret, CopiesShareOneSecret) {
  ids::ProxySecret first(ids::LoopbackSecret("loopback-secret-value-0123456789"));
  {
    ids::ProxySecret second = first;
    EXPECT_EQ(first.holders(), 2);
    // Equal addresses, not just equal text: a copy adds a holder and does not put the secret in
    // memory a second time.
    EXPECT_EQ(&second.expose(), &first.expose());
  }
  // The inner copy has gone out of scope and given up its share, while the secret stays usable
  // through the first.
  EXPECT_EQ(first.holders(), 1);
  EXPECT_EQ(first.expose(), "loopback-secret-value-0123456789");
}

TEST(PinnedPubKey, KeepsTheTextAsGiven) {
  ids::PinnedPubKey key("  MCowBQYDK2VwAyEA=  ");
  // Surrounding spaces are kept and count in comparison, so any trimming has to happen before the
  // key is made.
  EXPECT_EQ(key.as_str(), "  MCowBQYDK2VwAyEA=  ");
  EXPECT_EQ(key, ids::PinnedPubKey("  MCowBQYDK2VwAyEA=  "));
  EXPECT_NE(key, ids::PinnedPubKey("MCowBQYDK2VwAyEA="));
}

}  // namespace
}  // namespace veltranquist_bridge
