// `device-enroll` and `feedback-status` as a user runs them.
#include <gtest/gtest.h>

#include <vq_test_gateway/bridge_feedback.hpp>

#include <veltranquist_bridge/feedback/credentials.hpp>
#include <veltranquist_bridge/feedback/outbox.hpp>

#include "cli_run_support.hpp"
#include "feedback_test_support.hpp"
#include "home_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace fb = veltranquist_bridge::feedback;
using vb::cli_test::run;

namespace {

struct FeedbackCommands : ::testing::Test {
  vb::home_test::TempHome home;
  std::filesystem::path token = home.dir.path() / "device.token";
  std::filesystem::path root = vb::config::paths::dirs::bridge_metadata_dir().value() / "feedback";

  void SetUp() override {
    vq_test_gateway::bridge::serve_feedback(home.gw());
    home.write_config("gateway_url = \"" + home.origin() + "\"\n");
  }
};

}  // namespace

TEST_F(FeedbackCommands, DeviceEnrollStoresTheConfirmedCredential) {
  const std::string fail_suffix = "; use --token-file with an administrator-issued device credential";
  auto missing = run({"device-enroll"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.said("device-enroll: device enrollment is required" + fail_suffix));

  vb::fsutil_test::spit(token, "vqdevcred_" + std::string(247, 'x'));
  auto large = run({"device-enroll", "--token-file", token.string()});
  EXPECT_EQ(large.status, 1);
  EXPECT_TRUE(large.said("device-enroll: device enrollment is required" + fail_suffix));
  EXPECT_TRUE(home.gw().requests().empty());

  vb::fsutil_test::spit(token, "  vqdevcred_admin-issued\n");
  auto ok = run({"device-enroll", "--token-file", token.string()});
  ASSERT_EQ(ok.status, 0) << (ok.diags.empty() ? "" : ok.diags.back());
  EXPECT_EQ(ok.out, "Device device-1 enrolled for installation feedback\n");
  EXPECT_EQ(home.gw().requests().back().header("authorization"), "Bearer vqdevcred_admin-issued");
  auto stored = fb::Enrollment::load(root, home.origin());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->credential, "vqdevcred_admin-issued");

  // Enrolling again as the same device keeps the installation id.
  auto again = run({"device-enroll", "--token-file", token.string()});
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(fb::Enrollment::load(root, home.origin())->installation_id, stored->installation_id);
}

TEST_F(FeedbackCommands, FeedbackStatusSumsUpTheOutbox) {
  auto none = run({"feedback-status"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.said("feedback-status: device enrollment is required"));

  auto e = vb::feedback_test::enrollment(home.origin(), "device-1");
  ASSERT_TRUE(e.save(root));
  auto box = fb::Outbox::of(e, root);
  using veltranquist_models::feedback::EvaluatorClient;
  auto acknowledged = *box.enqueue(vb::feedback_test::receipt(e, vb::feedback_test::publication("p1"),
                                                              EvaluatorClient::Codex, fb::outbox::system_now()));
  auto waiting = *box.enqueue(vb::feedback_test::receipt(e, vb::feedback_test::publication("p2"),
                                                         EvaluatorClient::OpenCode, fb::outbox::system_now()));
  ASSERT_TRUE(box.delivery(acknowledged, veltranquist_models::feedback::receipts::ConsumerReceiptResponse{
                                             veltranquist_identifiers::InstallationReceiptId("r1"),
                                             veltranquist_models::feedback::receipts::ReceiptAcknowledgement::Accepted,
                                             fb::outbox::system_now(), true}));
  ASSERT_TRUE(box.reserve_installation(fb::PendingInstallation::create(vb::feedback_test::publication("p3"),
                                                                       EvaluatorClient::Hermes, {home.dir.path()})));
  auto status = run({"feedback-status"});
  ASSERT_EQ(status.status, 0) << (status.diags.empty() ? "" : status.diags.back());
  std::string expected =
      "installation plans: 1 unacknowledged, 0 superseded without verified evidence\n"
      "installation receipts: 1 acknowledged, 1 unacknowledged, 1 fully verified\n";
  for (const auto& key : std::set<std::string>{acknowledged, waiting})
    expected += key == acknowledged ? "Codex " + key + " generation 1: Acknowledged\n"
                                    : "OpenCode " + key + " generation 1: Unacknowledged\n";
  EXPECT_EQ(status.out, expected);
}

TEST_F(FeedbackCommands, AConfigurationSyntaxErrorNamesItsBytesAndNothingOfTheFile) {
  home.write_config("gateway_url = 5\n");
  auto status = run({"feedback-status"});
  EXPECT_EQ(status.status, 1);
  ASSERT_FALSE(status.diags.empty());
  EXPECT_EQ(status.diags.back(),
            "feedback-status: bridge configuration is unreadable: configuration syntax is invalid at byte range "
            "Some(14..15)");
}

TEST_F(FeedbackCommands, SyncWarnsWhenTheOutboxCannotBeRead) {
  auto e = vb::feedback_test::enrollment(home.origin(), "device-1");
  ASSERT_TRUE(e.save(root));
  const auto box = fb::Outbox::of(e, root);
  std::filesystem::create_directories(box.path().parent_path());
  vb::fsutil_test::spit(box.path(), "{\"scope\": ");
  auto o = run({"sync"});
  EXPECT_TRUE(o.said("Installation feedback is not being delivered: the outbox cannot be read; run `feedback-status`"))
      << testing::PrintToString(o.diags);

  // A readable outbox whose gateway is away is only retried, without the warning.
  std::filesystem::remove(box.path());
  auto quiet = run({"sync"});
  EXPECT_FALSE(
      quiet.said("Installation feedback is not being delivered: the outbox cannot be read; run `feedback-status`"));
}

// After the user moves to another gateway the device is enrolled with the old
// one: enrolment is what is missing, and the outbox reads fine.
TEST_F(FeedbackCommands, SyncDoesNotBlameTheOutboxForAnEnrolmentWithAnotherGateway) {
  auto e = vb::feedback_test::enrollment("https://old-gateway.example", "device-1");
  ASSERT_TRUE(e.save(root));
  auto o = run({"sync"});
  EXPECT_FALSE(o.said("Installation feedback is not being delivered: the outbox cannot be read; run `feedback-status`"))
      << testing::PrintToString(o.diags);
}

TEST_F(FeedbackCommands, SyncDoesNotBlameTheOutboxForAnAnswerThatIsNoReceipt) {
  auto e = vb::feedback_test::enrollment(home.origin(), "device-1");
  ASSERT_TRUE(e.save(root));
  const auto box = fb::Outbox::of(e, root);
  ASSERT_TRUE(box.enqueue(vb::feedback_test::receipt(e, vb::feedback_test::publication("p1"),
                                                     veltranquist_models::feedback::EvaluatorClient::Codex,
                                                     fb::outbox::system_now())));
  home.gw().once("POST", "/api/v1/consumer/receipts",
                 vq_test_gateway::Reply::text(200, "not a receipt", "application/json"));
  auto o = run({"sync"});
  EXPECT_FALSE(o.said("Installation feedback is not being delivered: the outbox cannot be read; run `feedback-status`"))
      << testing::PrintToString(o.diags);

  // The answer counts as one failed attempt; the receipt waits for its next try.
  auto entries = box.entries();
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().second.attempts, 1u);
  EXPECT_TRUE(std::holds_alternative<fb::outbox::Unacknowledged>(entries->front().second.delivery));
}
