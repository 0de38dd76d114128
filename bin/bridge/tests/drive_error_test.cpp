/*
 * Pins the exact wording of drive errors, the io errors that count against a single document, and
 * the escaping done by debug_quoted. The message test builds a table of errors by hand, each next
 * to its full expected text, and compares them in one loop. Several texts embed the message of an
 * inner error, such as a JSON error, an HTTP error or a gateway rejection, so a change in how
 * those print shows up here too. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <veltranquist_bridge/auth/error.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/debug_quoted.hpp>
#include <veltranquist_bridge/drive/error.hpp>
#include <veltranquist_bridge/proxy/forward/error.hpp>

namespace {

using veltranquist_bridge::drive::DriveError;
namespace de = veltranquist_bridge::drive::error;
namespace vi = veltranquist_identifiers;
namespace fe = veltranquist_bridge::proxy::forward::error;

// Repeats one character to the 64 that a SHA-256 takes in hex, so 'a' and 'b' give two digests
// that are easy to tell apart in a message. The result of try_new is dereferenced unchecked, so c
// has to be a character it accepts.
vi::ContentHash hash_of(char c) { return *vi::ContentHash::try_new(std::string(64, c)); }

}  // namespace

TEST(DriveError, Texts) {
  const auto doc = *vi::DocumentId::try_new("0f8fad5b-d9cb-469f-a165-70867728950e");
  auto rejection = veltranquist_bridge::gateway::errors::GatewayRejection::parse(R"({"message":"maintenance"})");
  // The URL carries a query, yet the expected network text below names just the route given to
  // DriveError::network. The case fails if the URL or its query gets into the message.
  auto http = veltranquist_bridge::gateway::http::HttpError(
                  veltranquist_bridge::gateway::http::HttpError::Kind::Request, "connect timed out", true, true)
                  .with_url("https://gw.example/v1/bridge/drive/changes?since=secret");
  auto bad_json = veltranquist_json::Error{"expected value", 1, 1};
  struct Case {
    DriveError error;
    std::string text;
  };
  // Gateway paths are expected quoted and escaped, while the local paths of the io and
  // corrupt-state errors are printed bare. Status 599 has no standard reason phrase, which is why
  // its text holds a placeholder. The token and config cases take their tail from the inner
  // error's own message(), so they pin the prefix and not the inner wording.
  const Case cases[] = {
      {DriveError::io(de::op::kReadState, "/d/.drive-state.json", std::make_error_code(std::errc::permission_denied)),
       "read drive state /d/.drive-state.json: Permission denied"},
      {DriveError::StateCorrupt{"/d/.drive-state.json", "/d/.drive-state.json.corrupt-20260115T101530.123Z", bad_json},
       "drive state /d/.drive-state.json is corrupt and was moved to "
       "/d/.drive-state.json.corrupt-20260115T101530.123Z: "
       "expected value at line 1 column 1"},
      {DriveError::Encode{"bad"}, "drive payload could not be encoded: bad"},
      {DriveError::BadPath{"notes/a.md"}, "gateway path \"notes/a.md\" does not name a file inside the Drive folder"},
      {DriveError::BadPath{"a\"b\\c\n"}, R"(gateway path "a\"b\\c\n" does not name a file inside the Drive folder)"},
      {DriveError::BlobDigest{hash_of('a'), hash_of('b')},
       "blob " + std::string(64, 'a') + " arrived with digest " + std::string(64, 'b') + "; it was not written"},
      {DriveError::ChangeIncomplete{doc, "x\".md"},
       R"(change for document 0f8fad5b-d9cb-469f-a165-70867728950e at "x\".md" carries no revision or digest)"},
      {DriveError::HeadMissing{"q\".md"}, R"(head of "q\".md" is not in the gateway manifest)"},
      {DriveError::StoreDisabled{"/v1/bridge/drive/manifest"},
       "gateway has the document store disabled (/v1/bridge/drive/manifest answered 404)"},
      {DriveError::CredentialRejected{"/v1/bridge/drive/commit"},
       "gateway rejected the credential at /v1/bridge/drive/commit"},
      {DriveError::status(503, "/v1/bridge/drive/manifest", rejection),
       "gateway answered 503 Service Unavailable at /v1/bridge/drive/manifest: maintenance"},
      {DriveError::status(599, "/v1/bridge/drive/proposals", rejection),
       "gateway answered 599 <unknown status code> at /v1/bridge/drive/proposals: maintenance"},
      {DriveError::network("/v1/bridge/drive/changes", http),
       "network at /v1/bridge/drive/changes: error sending request: connect timed out"},
      {DriveError::Decode{"/v1/bridge/drive/blob/{sha256}", bad_json},
       "gateway response at /v1/bridge/drive/blob/{sha256} did not decode: expected value at line 1 column 1"},
      {DriveError::DeviceId{vi::IdValidationError::empty("DriveDeviceId")},
       "drive device id: DriveDeviceId cannot be empty"},
      {DriveError::token(fe::AuthTimedOut{}), "gateway token: " + fe::ForwardError(fe::AuthTimedOut{}).message()},
      {DriveError::credential(veltranquist_bridge::auth::ChainError::NoneSucceeded{}),
       "credential: no credential source succeeded"},
      {DriveError::config_unreadable(veltranquist_bridge::config::ConfigReadError{
           veltranquist_bridge::config::ConfigReadError::Kind::Malformed, "/c/config.toml", {}, "bad key"}),
       "config: " +
           veltranquist_bridge::config::ConfigReadError{
               veltranquist_bridge::config::ConfigReadError::Kind::Malformed, "/c/config.toml", {}, "bad key"}
               .message()},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows all the texts that differ.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  EXPECT_TRUE(DriveError(DriveError::StoreDisabled{"/r"}).is<DriveError::StoreDisabled>());
}

// The answer matters to callers that go on with other documents after a refusal: an error wrongly
// counted as one document's would hide a failure that concerns the whole drive.
TEST(DriveError, AFileThisUserMayNotReadOrWriteRefusesOnlyItsDocument) {
  // The pull sets such a document aside and the uploads go on past it.
  EXPECT_TRUE(
      DriveError::io(de::op::kOpenForHashing, "/d/private.md", std::make_error_code(std::errc::permission_denied))
          .refuses_document());
  // EPERM is treated like EACCES, on a write as well as on a read.
  EXPECT_TRUE(
      DriveError::io(de::op::kVerifiedWrite, "/d/ro/a.md", std::make_error_code(std::errc::operation_not_permitted))
          .refuses_document());
  // A full disk while the state is being saved says nothing about one document, so it must not be
  // set aside as a refusal.
  EXPECT_FALSE(
      DriveError::io(de::op::kWriteState, "/d/.drive-state.json", std::make_error_code(std::errc::no_space_on_device))
          .refuses_document());
}

TEST(DebugQuoted, EscapesLikeADebugRendering) {
  EXPECT_EQ(veltranquist_bridge::debug_quoted("notes/a.md"), "\"notes/a.md\"");
  EXPECT_EQ(veltranquist_bridge::debug_quoted("tab\there\x01\x7f"), R"("tab\there\u{1}\u{7f}")");
  // The bytes c3 a9 are one printable character in UTF-8, so they pass through unchanged and just
  // the quotes are added.
  EXPECT_EQ(veltranquist_bridge::debug_quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}
