/*
 * Checks the UTF-8 decoder and the text functions built on it, mostly with tables of raw bytes.
 * The first two tests call decode_utf8 directly, under both policies and at offsets inside a text.
 * The others show how lossy conversion, lenient stepping and counting by lead byte treat input
 * that is cut short, overlong or out of range.
 */
#include <gtest/gtest.h>

#include <string_view>

#include <veltranquist_identifiers/unicode.hpp>

namespace {

namespace unicode = veltranquist_identifiers::unicode;
using unicode::Utf8Policy;

// The scalar reported for an invalid sequence. A well-formed U+FFFD decodes to the same value, so
// only the valid flag tells the two apart.
constexpr char32_t kBad = 0xFFFD;

TEST(Utf8Decoder, DecodesTheSequenceAtTheFrontUnderEachPolicy) {
  struct Case {
    std::string_view name, bytes;
    // Strict: the scalar, the bytes taken, valid.
    char32_t strict;
    // For an invalid sequence, the length of its longest usable start: 2 for E2 82, but 1 for C0
    // AF, since C0 can begin no well-formed sequence.
    std::size_t strict_length;
    bool strict_valid;
    // Lenient.
    char32_t lenient;
    std::size_t lenient_length;
    bool lenient_valid;
  };
  // Strict refuses overlong forms, surrogates and values above U+10FFFF, where Lenient returns
  // whatever the bits add up to: C0 AF gives 0x2F, '/', and F5 80 80 80 gives 5 << 18 = 0x140000.
  // The F8 and FF leads, stray continuations and cut sequences are invalid under both.
  const Case cases[] = {
      {"ASCII", "A", 'A', 1, true, 'A', 1, true},
      {"NUL", std::string_view("\0", 1), 0, 1, true, 0, 1, true},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true, 0xE9, 2, true},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true, 0x20AC, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true, 0x1F600, 4, true},
      {"last scalar", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true, 0x10FFFF, 4, true},
      {"overlong slash in two", "\xC0\xAF", kBad, 1, false, '/', 2, true},
      {"overlong C1 lead", "\xC1\xBF", kBad, 1, false, 0x7F, 2, true},
      {"overlong in three", "\xE0\x80\xAF", kBad, 1, false, '/', 3, true},
      {"overlong in four", "\xF0\x80\x80\xAF", kBad, 1, false, '/', 4, true},
      {"first surrogate", "\xED\xA0\x80", kBad, 1, false, 0xD800, 3, true},
      {"last surrogate", "\xED\xBF\xBF", kBad, 1, false, 0xDFFF, 3, true},
      {"above U+10FFFF after F4", "\xF4\x90\x80\x80", kBad, 1, false, 0x110000, 4, true},
      {"F5 lead", "\xF5\x80\x80\x80", kBad, 1, false, 0x140000, 4, true},
      {"F8 lead", "\xF8\x88\x80\x80\x80", kBad, 1, false, kBad, 1, false},
      {"FF byte", "\xFF", kBad, 1, false, kBad, 1, false},
      {"stray continuation",
       "\x80"
       "A",
       kBad, 1, false, kBad, 1, false},
      {"truncated two", "\xC3", kBad, 1, false, kBad, 1, false},
      {"truncated three after two", "\xE2\x82", kBad, 2, false, kBad, 2, false},
      {"truncated four after three", "\xF0\x9F\x98", kBad, 3, false, kBad, 3, false},
      {"lead then ASCII",
       "\xE2"
       "A",
       kBad, 1, false, kBad, 1, false},
      {"third byte not a continuation",
       "\xE2\x82"
       "A",
       kBad, 2, false, kBad, 2, false},
  };
  for (const Case& c : cases) {
    const auto strict = unicode::decode_utf8(c.bytes, 0, Utf8Policy::Strict);
    EXPECT_EQ(strict.scalar, c.strict) << c.name;
    EXPECT_EQ(strict.length, c.strict_length) << c.name;
    EXPECT_EQ(strict.valid, c.strict_valid) << c.name;
    const auto lenient = unicode::decode_utf8(c.bytes, 0, Utf8Policy::Lenient);
    EXPECT_EQ(lenient.scalar, c.lenient) << c.name;
    EXPECT_EQ(lenient.length, c.lenient_length) << c.name;
    EXPECT_EQ(lenient.valid, c.lenient_valid) << c.name;
  }
}

TEST(Utf8Decoder, DecodesFromTheGivenOffsetAndNeverReadsPastTheText) {
  // 'a' is at offset 0, C3 A9 at 1 and 2, and the unfinished E2 82 at 3 and 4.
  const std::string_view text = "a\xC3\xA9\xE2\x82";
  EXPECT_EQ(unicode::decode_utf8(text, 1, Utf8Policy::Strict).scalar, 0xE9);
  // The view ends right after E2 although 82 follows in memory. A length of 1 proves that the
  // decoder stops at the end of the view; reading on would give 2.
  const auto cut = unicode::decode_utf8(text.substr(0, 4), 3, Utf8Policy::Strict);
  EXPECT_FALSE(cut.valid);
  EXPECT_EQ(cut.length, 1u);
}

TEST(Utf8Decoder, LossyTextReplacesEachByteOrEachMaximalPart) {
  struct Case {
    std::string_view bytes, each_byte, maximal_part;
  };
  // The modes differ only where a real sequence is cut short: F0 9F 98 gives three marks or one.
  // For a surrogate such as ED A0 80 the maximal part is a single byte, so both give three.
  const Case cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xF0\x9F\x98"
       "b",
       "a\uFFFD\uFFFD\uFFFD"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x82", "\uFFFD\uFFFD", "\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\x80\x80", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode::utf8_lossy(c.bytes), c.each_byte) << c.bytes;
    EXPECT_EQ(unicode::utf8_lossy(c.bytes, unicode::Utf8Replace::MaximalPart), c.maximal_part) << c.bytes;
    // A text is well formed exactly when the conversion leaves it unchanged, so the expected
    // column serves this check too.
    EXPECT_EQ(unicode::is_valid_utf8(c.bytes), c.bytes == c.each_byte) << c.bytes;
  }
}

TEST(Utf8Decoder, LenientDecodeStepsOverABrokenByteAlone) {
  // Split so that 'A' is not taken as another hex digit of the \x82 escape.
  const std::string_view text =
      "\xE2\x82"
      "A";
  std::size_t i = 0;
  EXPECT_EQ(unicode::decode(text, i), kBad);
  // decode_utf8 reports a length of 2 here, but decode moves on by 1, so 82 is met again as a
  // stray byte.
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(unicode::decode(text, i), kBad);
  EXPECT_EQ(unicode::decode(text, i), U'A');
  EXPECT_EQ(i, 3u);
}

TEST(Utf8Decoder, FirstScalarsCountsByLeadBytes) {
  struct Case {
    std::string_view text;
    std::size_t count;
    std::string_view out;
  };
  // Stray 80 bytes count as one each, so two of them use up a count of 2 and x is left out. A
  // count beyond the end returns the whole text.
  const Case cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80xyz", 1, "\xF0\x9F\x98\x80"},
      {"ab", 5, "ab"},
      {"a\xE2\x82", 2, "a\xE2\x82"},
      {"\x80\x80x", 2, "\x80\x80"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode::first_scalars(c.text, c.count), c.out) << c.text;
}

}  // namespace
