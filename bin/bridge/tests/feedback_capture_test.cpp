// A host's installation evidence after a sync run: reservation, read-back
// against the gateway's plan, the queued receipt and its delivery.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include <vq_test_gateway/bridge_feedback.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/feedback/outbox.hpp>
#include <veltranquist_bridge/feedback/readback.hpp>
#include <veltranquist_bridge/feedback_capture.hpp>
#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/apply/evidence.hpp>
#include <veltranquist_json/codec.hpp>

#include "feedback_test_support.hpp"
#include "home_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace fb = veltranquist_bridge::feedback;
namespace rc = veltranquist_models::feedback::receipts;
using veltranquist_models::HostKind;
using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest::entries::SkillEntry;

namespace {

// Runs host capture in a temporary home with a test gateway behind it, and checks what reaches the
// gateway and what stays in the outbox under `root`. A test adds skills to `manifest`, saves an
// enrolment under `root`, writes the skill folder and serves a matching plan; `capture()` hands
// this over in an ApplyContext and blocks until the coroutine ends. A capture succeeds once
// enrolment, folder and plan are all in place, so the first test adds them in steps. The last test
// swaps in a scripted capture function to check concurrency and report order.
struct Capture : ::testing::Test {
  vb::home_test::TempHome home;
  // Built from `home`, so it has to be declared after it. `install_skill` writes below the same
  // hermes folder; if the two paths drift apart, captures look in the wrong place.
  vb::fsutil_test::ScopedEnv hermes{"HERMES_HOME", (home.dir.path() / "hermes").string()};
  std::shared_ptr<vb::BridgeContext> ctx;
  std::filesystem::path root = vb::config::paths::dirs::bridge_metadata_dir().value() / "feedback";
  std::shared_ptr<vq_test_gateway::bridge::FeedbackCounts> counts = vq_test_gateway::bridge::serve_feedback(home.gw());
  SignedManifest manifest;
  std::map<std::string, std::vector<std::string>> servers;
  vb::proxy::LoopbackEndpoint loopback{48217, vb::ids::LoopbackSecret(std::string(64, 'f'))};

  void SetUp() override {
    // Written before the context starts, so the gateway's address is already in the config by
    // then.
    home.write_config("gateway_url = \"" + home.origin() + "\"\n");
    ctx = *vb::BridgeContext::start(vb::ProxyMode::Attach);
    manifest.user_id = *veltranquist_identifiers::UserId::try_new("user-1");
    manifest.enabled_hosts = {HostKind::Hermes};
  }
  // Drops the fixture's hold on the context before any member, the temporary home included, is
  // destroyed.
  void TearDown() override { ctx.reset(); }

  void add_skill(std::string id, const fb::outbox::ManagedPublicationRef& p) {
    SkillEntry s;
    s.id = *veltranquist_identifiers::SkillId::try_new(id);
    s.publication = p;
    s.hosts = {"hermes"};
    manifest.skills.push_back(std::move(s));
  }
  // The skill's folder in Hermes's home, holding `content` as its SKILL.md.
  std::filesystem::path install_skill(const std::string& id, const std::string& content) {
    // The folder name is the skill's id, so `id` has to equal the one passed to `add_skill`.
    const auto folder = home.dir.path() / "hermes" / "skills" / id;
    std::filesystem::create_directories(folder);
    vb::fsutil_test::spit(folder / "SKILL.md", content);
    return folder;
  }
  // The gateway's plan for the publication on Hermes: the one SKILL.md, `content`.
  rc::ConsumerInstallationPlan serve_plan(const fb::outbox::ManagedPublicationRef& p, const std::string& resource,
                                          const std::string& publication, const std::string& content) {
    // Identity fields are copied from the publication, because a plan that disagrees with the
    // manifest's publication is refused.
    rc::ConsumerInstallationPlan plan;
    plan.publication_id = p.publication_id;
    plan.resource_id = p.resource_id;
    plan.revision_id = p.revision_id;
    plan.generation = p.generation;
    plan.bundle_digest = *veltranquist_models::feedback::ContentDigest::try_from(p.bundle_digest.as_str());
    plan.host = veltranquist_models::feedback::EvaluatorClient::Hermes;
    // The source copy sits under the revision's own folder. That name is fixed here as rev-1, so
    // `p` must carry this revision or the canonical file below has no runtime file to match.
    plan.runtime_files = {{"SKILL.md", {content.begin(), content.end()}, false},
                          {".veltranquist-source/rev-1/SKILL.md", {content.begin(), content.end()}, false}};
    // Digest and size come from the same `content` as the runtime files, so all three descriptions
    // of the file agree.
    plan.canonical_files = {{p.revision_id, "SKILL.md", fb::readback::digest_of(content), content.size(), false,
                             rc::ReadbackStatus::Verified, rc::ReadbackStatus::Verified}};
    vq_test_gateway::bridge::serve_plan(home.gw(), resource, publication, veltranquist_json::to_string(plan));
    return plan;
  }
  std::pair<HostKind, fb::FeedbackResult<vb::feedback_capture::CaptureOutcome>> capture() {
    // Lives in this frame, which is enough because `block_on` returns only after the capture has
    // finished.
    const vb::host_sync::ApplyContext apply{*ctx, manifest, home.dir.path(), servers, loopback, ctx->mcp_registry()};
    return vb::runtime::block_on(ctx->runtime(), vb::feedback_capture::capture_host(HostKind::Hermes, apply));
  }
};

}  // namespace

TEST_F(Capture, ReadsTheSkillBackAndDeliversItsReceipt) {
  auto p = vb::feedback_test::publication("pub-1", "res-1");
  add_skill("demo_skill", p);
  // Without an enrolment nothing is captured.
  auto unenrolled = capture();
  ASSERT_FALSE(unenrolled.second);
  // The skill folder is missing at this point too, yet the enrolment is what gets reported.
  EXPECT_EQ(unenrolled.second.error().message(), "device enrollment is required");

  auto e = vb::feedback_test::enrollment(home.origin(), "device-1");
  ASSERT_TRUE(e.save(root));
  // The skill is not installed yet.
  auto missing = capture();
  ASSERT_FALSE(missing.second);
  // No plan is served yet either; the message is about the local folder.
  EXPECT_EQ(missing.second.error().message(), "installation readback failed: installed skill has no SKILL.md");

  const auto folder = install_skill("demo_skill", "# demo\n");
  const auto plan = serve_plan(p, "res-1", "pub-1", "# demo\n");

  auto done = capture();
  ASSERT_TRUE(done.second) << done.second.error().message();
  EXPECT_EQ(done.second->completed, 1u);
  EXPECT_EQ(done.second->pending_note(), std::nullopt);
  // The two refused captures above sent no receipt, so the single one comes from this run.
  EXPECT_EQ(counts->receipts.load(), 1);
  auto state = *fb::Outbox::of(e, root).read();
  // A finished capture clears its reservation and leaves one entry, which holds the gateway's
  // acknowledgement.
  EXPECT_TRUE(state.pending_installations.empty());
  ASSERT_EQ(state.entries.size(), 1u);
  EXPECT_NE(state.entries.begin()->second.acknowledged(), nullptr);

  // Acknowledged: a later capture asks the gateway for nothing.
  home.gw().reset_counters();
  ASSERT_TRUE(capture().second);
  EXPECT_TRUE(home.gw().requests().empty());

  // A run that stopped after queueing its receipt left its reservation behind,
  // and the receipt went out before the next capture (the run's opening
  // delivery): the reservation is done, not read back into a conflicting receipt.
  auto box = fb::Outbox::of(e, root);
  ASSERT_TRUE(box.reserve_installation(fb::PendingInstallation::create(p, plan.host, {folder})));
  auto again = capture();
  ASSERT_TRUE(again.second) << again.second.error().message();
  EXPECT_EQ(again.second->pending_note(), std::nullopt);
  EXPECT_TRUE(box.read()->pending_installations.empty());
  // This count is kept apart from the gateway's request log, so the reset above did not touch it.
  // Still 1 means the leftover reservation was closed without a second receipt.
  EXPECT_EQ(counts->receipts.load(), 1);
}

// A skill that names no host is carried by every host, so each captures it.
TEST_F(Capture, ASkillNamingNoHostIsCapturedToo) {
  auto p = vb::feedback_test::publication("pub-1", "res-1");
  add_skill("demo_skill", p);
  // `add_skill` names hermes, so the list is emptied afterwards to get the case under test.
  manifest.skills.back().hosts.clear();
  ASSERT_TRUE(vb::feedback_test::enrollment(home.origin(), "device-1").save(root));
  install_skill("demo_skill", "# demo\n");
  serve_plan(p, "res-1", "pub-1", "# demo\n");
  auto done = capture();
  ASSERT_TRUE(done.second) << done.second.error().message();
  EXPECT_EQ(done.second->completed, 1u);
  EXPECT_EQ(counts->receipts.load(), 1);
}

TEST_F(Capture, RefusesAnUnsafeSkillIdAndAnotherConsumer) {
  ASSERT_TRUE(vb::feedback_test::enrollment(home.origin(), "device-1").save(root));
  // The id gets through `SkillId::try_new`, so it is the capture that has to refuse it before
  // using it as a folder name.
  add_skill(".hidden", vb::feedback_test::publication("pub-1"));
  auto unsafe = capture();
  ASSERT_FALSE(unsafe.second);
  EXPECT_EQ(unsafe.second.error().message(), "installation readback failed: skill id is not a safe path segment");

  // The unsafe skill is still in the manifest, but the user no longer fits the enrolment, and that
  // mismatch is the error reported.
  manifest.user_id = *veltranquist_identifiers::UserId::try_new("someone-else");
  auto foreign = capture();
  ASSERT_FALSE(foreign.second);
  EXPECT_EQ(foreign.second.error().message(), "feedback belongs to a different gateway or device");

  // The total in the note is completed plus pending: 1 + 15 = 16. With nothing pending, the last
  // flag alone selects the other message, as the second case shows.
  vb::feedback_capture::CaptureOutcome outcome{1, 15, false};
  EXPECT_EQ(outcome.pending_note(), "15 of 16 installation receipts still pending after 30s; retried on the next sync");
  outcome = {2, 0, true};
  EXPECT_EQ(outcome.pending_note(), "installation receipts are queued but not yet delivered; retried on the next sync");
}

// Each host's capture may wait out its own delivery budget while the run holds
// its locks, so all of them run at once; the report still follows the hosts'
// order.
TEST_F(Capture, EveryHostIsCapturedAtOnceAndReportedInOrder) {
  namespace ev = vb::sync::apply::evidence;
  using Captured = std::expected<ev::CaptureOutcome, ev::FeedbackError>;
  const std::vector<HostKind> kinds{HostKind::ClaudeCode, HostKind::Codex, HostKind::Hermes};
  // Shared with the lambda's closure. `capture_host` itself must also outlive the coroutines,
  // since they reach their captures through it; it does, being a local that is still alive when
  // `block_on` returns.
  auto started = std::make_shared<std::atomic<std::size_t>>(0);
  // Every capture waits until all have started: taken one after another, the
  // first would wait alone and give up.
  const ev::CaptureHost capture_host =
      [started, n = kinds.size()](HostKind kind, const vb::host_sync::ApplyContext&) -> vb::runtime::Task<Captured> {
    // Counted before the first suspension, so a capture registers as soon as it begins to run.
    ++*started;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Bounds the wait, so captures run one by one end in a failed expectation and not in a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (*started < n && std::chrono::steady_clock::now() < give_up) {
      // Waiting on a timer gives the executor back between checks, so the other captures can start
      // even if one thread runs them all.
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Would surface as an extra warning and failure, which breaks the counts checked below.
    if (*started < n) co_return std::unexpected(ev::FeedbackError{ev::FeedbackError::Kind::Other, "waited alone"});
    // The three hosts cover the three results: a note about pending work, an error, and nothing to
    // report.
    if (kind == HostKind::ClaudeCode) co_return ev::CaptureOutcome{"1 receipt queued"};
    if (kind == HostKind::Codex)
      co_return std::unexpected(ev::FeedbackError{ev::FeedbackError::Kind::Readback, "skill missing"});
    co_return ev::CaptureOutcome{};
  };
  const vb::host_sync::ApplyContext apply{*ctx, manifest, home.dir.path(), servers, loopback, ctx->mcp_registry()};
  const auto result = vb::runtime::block_on(ctx->runtime(), ev::capture(kinds, apply, capture_host));

  // Hermes returned an empty outcome and adds nothing. Codex counts twice, once as a warning and
  // once as a failure, while the pending note of ClaudeCode stays a warning only.
  ASSERT_EQ(result.warnings.size(), 2u);
  EXPECT_EQ(result.warnings[0].host_id, vb::host_sync::WarningScope(HostKind::ClaudeCode));
  EXPECT_EQ(result.warnings[0].message, "Installation evidence pending: 1 receipt queued");
  EXPECT_EQ(result.warnings[1].host_id, vb::host_sync::WarningScope(HostKind::Codex));
  EXPECT_EQ(result.warnings[1].message, "Installation evidence unacknowledged: skill missing");
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_EQ(result.failures[0].host_id, HostKind::Codex);
  // The same error text is worded differently in the two lists: "unacknowledged" in the warning,
  // "verify installed skill evidence" here.
  EXPECT_EQ(result.failures[0].error, "verify installed skill evidence: skill missing");
}
