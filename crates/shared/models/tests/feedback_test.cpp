/*
 * Checks the rules for feedback records: relative paths, digests, the limits on a consumer
 * receipt, the JSON form of requests and responses, and the names given to hosts and clients.
 * Small builders produce a receipt that passes validation, and each bounds case changes one thing
 * in it, so the expected error can be traced to that change. Limits are tested on both sides, with
 * the largest accepted count next to the first refused one.
 */
#include <gtest/gtest.h>

#include <string>

#include <veltranquist_models/feedback.hpp>
#include <veltranquist_models/feedback/receipts.hpp>

namespace vj = veltranquist_json;
namespace fb = veltranquist_models::feedback;
namespace rc = veltranquist_models::feedback::receipts;
using fb::FeedbackContractError;

namespace {

// The builders unwrap the parsed digest without a check, so this must stay 64 lowercase hex
// characters.
const std::string kDigest(64, 'a');

// Revision and path are parameters because together they identify a canonical file; digest and
// bytes are the same for all.
rc::FileReadback canonical(std::string revision, std::string path) {
  rc::FileReadback f;
  f.revision_id = rc::ResourceRevisionId(std::move(revision));
  f.path = std::move(path);
  f.digest = *fb::ContentDigest::try_from(kDigest);
  f.bytes = 3;
  return f;
}

rc::RuntimeFileReadback runtime(std::string path) {
  rc::RuntimeFileReadback f;
  f.path = std::move(path);
  f.digest = *fb::ContentDigest::try_from(kDigest);
  return f;
}

// The smallest receipt that validates: generation 1, one file and no runtime files. Cases that
// count files must allow for the one already here.
rc::ConsumerReceiptRequest receipt() {
  rc::ConsumerReceiptRequest r;
  r.installation_id = rc::ConsumerInstallationId("0f8fad5b-d9cb-469f-a165-70867728950e");
  r.publication_id = rc::PublicationId("pub");
  r.resource_id = rc::ManagedResourceId("res");
  r.revision_id = rc::ResourceRevisionId("rev");
  r.generation = 1;
  r.bundle_digest = *fb::ContentDigest::try_from(kDigest);
  r.files = {canonical("rev", "SKILL.md")};
  return r;
}

TEST(FeedbackRecords, RelativePathRule) {
  struct Case {
    // A std::string and not a char pointer, since one case holds a NUL in the middle and needs its
    // explicit length of 3.
    std::string path;
    bool ok;
  } cases[] = {
      {"a/b", true},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/../b", false},
      {"a\\b", false},
      {"c:/a", false},
      {std::string("a\0b", 3), false},
      {std::string(4096, 'x'), true},
      {std::string(4097, 'x'), false},
  };
  // A path may have 4096 characters but not 4097. Empty segments are refused wherever they occur,
  // at the start, in the middle or at the end, as are dot segments, backslashes and a drive
  // prefix.
  for (const auto& c : cases) {
    auto r = fb::validate_relative_path(c.path);
    // Only the first 20 characters are printed, which keeps a failure of the 4097-character case
    // readable.
    EXPECT_EQ(r.has_value(), c.ok) << c.path.substr(0, 20);
    if (!r) EXPECT_EQ(r.error(), FeedbackContractError::InvalidPath);
  }
}

TEST(FeedbackRecords, DigestIsLowercaseHexOf64) {
  EXPECT_TRUE(fb::ContentDigest::try_from(kDigest));
  EXPECT_FALSE(fb::ContentDigest::try_from(std::string(63, 'a')));
  // The length is right here, so only the uppercase letter can cause the refusal.
  EXPECT_FALSE(fb::ContentDigest::try_from(std::string(63, 'a') + "A"));
  auto read = vj::from_str<fb::ContentDigest>("\"" + std::string(64, 'G') + "\"");
  ASSERT_FALSE(read);
  // Searches for the text instead of comparing it, because message() adds the position.
  EXPECT_NE(read.error().message().find("Expected a lowercase SHA-256 digest"), std::string::npos);
}

TEST(FeedbackRecords, ReceiptBounds) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*change)(rc::ConsumerReceiptRequest&);
    // Empty means that validate must succeed.
    std::optional<FeedbackContractError> error;
  } cases[] = {
      {"generation 1", [](rc::ConsumerReceiptRequest&) {}, std::nullopt},
      {"generation 0", [](rc::ConsumerReceiptRequest& r) { r.generation = 0; }, FeedbackContractError::Bounds},
      {"negative generation", [](rc::ConsumerReceiptRequest& r) { r.generation = -3; }, FeedbackContractError::Bounds},
      {"no files", [](rc::ConsumerReceiptRequest& r) { r.files.clear(); }, FeedbackContractError::Bounds},
      {"4096 files",
       [](rc::ConsumerReceiptRequest& r) {
         // Drops the file from receipt() first, otherwise the loop would end at 4097 and break the
         // limit.
         r.files.clear();
         for (int i = 0; i < 4096; ++i) r.files.push_back(canonical("rev", "f" + std::to_string(i)));
       },
       std::nullopt},
      {"4097 files",
       [](rc::ConsumerReceiptRequest& r) {
         r.files.clear();
         // The numbered paths keep the pairs unique, so the count alone decides the result.
         for (int i = 0; i < 4097; ++i) r.files.push_back(canonical("rev", "f" + std::to_string(i)));
       },
       FeedbackContractError::Bounds},
      {"same path under two revisions",
       [](rc::ConsumerReceiptRequest& r) { r.files.push_back(canonical("rev2", "SKILL.md")); }, std::nullopt},
      {"same pair twice", [](rc::ConsumerReceiptRequest& r) { r.files.push_back(canonical("rev", "SKILL.md")); },
       FeedbackContractError::IncompleteManifest},
      {"bad canonical path", [](rc::ConsumerReceiptRequest& r) { r.files.push_back(canonical("rev", "../x")); },
       FeedbackContractError::InvalidPath},
      {"8192 runtime files",
       [](rc::ConsumerReceiptRequest& r) {
         // No clear is needed, as receipt() leaves this list empty.
         for (int i = 0; i < 8192; ++i) r.runtime_files.push_back(runtime("r" + std::to_string(i)));
       },
       std::nullopt},
      {"8193 runtime files",
       [](rc::ConsumerReceiptRequest& r) {
         for (int i = 0; i < 8193; ++i) r.runtime_files.push_back(runtime("r" + std::to_string(i)));
       },
       FeedbackContractError::Bounds},
      {"runtime path twice",
       [](rc::ConsumerReceiptRequest& r) {
         // Runtime files are identified by path alone, whereas canonical files may share a path
         // under different revisions.
         r.runtime_files = {runtime("a"), runtime("a")};
       },
       FeedbackContractError::IncompleteManifest},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so changes don't add up.
    auto r = receipt();
    c.change(r);
    auto v = r.validate();
    if (c.error) {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(v) << c.name;
    }
  }
}

TEST(FeedbackRecords, StrictAndLenientReading) {
  const std::string text = vj::to_string(receipt());
  auto back = vj::from_str<rc::ConsumerReceiptRequest>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, receipt());
  // An empty list is written out, not skipped; the erase below depends on finding it.
  EXPECT_NE(text.find("\"runtime_files\":[]"), std::string::npos);

  // Without runtime_files: an empty list. With an unknown key: refused.
  std::string without = text;
  // The comma in front goes too, so that the rest remains valid JSON.
  without.erase(without.find(",\"runtime_files\":[]"), std::string(",\"runtime_files\":[]").size());
  auto read = vj::from_str<rc::ConsumerReceiptRequest>(without);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->runtime_files.empty());
  std::string extra = text;
  // Inserts before the closing brace, the last character of the text.
  extra.insert(extra.size() - 1, ",\"surprise\":1");
  EXPECT_FALSE(vj::from_str<rc::ConsumerReceiptRequest>(extra));

  // Unlike the request, the response tolerates unknown keys such as "more".
  auto response = vj::from_str<rc::ConsumerReceiptResponse>(
      R"({"receipt_id":"r1","acknowledgement":"identical_retry","acknowledged_at":"2026-01-01T00:00:00+01:00","fully_verified":true,"more":[]})");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->acknowledgement, rc::ReceiptAcknowledgement::IdenticalRetry);
  // Times are written in UTC: midnight at +01:00 is 23:00 on the day before.
  EXPECT_EQ(vj::to_string(response->acknowledged_at), "\"2025-12-31T23:00:00Z\"");
}

TEST(FeedbackRecords, HostMappings) {
  using veltranquist_models::bridge::host::HostKind;
  using veltranquist_models::origin::ClientKind;
  EXPECT_EQ(fb::as_str(fb::from_host_kind(HostKind::OpenCodeCli)), "open-code");
  EXPECT_EQ(fb::as_str(fb::from_host_kind(HostKind::CodexCli)), "codex");
  // Pi and Internal have no evaluator counterpart, which is an empty result and not an error.
  EXPECT_EQ(fb::from_client_kind(ClientKind::Pi), std::nullopt);
  EXPECT_EQ(fb::from_client_kind(ClientKind::Internal), std::nullopt);
  EXPECT_EQ(fb::from_client_kind(ClientKind::Hermes), fb::EvaluatorClient::Hermes);
  // The accepted spelling is "open-code", with the hyphen.
  EXPECT_FALSE(vj::from_str<fb::EvaluatorClient>("\"opencode\""));
}

TEST(FeedbackRecords, SessionBindingKeyOrder) {
  rc::SessionBindingRequest b{rc::InstallationReceiptId("r"), fb::EvaluatorClient::OpenCode, rc::NativeSessionId("s")};
  // Comparing the whole text pins the key order as well as the values.
  EXPECT_EQ(vj::to_string(b), R"({"receipt_id":"r","host":"open-code","session_id":"s"})");
}

}  // namespace
