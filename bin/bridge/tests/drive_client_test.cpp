// The drive's gateway client against scripted answers of the test gateway:
// URLs and the cursor's encoding, the status rules of each exchange, the
// commit's form and headers, and blobs checked against their digest.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/drive/client.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

#include "drive_test_support.hpp"
#include "loop_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace wire = veltranquist_models::documents::drive;
using namespace veltranquist_bridge::drive_test;
using vb::drive::DriveClient;
using vb::drive::DriveError;
using vb::loop_test::LoopHarness;
using vb::testing::HoldsError;
using vb::testing::IsOk;
using vq_test_gateway::Reply;

// A test gateway, a client pointed at it and a temporary Drive folder. The harness has to stay
// declared above the client, because members are initialised in declaration order and the client's
// initialiser reads the gateway's origin and the HTTP client from it.
struct ClientFixture {
  LoopHarness h;
  DriveClient client{h.gateway.origin(), *h.client};

  TempDrive d;

  // Drives a client coroutine to its end on the harness and hands back its result, so that tests
  // can be written as plain sequential calls.
  template <class T>
  T run(vb::runtime::Task<T> t) {
    return h.run(std::move(t));
  }
  // The blob as it lands in the Drive folder.
  vb::drive::DriveResult<std::string> download(const DriveClient& c, const ContentHash& digest) {
    // Does nothing when the folder is there already, so one test may download several times.
    fs::create_directories(d.root.dir);
    auto blob = vb::drive::write::StagedBlob::create(d.root);
    if (!blob) return std::unexpected(blob.error());
    // The blob goes into a staged file first and gets its name "got" from install only after
    // download_blob has succeeded. An error at any of the three steps is returned as it is, which
    // lets tests match on the client's own error.
    if (auto got = run(c.download_blob("t", digest, *blob)); !got) return std::unexpected(got.error());
    if (auto put = vb::drive::write::install(d.root, *blob, "got"); !put) return std::unexpected(put.error());
    return TempDrive::read(d.path("got"));
  }
  vb::drive::DriveResult<std::string> download(const ContentHash& digest) { return download(client, digest); }
  // Describes a four-byte file holding "body": digest and size are fixed to that content, so a
  // commit using this meta should send exactly those bytes. The base revision is the one part that
  // varies.
  wire::DriveCommitMeta meta(std::optional<DocumentRevisionId> base) const {
    return wire::DriveCommitMeta{std::nullopt,
                                 "notes/plan.md",
                                 std::move(base),
                                 hash_of("body"),
                                 4,
                                 *veltranquist_identifiers::DriveDeviceId::try_new("dev"),
                                 std::nullopt};
  }
};

TEST(DriveClient, UrlsKeepTheBasePathAndDropTrailingSlashes) {
  LoopHarness h;
  // Zero, one and two trailing slashes must all give the same URL, with the /api part kept.
  for (const char* base : {"https://gw.example/api", "https://gw.example/api/", "https://gw.example/api//"})
    EXPECT_EQ(DriveClient(base, *h.client).url("/v1/bridge/drive/manifest"),
              "https://gw.example/api/v1/bridge/drive/manifest")
        << base;
}

TEST(DriveClient, CursorIsSentAsAFormValue) {
  ClientFixture f;
  // The route is registered without a query, yet it answers the request that carries ?since=.
  f.h.gateway.on("GET", "/v1/bridge/drive/changes",
                 Reply::text(200, R"({"changes":[],"next_cursor":"n"})", "application/json"));
  ASSERT_THAT(f.run(f.client.fetch_changes("tok", "a+b/c=d e")), IsOk());
  const auto r = f.h.gateway.requests().at(0);
  // In form encoding a space becomes "+", so the cursor's own "+" has to go out as %2B or it would
  // be read back as a space. Here "a+b/c=d e" becomes a%2Bb%2Fc%3Dd+e.
  EXPECT_EQ(r.target, "/v1/bridge/drive/changes?since=a%2Bb%2Fc%3Dd+e");
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
}

TEST(DriveClient, StatusRulesOfEachExchange) {
  const auto digest = hash_of("x");
  const std::string blob_path = "/v1/bridge/drive/blob/" + digest.as_str();
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    Reply reply;
    // The full message expected. Empty means that the row expects a Decode error, whose wording is
    // not pinned.
    std::string text;
  } cases[] = {
      {"manifest 404: the store is off", "GET", "/v1/bridge/drive/manifest", Reply::text(404, "{}"),
       "gateway has the document store disabled (/v1/bridge/drive/manifest answered 404)"},
      {"changes 404: the store is off", "GET", "/v1/bridge/drive/changes", Reply::text(404, "{}"),
       "gateway has the document store disabled (/v1/bridge/drive/changes answered 404)"},
      {"blob 404 is a refusal with the route's placeholder", "GET", blob_path,
       Reply::text(404, R"({"message":"no such blob"})"),
       "gateway answered 404 Not Found at /v1/bridge/drive/blob/{sha256}: no such blob"},
      {"manifest 503", "GET", "/v1/bridge/drive/manifest", Reply::text(503, R"({"message":"down"})"),
       "gateway answered 503 Service Unavailable at /v1/bridge/drive/manifest: down"},
      {"401 names the route", "GET", "/v1/bridge/drive/proposals", Reply::text(401, "secret body"),
       "gateway rejected the credential at /v1/bridge/drive/proposals"},
      {"proposals 204 has no body to read", "GET", "/v1/bridge/drive/proposals", Reply::text(204, ""), ""},
      {"a manifest that does not read", "GET", "/v1/bridge/drive/manifest",
       Reply::text(200, R"({"generated_at":"2026-01-15T10:15:30Z","cursor":"c","entries":[{"format":"md"}]})"), ""},
  };
  for (auto& c : cases) {
    // A fresh gateway for each row, so no reply or request carries over from the row before.
    ClientFixture f;
    f.h.gateway.on(c.method, c.path, c.reply);
    std::optional<DriveError> error;
    // The path selects the client call; a row with a path not named here is run as a blob
    // download.
    if (c.path == "/v1/bridge/drive/manifest") {
      auto r = f.run(f.client.fetch_manifest("t"));
      if (!r) error = r.error();
    } else if (c.path == "/v1/bridge/drive/changes") {
      auto r = f.run(f.client.fetch_changes("t", "c1"));
      if (!r) error = r.error();
    } else if (c.path == "/v1/bridge/drive/proposals") {
      auto r = f.run(f.client.fetch_proposals("t"));
      if (!r) error = r.error();
    } else {
      auto r = f.download(digest);
      if (!r) error = r.error();
    }
    // Ends the whole test at the first row without an error, because the lines below dereference
    // it.
    ASSERT_TRUE(error) << c.name;
    if (c.text.empty())
      EXPECT_TRUE(error->is<DriveError::Decode>()) << c.name << ": " << error->message();
    else
      EXPECT_EQ(error->message(), c.text) << c.name;
  }
}

TEST(DriveClient, BlobIsCheckedAgainstItsDigest) {
  ClientFixture f;
  const auto wanted = hash_of("wanted");
  // Served under the digest of "wanted" but with other bytes, so the status is a plain 200 and the
  // digest alone can reveal the mismatch.
  f.h.gateway.on("GET", "/v1/bridge/drive/blob/" + wanted.as_str(), Reply::text(200, "other"));
  auto r = f.download(wanted);
  ASSERT_THAT(r, HoldsError<DriveError::BlobDigest>());
  EXPECT_EQ(r.error().message(),
            "blob " + wanted.as_str() + " arrived with digest " + hash_of("other").as_str() + "; it was not written");
  EXPECT_TRUE(fs::is_empty(f.d.root.dir));  // nothing of the refused download stays
  // Replaces the earlier answer of the same route. The second download then succeeds with the same
  // client, folder and digest, so the refusal left nothing that blocks a retry.
  f.h.gateway.on("GET", "/v1/bridge/drive/blob/" + wanted.as_str(), Reply::text(200, "wanted"));
  EXPECT_THAT(f.download(wanted), vb::testing::IsOkAnd(std::string("wanted")));
}

// A client whose time limit is short, so that the blob outlasts it.
vb::gateway::http::Client short_limit_client(ClientFixture& f, std::chrono::milliseconds limit) {
  auto o = vb::gateway::http::gateway_client_options();
  o.total_timeout = limit;
  // The client runs on the fixture's executor, so it must not be used once the fixture is gone.
  return *vb::gateway::http::Client::build(vb::runtime::executor(*f.h.rt), o);
}

TEST(DriveClient, ABlobThatKeepsArrivingIsNotCutOffButOneThatStallsIs) {
  ClientFixture f;
  std::string content;
  Reply slow;
  for (int i = 0; i < 8; ++i) {
    // Each piece is 100,000 bytes of its own letter, 'a' to 'h', so a lost, repeated or swapped
    // piece changes the content and its digest.
    slow.pieces.push_back(std::string(100'000, static_cast<char>('a' + i)));
    content += slow.pieces.back();
  }
  // 8 pieces 80 ms apart: longer in all than the limit, no gap near it.
  slow.piece_delay = std::chrono::milliseconds(80);
  f.h.gateway.on("GET", "/v1/bridge/drive/blob/" + hash_of(content).as_str(), slow);
  // Even the seven gaps between pieces add up to 560 ms, beyond the 400 ms limit, while a single
  // gap of 80 ms stays well under it. The download passes only if the limit is not applied to the
  // transfer as a whole.
  DriveClient limited(f.h.gateway.origin(), short_limit_client(f, std::chrono::milliseconds(400)));
  auto got = f.download(limited, hash_of(content));
  ASSERT_THAT(got, IsOk());
  // Compared before the content, so that a truncated blob shows up as a short size mismatch too.
  EXPECT_EQ(got->size(), content.size());
  EXPECT_EQ(*got, content);

  Reply stalled;
  stalled.pieces = {"the first part"};
  // Promises 1000 bytes while 14 are sent, and Hold keeps the answer from ending, so the client is
  // left waiting for the rest.
  stalled.headers = {{"Content-Length", "1000"}};
  stalled.end = Reply::End::Hold;
  f.h.gateway.on("GET", "/v1/bridge/drive/blob/" + hash_of("x").as_str(), stalled);
  auto cut = f.download(limited, hash_of("x"));
  // The timeout has to surface as a network error. The partial bytes do not match the digest
  // either, but they must not be reported as a BlobDigest error.
  ASSERT_THAT(cut, HoldsError<DriveError::Network>());
  EXPECT_THAT(cut.error().message(), testing::HasSubstr("operation timed out"));
}

TEST(DriveClient, CommitSendsTheFormAndReadsEachAnswer) {
  ClientFixture f;
  const auto r1 = rev_id(1);
  // Registered for one request, so each commit in this test meets its own answer in turn.
  f.h.gateway.once("POST", "/v1/bridge/drive/commit",
                   Reply::text(200, R"({"revision_id":")" + r1.as_str() + R"(","status":"committed"})"));
  auto committed = f.run(f.client.commit_file("t", f.meta(std::nullopt), "body"));
  ASSERT_THAT(committed, IsOk());
  EXPECT_EQ(std::get<wire::Committed>(*committed).revision_id, r1);
  auto sent = f.h.gateway.requests().at(0);
  // Without a base revision there is nothing to match against, so the header is left out rather
  // than sent empty.
  EXPECT_FALSE(sent.header("if-match"));
  const auto type = sent.header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // Taken from the request itself, so the check does not depend on how the client picks a
  // boundary.
  const auto boundary = type.substr(std::string("multipart/form-data; boundary=").size());
  // Compared byte for byte: meta comes before blob, each part ends with CRLF, and the last
  // boundary carries a closing "--". Optional fields without a value are absent from the JSON, not
  // written as null.
  EXPECT_EQ(sent.body,
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"meta\"\r\nContent-Type: application/json\r\n\r\n" +
                R"({"path":"notes/plan.md","content_sha256":")" + hash_of("body").as_str() +
                R"(","size_bytes":4,"device_id":"dev"})" + "\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"blob\"; filename=\"notes/plan.md\"\r\nContent-Type: "
                "application/octet-stream\r\n\r\nbody\r\n--" +
                boundary + "--\r\n");

  // With a base revision: if-match; a 409 carries the conflict answer.
  f.h.gateway.once("POST", "/v1/bridge/drive/commit",
                   Reply::text(409, R"({"status":"conflict","head_revision_id":")" + rev_id(2).as_str() +
                                        R"(","head_content_sha256":")" + hash_of("h").as_str() + "\"}"));
  auto conflict = f.run(f.client.commit_file("t", f.meta(r1), "body"));
  // A 409 that carries the conflict answer is a successful result with a Conflict in it, not an
  // error.
  ASSERT_THAT(conflict, IsOk());
  EXPECT_EQ(std::get<wire::Conflict>(*conflict).head_revision_id, rev_id(2));
  // The revision is sent in double quotes, the form an entity tag takes in if-match.
  EXPECT_EQ(f.h.gateway.requests().at(1).header("if-match"), "\"" + r1.as_str() + "\"");

  // The same status without the head's fields cannot be read as a conflict, so it becomes a Decode
  // error.
  f.h.gateway.once("POST", "/v1/bridge/drive/commit", Reply::text(409, R"({"error":"conflict"})"));
  EXPECT_THAT(f.run(f.client.commit_file("t", f.meta(r1), "body")), HoldsError<DriveError::Decode>());
  f.h.gateway.once("POST", "/v1/bridge/drive/commit", Reply::text(404, "{}"));
  EXPECT_THAT(f.run(f.client.commit_file("t", f.meta(r1), "body")), HoldsError<DriveError::Status>());
}

TEST(DriveClient, AFileNameCannotBreakOutOfTheFormHeader) {
  auto meta = wire::DriveCommitMeta{std::nullopt,
                                    "a\"b\r\nX: y.md",
                                    std::nullopt,
                                    hash_of(""),
                                    0,
                                    *veltranquist_identifiers::DriveDeviceId::try_new("dev"),
                                    std::nullopt};
  // Builds the form directly with a fixed boundary; no gateway is involved.
  auto form = vb::drive::client::commit_form(meta, "", "B");
  ASSERT_THAT(form, IsOk());
  // The quote, CR and LF turn into %22, %0D and %0A. Left raw, the quote would end the filename
  // early and the line break would make "X: y.md" a header of its own.
  EXPECT_THAT(form->body, ::testing::HasSubstr("filename=\"a%22b%0D%0AX: y.md\"\r\n"));
}

TEST(DriveClient, PresenceSendsTheBeaconAndReadsNoBody) {
  ClientFixture f;
  f.h.gateway.on("PUT", "/v1/bridge/drive/presence", Reply::text(204, ""));
  wire::PresenceBeacon beacon{doc_id(1), wire::PresenceState::Editing, wire::PresenceSource::Bridge, "dev",
                              std::nullopt};
  ASSERT_THAT(f.run(f.client.send_presence("t", beacon)), IsOk());
  const auto r = f.h.gateway.requests().at(0);
  // The beacon's last field has no value and is left out of the body.
  EXPECT_EQ(r.body,
            R"({"document_id":")" + uuid_text(1) + R"(","state":"editing","source_kind":"bridge","source_ref":"dev"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

}  // namespace
