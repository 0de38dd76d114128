// The feedback enrolment: the gateway origin it is tied to, "device.json",
// self-enrolment and the confirmation of an administrator-issued credential.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include <vq_test_gateway/bridge_feedback.hpp>

#include <veltranquist_bridge/feedback/enrol.hpp>
#include <veltranquist_bridge/feedback/transport.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

#include <veltranquist_bridge_testing/matchers.hpp>
#include "feedback_test_support.hpp"
#include "home_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace fb = veltranquist_bridge::feedback;
namespace tg = vq_test_gateway;
using fb::Enrollment;
using fb::FeedbackError;
using fb::GatewayOrigin;
using vb::testing::HoldsError;
using vb::testing::IsOk;

using vb::feedback_test::enrollment;

TEST(FeedbackOrigin, ParsesToSchemeHostAndPort) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;  // none: refused
    bool foreign = true;                // refused as another gateway (else as no URL)
  } cases[] = {
      {"http://localhost:8080/some/path/", "http://localhost:8080"},
      {"https://127.0.0.1:443/x", "https://127.0.0.1"},
      {"HTTPS://GW.Example:8443", "https://gw.example:8443"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://127.0.0.2:9000", std::nullopt},
      {"http://gw.example", std::nullopt},
      {"ftp://gw.example", std::nullopt},
      {"https://user@gw.example", std::nullopt},
      {"https://:secret@gw.example", std::nullopt},
      {"not a url", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto o = GatewayOrigin::parse(c.url);
    // The table separates two refusals: text that parses as a URL but names no acceptable gateway
    // is ForeignScope, and text that is no URL at all is GatewayUrl. Callers can tell a wrong
    // gateway from a typing error by the type alone.
    if (c.origin) {
      ASSERT_THAT(o, IsOk()) << c.url;
      EXPECT_EQ(o->as_str(), *c.origin) << c.url;
    } else if (c.foreign) {
      EXPECT_THAT(o, HoldsError<FeedbackError::ForeignScope>()) << c.url;
    } else {
      ASSERT_THAT(o, HoldsError<FeedbackError::GatewayUrl>()) << c.url;
      // Only the start is compared, because the parser's own reason follows the colon.
      EXPECT_TRUE(o.error().message().starts_with("feedback gateway url is invalid: ")) << o.error().message();
    }
  }
}

TEST(FeedbackEnrollmentRecord, CredentialPrefixAndLength) {
  const std::string prefix(fb::credentials::kDeviceCredentialPrefix);
  // The prefix takes 10 of the 256 bytes a credential may have. That is why 246 more characters
  // pass below and 247 are refused.
  EXPECT_EQ(prefix.size(), 10u);
  auto make = [](std::string credential) {
    return Enrollment::create("https://gw.example", *veltranquist_identifiers::DeviceId::try_new("d"),
                              *veltranquist_identifiers::UserId::try_new("u"), std::move(credential));
  };
  EXPECT_THAT(make(prefix + std::string(246, 'x')), IsOk());
  EXPECT_THAT(make(prefix + std::string(247, 'x')), HoldsError<FeedbackError::EnrollmentRequired>());
  EXPECT_THAT(make("no-prefix"), HoldsError<FeedbackError::EnrollmentRequired>());
  auto a = enrollment();
  auto b = enrollment();
  // Each enrolment draws its own installation id; 36 characters is the length of a UUID in text
  // form with its four hyphens.
  EXPECT_NE(a.installation_id, b.installation_id);
  EXPECT_EQ(a.installation_id.as_str().size(), 36u);
  b.credential = prefix + "other";
  EXPECT_EQ(a.outbox_path("/r"), b.outbox_path("/r")) << "installation id and credential are no part of the scope";
  // The file name is the SHA-256 of origin, consumer and device, joined by colons in that order.
  // Changing the order or the separator would give an enrolled device another file name, and the
  // receipts waiting under the old one would no longer be found.
  EXPECT_EQ(a.outbox_path("/r").filename().string(), vb::hash::sha256_hex("https://gw.example:user-1:dev-1") + ".json");
}

TEST(FeedbackEnrollmentRecord, SaveAndLoad) {
  vb::fsutil_test::TempDir dir;
  // With no "device.json" in the folder the answer is EnrollmentRequired, not a storage failure,
  // so a caller can take it as the state before the first enrolment.
  EXPECT_THAT(Enrollment::load(dir.path(), "https://gw.example"), HoldsError<FeedbackError::EnrollmentRequired>());
  auto e = enrollment();
  ASSERT_THAT(e.save(dir.path()), IsOk());
  // The star here takes the value out of the result; what remains is an optional, empty for an
  // absent file, which the later *text opens.
  const auto text = *vb::fsutil::read_optional(dir.path() / "device.json");
  // The whole text is compared, so the member names, their order and the lack of white space are
  // all fixed by this test.
  EXPECT_EQ(*text,
            "{\"gateway\":\"https://gw.example\",\"device_id\":\"dev-1\",\"consumer_id\":\"user-1\","
            "\"installation_id\":\"" +
                e.installation_id.as_str() + "\",\"credential\":\"vqdevcred_abc\"}");
  // It holds the device credential: readable by the user alone.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "device.json").c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode has to be exactly 0600 and
  // not merely closed to others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The requested gateway is reduced to its origin before it is compared with the stored one, so
  // the path makes no difference. Another host, as in the last load of this group, is
  // ForeignScope.
  auto back = Enrollment::load(dir.path(), "https://gw.example/some/path/");
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, e);
  EXPECT_THAT(Enrollment::load(dir.path(), "https://other.example"), HoldsError<FeedbackError::ForeignScope>());

  // Exactly 4,096 bytes are read; one more is refused unread.
  std::string padded = *text;
  // The member is put in front of the closing brace. Its fixed characters are 9, eight for the
  // comma, name, colon and opening quote and one for the closing quote, so the total comes to
  // 4,096. That the record still loads also shows that an unknown member is tolerated.
  padded.insert(padded.size() - 1, ",\"pad\":\"" + std::string(4096 - padded.size() - 9, 'p') + "\"");
  ASSERT_EQ(padded.size(), 4096u);
  ASSERT_THAT(vb::fsutil::atomic_write_0600(dir.path() / "device.json", padded), IsOk());
  EXPECT_THAT(Enrollment::load(dir.path(), "https://gw.example"), IsOk());
  // Two back from the end is just before the closing quote of the padding, so the text stays valid
  // JSON with 4,097 bytes. The size is then the sole reason for the refusal.
  padded.insert(padded.size() - 2, "p");
  ASSERT_THAT(vb::fsutil::atomic_write_0600(dir.path() / "device.json", padded), IsOk());
  EXPECT_THAT(Enrollment::load(dir.path(), "https://gw.example"), HoldsError<FeedbackError::ForeignScope>());

  // A stored gateway that is no acceptable origin makes the record invalid.
  std::string plain = *text;
  plain.replace(plain.find("https://gw.example"), 18, "http://gw.example");
  ASSERT_THAT(vb::fsutil::atomic_write_0600(dir.path() / "device.json", plain), IsOk());
  EXPECT_THAT(Enrollment::load(dir.path(), "https://gw.example"), HoldsError<FeedbackError::Data>());
}

// "feedback storage failed: Is a directory" alone does not say which file.
TEST(FeedbackEnrollmentRecord, StorageFailuresNameTheFile) {
  vb::fsutil_test::TempDir dir;
  const auto path = dir.path() / "device.json";
  // A directory under the record's name makes the save fail whatever user runs the test, which
  // removing write permission would not do for root.
  std::filesystem::create_directory(path);
  auto saved = enrollment().save(dir.path());
  ASSERT_THAT(saved, HoldsError<FeedbackError::Storage>());
  EXPECT_TRUE(saved.error().message().starts_with("feedback storage failed: " + path.string() + ": "))
      << saved.error().message();
}

TEST(FeedbackSelfEnrolment, ReusesReEnrolsAndKeepsTheInstallation) {
  vb::home_test::TempHome home;
  auto root = home.dir.path() / "feedback";
  tg::bridge::FeedbackSpec spec;
  tg::bridge::serve_feedback(home.gw(), spec);
  auto client = home.client();
  // The user and the force flag vary between calls, while the install id "install-1" stays the
  // same, so a difference in the results comes from those two or from the gateway's reply.
  auto enrol = [&](bool force, std::string user = "user-1") {
    return home.run(fb::enrol::enroll_device_in(root, client, "user-bearer", {std::nullopt, "install-1", user, force}));
  };

  auto first = enrol(false);
  ASSERT_THAT(first, IsOk());
  auto requests = home.gw().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer user-bearer");
  // The fingerprint is the SHA-256 of three parts joined by line feeds: a versioned label, the
  // install id and the user. It depends on nothing random, so a repeated enrolment from the same
  // install and user sends the same value.
  EXPECT_EQ(requests[0].body, "{\"fingerprint\":\"" +
                                  vb::hash::sha256_hex("veltranquist-bridge-device/v1\ninstall-1\nuser-1") +
                                  "\",\"label\":\"bridge\"}");
  EXPECT_EQ(fb::enrol::device_fingerprint("install-1", "user-1"), fb::enrol::device_fingerprint("install-1", "user-1"));

  // The same user without force: kept, nothing sent.
  auto again = enrol(false);
  ASSERT_THAT(again, IsOk());
  // Equality includes the installation id, which is drawn anew for a new record, so this shows
  // that the stored record itself came back.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(home.gw().requests().size(), 1u);

  // Forced: sent again; same device and consumer keep the installation id.
  auto forced = enrol(true);
  ASSERT_THAT(forced, IsOk());
  EXPECT_EQ(home.gw().requests().size(), 2u);
  // A forced enrolment keeps the old installation id as long as the gateway answers with the same
  // device and consumer.
  EXPECT_EQ(forced->installation_id, first->installation_id);

  // Another device id: a fresh installation id.
  spec.device_id = "device-2";
  tg::bridge::serve_feedback(home.gw(), spec);
  auto moved = enrol(true);
  ASSERT_THAT(moved, IsOk());
  EXPECT_NE(moved->installation_id, first->installation_id);
  // The new record has replaced the stored one, and it is the baseline for the refused enrolment
  // that follows.
  EXPECT_EQ(*Enrollment::load(root, home.origin()), *moved);

  // A credential without the prefix is refused and nothing is stored.
  spec.credential = "not-a-device-credential";
  tg::bridge::serve_feedback(home.gw(), spec);
  // The reply is checked before anything is written. An enrolment that fails here leaves the
  // device with its last working record.
  EXPECT_THAT(enrol(true), HoldsError<FeedbackError::EnrollmentRequired>());
  EXPECT_EQ(*Enrollment::load(root, home.origin()), *moved);

  // The failing reply is used for one request. A gateway that answers with an error gives
  // Enrolment, which differs from the EnrollmentRequired of an unusable credential.
  home.gw().once("POST", "/v1/bridge/device", tg::Reply::text(500, "{\"message\":\"down\"}", "application/json"));
  auto refused = enrol(true);
  ASSERT_THAT(refused, HoldsError<FeedbackError::Enrolment>());
  EXPECT_TRUE(refused.error().message().starts_with("device enrolment failed: ")) << refused.error().message();
}

TEST(FeedbackTransport, ConfirmsACredentialWithinItsLimits) {
  vb::home_test::TempHome home;
  tg::bridge::serve_feedback(home.gw());
  auto ex = vb::runtime::executor(*home.rt);
  auto confirm = [&](std::string credential) {
    // The gateway URL carries a path on purpose: the request target checked below starts at
    // "/api", so "/base" has been dropped.
    return home.run(fb::transport::enroll(ex, home.origin() + "/base", std::move(credential)));
  };

  auto ok = confirm("vqdevcred_good");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->device_id, "device-1");
  auto seen = home.gw().requests().back();
  EXPECT_EQ(seen.target, "/api/v1/consumer-devices/enrollment");
  EXPECT_EQ(seen.header("authorization"), "Bearer vqdevcred_good");

  home.gw().reset_counters();
  // 10 bytes of prefix and 247 more make 257, one over the limit. Both this and the wrong prefix
  // have to be caught before a request is made, which the empty request list proves.
  EXPECT_THAT(confirm("vqdevcred_" + std::string(247, 'x')), HoldsError<FeedbackError::EnrollmentRequired>());
  EXPECT_THAT(confirm("elsewhere_x"), HoldsError<FeedbackError::EnrollmentRequired>());
  EXPECT_TRUE(home.gw().requests().empty()) << "a malformed credential was sent";

  struct Case {
    tg::Reply reply;
    std::string text;  // the error's text; empty for success
  };
  const std::string body = "{\"device_id\":\"d\",\"consumer_id\":\"c\"}";
  auto sized = [&](std::size_t n) {
    // The closing brace is cut off and 8 characters are added around the padding: six to open the
    // member, two to close it. The net growth is 7, hence the subtraction, and the result has
    // exactly n bytes.
    return body.substr(0, body.size() - 1) + ",\"p\":\"" + std::string(n - body.size() - 7, 'p') + "\"}";
  };
  tg::Reply redirect = tg::Reply::text(302, "");
  // The target lies on the gateway itself, so even a redirect to the same origin has to end as a
  // rejection with status 302 and not be followed.
  redirect.headers.push_back({"Location", home.origin() + "/elsewhere"});
  tg::Reply streamed;
  // The 4,097 bytes are sent as 2,000 and 2,097 with chunked framing. No Content-Length announces
  // the size, so the limit has to hold while the body is being read.
  streamed.pieces = {sized(4097).substr(0, 2000), sized(4097).substr(2000)};
  streamed.framing = tg::Reply::Framing::Chunked;
  // The reply limit is 4,096 bytes; one more is reported like an unreachable gateway. A rejection
  // shows the "message" member of its body when there is one.
  Case cases[] = {
      {tg::Reply::text(200, sized(4096), "application/json"), ""},
      {tg::Reply::text(200, sized(4097), "application/json"), "feedback transport is unavailable"},
      {streamed, "feedback transport is unavailable"},
      {redirect, "feedback request rejected with status 302: no response body"},
      {tg::Reply::text(403, "{\"message\":\"revoked\"}", "application/json"),
       "feedback request rejected with status 403: revoked"},
      {tg::Reply::text(200, "{", "application/json"), "feedback data is invalid: "},
  };
  for (const auto& c : cases) {
    home.gw().once("POST", "/api/v1/consumer-devices/enrollment", c.reply);
    auto r = confirm("vqdevcred_good");
    if (c.text.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().message().starts_with(c.text)) << r.error().message();
      EXPECT_EQ(r.error().message().find(home.origin()), std::string::npos) << "the URL leaked";
    }
  }
}
