/*
 * Checks the document ids: which texts they accept, that accepted text is kept unchanged, and how
 * refusals are worded. Most tests send texts through try_new and compare the error kind or
 * message; the last goes through JSON to show that the same rules apply there.
 */
#include <gtest/gtest.h>

#include <veltranquist_identifiers/documents.hpp>
#include <veltranquist_json/codec.hpp>

namespace vi = veltranquist_identifiers;

namespace {

// Turns success into "ok", so one table column can hold both accepted and refused texts.
template <class T>
std::string refusal(std::string text) {
  auto r = T::try_new(std::move(text));
  return r ? std::string("ok") : r.error().message();
}

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace

TEST(DocumentIds, UuidFormsAreKeptAsGiven) {
  // Hyphenated in either case, bare digits, braces, and the URN prefix in either case. Each must
  // come back byte for byte, not normalised.
  for (std::string text : {std::string(kUuid), std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                           std::string("0f8fad5bd9cb469fa16570867728950e"), "{" + std::string(kUuid) + "}",
                           "urn:uuid:" + std::string(kUuid), "URN:UUID:" + std::string(kUuid)}) {
    auto id = vi::DocumentId::try_new(text);
    ASSERT_TRUE(id) << text << ": " << id.error().message();
    EXPECT_EQ(id->as_str(), text);
  }
  // The same UUID in another case is another document.
  EXPECT_NE(*vi::DocumentId::try_new(kUuid), *vi::DocumentId::try_new("0F8FAD5B-D9CB-469F-A165-70867728950E"));
}

TEST(DocumentIds, UuidRefusals) {
  struct Case {
    std::string text;
    // Only the start of the message is compared, which leaves the detail after it free to change.
    std::string prefix;
  };
  // Outer blanks are refused as invalid characters rather than trimmed. The fourth text lacks one
  // digit, so its last group has 11 instead of 12.
  const Case cases[] = {
      {"", "DocumentRevisionId: invalid length"},
      {" " + std::string(kUuid), "DocumentRevisionId: invalid character"},
      {std::string(kUuid) + " ", "DocumentRevisionId: invalid character"},
      {"0f8fad5b-d9cb-469f-a165-70867728950", "DocumentRevisionId: invalid group length"},
      {"notes.md", "DocumentRevisionId: invalid character"},
  };
  for (const auto& c : cases) {
    auto r = vi::DocumentRevisionId::try_new(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, vi::IdValidationError::Kind::Uuid) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
  // A second id type shows that the message starts with the name of the type being built.
  EXPECT_TRUE(refusal<vi::DocumentProposalId>("x").starts_with("DocumentProposalId: "));
}

TEST(DocumentIds, ContentHashRule) {
  // One character in two bytes, which tells a byte count from a character count below.
  const std::string two_byte = "\xc3\xa9";  // é
  struct Case {
    std::string text;
    std::string want;
  };
  // Length is counted in bytes and checked before the alphabet: 62 letters and the two-byte
  // character make 64 and fail as non-hex, while 63 and the same character make 65 and fail on
  // length.
  const Case cases[] = {
      {std::string(64, 'a'), "ok"},
      {"0123456789abcdef" + std::string(48, '0'), "ok"},
      {"", "ContentHash cannot be empty"},
      {std::string(63, 'a'), "ContentHash: must be exactly 64 hex characters"},
      {std::string(64, 'A'), "ContentHash: must be lowercase hex"},
      {std::string(64, 'g'), "ContentHash: must be lowercase hex"},
      {std::string(62, 'a') + two_byte, "ContentHash: must be lowercase hex"},
      {std::string(63, 'a') + two_byte, "ContentHash: must be exactly 64 hex characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal<vi::ContentHash>(c.text), c.want) << c.text;
    // The free function must agree with try_new on each text, type name in the message included.
    auto checked = vi::validate_content_hash(c.text);
    EXPECT_EQ(checked ? std::string("ok") : checked.error().message(), c.want);
  }
}

TEST(DocumentIds, DriveDeviceIdKeepsBlanks) {
  // Blanks matter only for the emptiness test: " studio " is kept whole, while three spaces count
  // as Empty.
  auto id = vi::DriveDeviceId::try_new(std::string_view(" studio "));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->as_str(), " studio ");
  auto blank = vi::DriveDeviceId::try_new(std::string_view("   "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind, vi::IdValidationError::Kind::Empty);
  EXPECT_EQ(blank.error().message(), "DriveDeviceId cannot be empty");
}

TEST(DocumentIds, JsonReadsStringsAndRefusesTheRest) {
  auto id = veltranquist_json::from_str<vi::DocumentId>("\"" + std::string(kUuid) + "\"");
  ASSERT_TRUE(id);
  EXPECT_EQ(veltranquist_json::to_string(*id), "\"" + std::string(kUuid) + "\"");
  auto number = veltranquist_json::from_str<vi::ContentHash>("12");
  ASSERT_FALSE(number);
  // The JSON type is refused before the hash rule could apply. Only the start is compared, since a
  // JSON error can carry a position at its end.
  EXPECT_TRUE(number.error().message().starts_with("invalid type: integer `12`, expected a string"));
  auto upper = veltranquist_json::from_str<vi::ContentHash>("\"" + std::string(64, 'F') + "\"");
  ASSERT_FALSE(upper);
  EXPECT_TRUE(upper.error().message().starts_with("ContentHash: must be lowercase hex"));
}
