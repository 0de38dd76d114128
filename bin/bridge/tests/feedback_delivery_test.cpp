// Receipt delivery, session bindings and the recovery of reserved
// installations against the test gateway's feedback endpoints.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include <boost/json.hpp>

#include <vq_test_gateway/bridge_feedback.hpp>

#include <veltranquist_bridge/feedback/readback.hpp>
#include <veltranquist_bridge/feedback/sync.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_json/codec.hpp>

#include <veltranquist_bridge_testing/matchers.hpp>
#include "feedback_test_support.hpp"
#include "home_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace fb = veltranquist_bridge::feedback;
namespace fbo = veltranquist_bridge::feedback::outbox;
namespace rc = veltranquist_models::feedback::receipts;
namespace tg = vq_test_gateway;
using fb::Enrollment;
using fb::FeedbackError;
using fb::ReadbackFault;
using vb::testing::HoldsError;
using vb::testing::IsOk;
using veltranquist_models::feedback::ContentDigest;
using veltranquist_models::feedback::EvaluatorClient;

namespace {

using vb::feedback_test::kDigest;
using vb::feedback_test::publication;

// Exercises the outbox together with the calls that empty and fill it: delivery of receipts and
// session bindings, read-back of an installed skill, and recovery of reservations. Tests queue
// work through `outbox()`, script the gateway's answers, run `deliver()` or `recover_pending`,
// then read the stored state again. That state lives under `root` and is shared by the handles
// opened on it, which is how a gateway handler can change it in the middle of a pass. An enrolment
// is saved there before a test body runs, and the outbox is opened for it.
struct Delivery : ::testing::Test {
  vb::home_test::TempHome home;
  std::filesystem::path root = home.dir.path() / "feedback";
  // Counts what the default handlers answer. A reply scripted with `once` is not counted, so a
  // scripted 500 followed by a success gives 1 and not 2.
  std::shared_ptr<tg::bridge::FeedbackCounts> counts = tg::bridge::serve_feedback(home.gw());
  // `make()` reads `home` and `root`, so this member has to stay below both.
  Enrollment enrollment = make();

  Enrollment make() {
    auto e = vb::feedback_test::enrollment(home.origin(), "device-1", "vqdevcred_secret");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns one.
    EXPECT_THAT(e.save(root), IsOk());
    return e;
  }
  // Opens a new handle on each call, so a test sees what deliveries or handlers wrote through
  // other handles.
  fbo::Outbox outbox() const { return fbo::Outbox::of(enrollment, root); }
  rc::ConsumerReceiptRequest receipt(const fbo::ManagedPublicationRef& p,
                                     EvaluatorClient host = EvaluatorClient::Codex) {
    // Stamped with the current time, so two calls can differ in `observed_at`. A test that needs
    // the same reading twice has to copy the request.
    return vb::feedback_test::receipt(enrollment, p, host, fbo::system_now());
  }
  fb::FeedbackResult<> deliver() {
    return home.run(fb::sync::deliver(vb::runtime::executor(*home.rt), outbox(), enrollment));
  }
  // Returns a copy, because the state it comes from is a temporary. An unknown key makes `at`
  // throw, which fails the test.
  fbo::Entry entry(const std::string& key) { return outbox().read()->entries.at(key); }
  // Makes every entry due again.
  void rewind() {
    // The exclusive lock covers the whole read, change and write. Only `next_attempt` changes, so
    // the delivery outcome still decides whether an entry is sent.
    ASSERT_THAT(outbox().transact(vb::fsutil::LockMode::Exclusive,
                                  [](fbo::State& s) -> fb::FeedbackResult<> {
                                    for (auto& [_, e] : s.entries) e.next_attempt = fbo::UtcDateTime{};
                                    return {};
                                  }),
                IsOk());
  }
};

}  // namespace

TEST_F(Delivery, OutcomesDecideWhatIsSentAgain) {
  // Answers 422 and 409 are final, while 401 and 500 leave the receipt to be tried again.
  // `delivery_index` is the position in the delivery variant, so reordering its alternatives
  // breaks this table.
  struct Case {
    std::string publication;
    unsigned status;
    std::size_t delivery_index;  // Unacknowledged, Acknowledged, Conflict, CredentialRejected, Rejected
    bool sent_again;
  } cases[] = {{"p422", 422, 4, false}, {"p401", 401, 3, true}, {"p500", 500, 0, true}, {"p409", 409, 2, false}};
  std::map<std::string, std::string> keys;
  for (const auto& c : cases) {
    // Remembers the key under the publication id, since the status is looked up by publication but
    // the entry by key.
    keys[c.publication] = *outbox().enqueue(receipt(publication(c.publication)));
  }
  // Answered in key order; each key's status is scripted by its publication.
  home.gw().handle("POST", "/api/v1/consumer/receipts", [&](const tg::CapturedRequest& r) {
    // Takes the place of the default handler, so this test looks at the request log and not at
    // `counts`.
    auto body = boost::json::parse(r.body);
    std::string pub(body.at("publication_id").as_string());
    for (const auto& c : cases)
      if (c.publication == pub) return tg::Reply::text(c.status, "{\"message\":\"no\"}", "application/json");
    return tg::Reply::text(500, "");
  });
  auto first = deliver();
  // One error stands for the whole pass, yet the entries below hold their own outcomes: the
  // non-zero states for 422, 401 and 409 show that a refusal does not stop the receipts after it.
  ASSERT_THAT(first, HoldsError<FeedbackError::Rejected>());
  for (const auto& c : cases) EXPECT_EQ(entry(keys[c.publication]).delivery.index(), c.delivery_index) << c.status;

  home.gw().reset_counters();
  // Without this the failed entries would still be backing off, and "not sent again" would prove
  // nothing about their outcome.
  rewind();
  (void)deliver();
  // A set, because only whether a publication was sent matters here, not the order.
  std::set<std::string> again;
  for (const auto& r : home.gw().requests())
    again.insert(std::string(boost::json::parse(r.body).at("publication_id").as_string()));
  for (const auto& c : cases) EXPECT_EQ(again.contains(c.publication), c.sent_again) << c.status;

  // Not due yet: nothing goes out.
  home.gw().reset_counters();
  (void)deliver();
  // The second pass failed again for p401 and p500 and set a new back-off. No rewind came in
  // between, so both are held.
  EXPECT_TRUE(home.gw().requests().empty());
}

TEST_F(Delivery, AClockSetBackDoesNotHoldReceiptsBack) {
  auto key = *outbox().enqueue(receipt(publication("p")));
  home.gw().once("POST", "/api/v1/consumer/receipts", tg::Reply::text(500, ""));
  (void)deliver();
  ASSERT_EQ(entry(key).attempts, 1u);
  // Kept to show further down that the far-off retry time was replaced.
  const auto next = entry(key).next_attempt;

  // The clock goes back a day: the retry set two seconds ahead now lies a day
  // ahead, longer than any back-off the outbox sets.
  auto day_back = [] {
    auto t = fbo::system_now();
    // With the failure at T the retry is due at about T + 2 s, while this clock reads T - 86,400
    // s. The gap of roughly 86,402 s would block the receipt for a day if it were taken at face
    // value.
    t.instant.seconds -= std::chrono::hours(24);
    return t;
  };
  // Same enrolment and folder, so it sees the same entries; only the clock differs.
  auto back = fbo::Outbox::of(enrollment, root, day_back);
  home.gw().reset_counters();
  ASSERT_THAT(home.run(fb::sync::deliver(vb::runtime::executor(*home.rt), back, enrollment)), IsOk());
  EXPECT_EQ(counts->receipts.load(), 1);
  EXPECT_TRUE(std::holds_alternative<fbo::Acknowledged>(entry(key).delivery));
  EXPECT_LT(entry(key).next_attempt, next);

  // Within the ceiling the back-off is kept.
  auto key2 = *outbox().enqueue(receipt(publication("q")));
  // This entry fails under the normal clock, so its retry lies about two seconds ahead.
  home.gw().once("POST", "/api/v1/consumer/receipts", tg::Reply::text(500, ""));
  (void)deliver();
  ASSERT_EQ(entry(key2).attempts, 1u);
  home.gw().reset_counters();
  // Succeeds with nothing to do: the first receipt is acknowledged and the second is still backing
  // off.
  ASSERT_THAT(deliver(), IsOk());
  // The 1 is the first receipt's. Both the count and the single attempt stay put because the
  // second was not sent.
  EXPECT_EQ(counts->receipts.load(), 1);
  EXPECT_EQ(entry(key2).attempts, 1u);
}

TEST_F(Delivery, AcknowledgedReceiptsCarryTheirSessionBindings) {
  auto key = *outbox().enqueue(receipt(publication("pub-1"), EvaluatorClient::Hermes));
  // Queued before the receipt has been acknowledged, so the binding has to wait on the entry until
  // there is a receipt id to send.
  ASSERT_THAT(outbox().queue_session(EvaluatorClient::Hermes, "session-a"), IsOk());
  ASSERT_THAT(deliver(), IsOk());
  EXPECT_EQ(counts->receipts.load(), 1);
  EXPECT_EQ(counts->bindings.load(), 1);
  // The binding is the last request because its body needs the receipt id from the receipt's
  // answer. One `deliver()` call does both steps.
  const auto bindings = home.gw().requests().back();
  EXPECT_EQ(bindings.target, "/api/v1/consumer/session-bindings");
  EXPECT_EQ(bindings.body, R"({"receipt_id":"receipt-pub-1","host":"hermes","session_id":"session-a"})");
  EXPECT_EQ(bindings.header("authorization"), "Bearer vqdevcred_secret");
  bool receipt_seen = false;
  for (const auto& r : home.gw().requests()) {
    if (r.target != "/api/v1/consumer/receipts") continue;
    receipt_seen = true;
    EXPECT_EQ(r.header("authorization"), "Bearer vqdevcred_secret")
        << "a receipt went out without the device credential";
  }
  // Without this check the loop would pass even if no receipt had gone out at all.
  EXPECT_TRUE(receipt_seen);
  auto s = *outbox().read();
  EXPECT_TRUE(s.entries.at(key).session_bindings.empty()) << "a complete session's bindings are dropped";
  // The session is remembered after its binding is dropped from the entry, and the next pass sends
  // neither again.
  EXPECT_EQ(s.completed_sessions.size(), 1u);

  ASSERT_THAT(deliver(), IsOk());
  EXPECT_EQ(counts->receipts.load(), 1) << "an acknowledged receipt was sent again";
  EXPECT_EQ(counts->bindings.load(), 1);
}

TEST_F(Delivery, AReadingThatReplacedTheOneInFlightIsSentAfresh) {
  // The installation is read again while its earlier reading is on the wire:
  // the answer to the earlier one must not count for the new one.
  const auto p = publication("pub-1");
  const auto first = receipt(p, EvaluatorClient::Hermes);
  auto newer = first;
  // Publication and host stay the same, so the newer reading lands on the same outbox key and
  // replaces the request stored there.
  newer.observed_at.instant.seconds += std::chrono::seconds(30);
  const auto key = *outbox().enqueue(first);
  ASSERT_THAT(outbox().queue_session(EvaluatorClient::Hermes, "session-a"), IsOk());
  rc::ConsumerReceiptResponse ack{veltranquist_identifiers::InstallationReceiptId("receipt-pub-1"),
                                  rc::ReceiptAcknowledgement::Accepted, fbo::system_now(), true};
  // Armed for one receipt request. `exchange(false)` disarms it, so the second delivery does not
  // queue the reading again.
  auto read_again = std::make_shared<std::atomic<bool>>(true);
  home.gw().on_request([this, read_again, newer](const tg::CapturedRequest& r) {
    if (r.target == "/api/v1/consumer/receipts" && read_again->exchange(false)) {
      EXPECT_THAT(outbox().enqueue(newer), IsOk());
    }
  });
  // Acknowledges the earlier request after the entry has already changed. Being a `once` reply, it
  // leaves the default handler to answer the second pass.
  home.gw().once("POST", "/api/v1/consumer/receipts",
                 tg::Reply::text(200, veltranquist_json::to_string(ack), "application/json"));
  // A late answer for a replaced reading is no error; it is just not applied to the entry.
  ASSERT_THAT(deliver(), IsOk());
  auto e = entry(key);
  EXPECT_TRUE(std::holds_alternative<fbo::Unacknowledged>(e.delivery));
  // The stored request is the newer one and still unacknowledged, so it remains to be sent.
  EXPECT_EQ(e.request, newer);
  EXPECT_EQ(counts->bindings.load(), 0) << "a session was bound on the earlier reading's answer";

  home.gw().reset_counters();
  ASSERT_THAT(deliver(), IsOk());
  ASSERT_FALSE(home.gw().requests().empty());
  // The first request of this pass is the receipt with the new `observed_at`; the binding can
  // follow only after its acknowledgement.
  EXPECT_EQ(home.gw().requests().front().body, veltranquist_json::to_string(newer));
  EXPECT_NE(entry(key).acknowledged(), nullptr);
  EXPECT_EQ(counts->bindings.load(), 1);
}

TEST_F(Delivery, UnverifiedReceiptsKeepTheirBindings) {
  tg::bridge::FeedbackSpec spec;
  spec.fully_verified = false;
  // Serving again returns a new counter, so `counts` is replaced as well; the old one would no
  // longer reflect these handlers.
  counts = tg::bridge::serve_feedback(home.gw(), spec);
  auto key = *outbox().enqueue(receipt(publication("pub-1"), EvaluatorClient::Hermes));
  ASSERT_THAT(outbox().queue_session(EvaluatorClient::Hermes, "session-a"), IsOk());
  ASSERT_THAT(deliver(), IsOk());
  // The second pass shows that the binding is still held back and not merely late.
  ASSERT_THAT(deliver(), IsOk());
  EXPECT_EQ(counts->bindings.load(), 0);
  // The session is still listed with `false`, meaning not bound yet, so it is not lost.
  EXPECT_EQ(entry(key).session_bindings.at("session-a"), false);
}

TEST_F(Delivery, OneCallSendsAtMost64) {
  // Distinct publication ids give 70 separate entries. The first call sends 64 and the second the
  // other 6, so the running total ends at 70.
  for (int i = 0; i < 70; ++i) ASSERT_THAT(outbox().enqueue(receipt(publication("p" + std::to_string(i)))), IsOk());
  ASSERT_THAT(deliver(), IsOk());
  EXPECT_EQ(counts->receipts.load(), 64);
  ASSERT_THAT(deliver(), IsOk());
  EXPECT_EQ(counts->receipts.load(), 70);
}

TEST_F(Delivery, OversizedAnswerIsRecordedAsNoStatus) {
  // The answer is 1,048,576 + 1 bytes, one more than 1 MiB. Although its status is 200, it is
  // treated as a transport failure: the receipt stays unacknowledged and the attempt is counted,
  // so it can be retried.
  auto key = *outbox().enqueue(receipt(publication("big")));
  home.gw().once("POST", "/api/v1/consumer/receipts",
                 tg::Reply::text(200, std::string(1'048'577, ' '), "application/json"));
  auto r = deliver();
  ASSERT_THAT(r, HoldsError<FeedbackError::TransportUnavailable>());
  auto e = entry(key);
  EXPECT_TRUE(std::holds_alternative<fbo::Unacknowledged>(e.delivery));
  EXPECT_EQ(e.attempts, 1u);
}

TEST_F(Delivery, PendingDeliveryNeedsThisGatewaysEnrolment) {
  // `deliver_pending_in` gets only a folder and a gateway address and finds the enrolment by
  // itself. The address must match the enrolled one, and a folder without an enrolment is its own
  // error.
  auto ex = vb::runtime::executor(*home.rt);
  EXPECT_THAT(home.run(fb::sync::deliver_pending_in(ex, root, "https://other.example")),
              HoldsError<FeedbackError::ForeignScope>());
  EXPECT_THAT(home.run(fb::sync::deliver_pending_in(ex, home.dir.path() / "nowhere", home.origin())),
              HoldsError<FeedbackError::EnrollmentRequired>());
  // The same folder with the right address delivers, so the refusals above come from their
  // arguments.
  ASSERT_THAT(outbox().enqueue(receipt(publication("p"))), IsOk());
  EXPECT_THAT(home.run(fb::sync::deliver_pending_in(ex, root, home.origin())), IsOk());
  EXPECT_EQ(counts->receipts.load(), 1);
}

namespace {

// A skill folder with its SKILL.md and a plan whose runtime files are that
// file and the source copy of the one canonical file.
struct Installed {
  std::filesystem::path folder;
  rc::ConsumerInstallationPlan plan;
};

// Copies the characters only, with no terminating zero, so sizes equal the text's length.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Installed installed_skill(const std::filesystem::path& folder, const fbo::ManagedPublicationRef& p,
                          EvaluatorClient host = EvaluatorClient::Hermes) {
  std::filesystem::create_directories(folder);
  // Only SKILL.md is put on disk. The plan's other two files are left for `materialize` to write.
  EXPECT_THAT(vb::fsutil::atomic_write_0644(folder / "SKILL.md", "# skill\n"), IsOk());
  rc::ConsumerInstallationPlan plan;
  plan.publication_id = p.publication_id;
  plan.resource_id = p.resource_id;
  plan.revision_id = p.revision_id;
  plan.generation = p.generation;
  plan.bundle_digest = *ContentDigest::try_from(kDigest);
  plan.host = host;
  const std::string content = "# skill\n";
  // The flag marks an executable file. The contents add up to 8 + 8 + 10 = 26 bytes, a figure
  // PlanChecks builds on, as it does on SKILL.md being first and bin/run.sh third.
  plan.runtime_files = {{"SKILL.md", bytes_of(content), false},
                        {".veltranquist-source/rev-1/SKILL.md", bytes_of(content), false},
                        {"bin/run.sh", bytes_of("#!/bin/sh\n"), true}};
  rc::FileReadback canonical;
  canonical.revision_id = p.revision_id;
  // Relative to the revision's source folder, so this entry is matched with
  // .veltranquist-source/rev-1/SKILL.md and not with the SKILL.md at the top.
  canonical.path = "SKILL.md";
  canonical.digest = fb::readback::digest_of(content);
  canonical.bytes = content.size();
  plan.canonical_files = {canonical};
  return {folder, plan};
}

}  // namespace

TEST_F(Delivery, ReadBackWritesVerifiesAndRefusesLinks) {
  auto skill = installed_skill(home.dir.path() / "skill", publication("pub-1"));
  // Has to come before `verify`, which reads back files that exist only once this has written
  // them.
  ASSERT_THAT(fb::readback::materialize(skill.folder, skill.plan), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat((skill.folder / "bin/run.sh").c_str(), &st), 0);
  // The mask keeps the permission bits and the set-id and sticky bits, so any stray one of those
  // would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto receipt = fb::readback::verify(skill.folder, skill.plan, enrollment.installation_id);
  ASSERT_THAT(receipt, IsOk());
  EXPECT_EQ(receipt->runtime_files.size(), 3u);
  EXPECT_EQ(receipt->files.at(0).content_check, rc::ReadbackStatus::Verified);
  EXPECT_THAT(receipt->validate(), IsOk());

  // A file the new plan dropped goes; one already gone is no error.
  auto smaller = skill.plan;
  // The last runtime file is bin/run.sh.
  smaller.runtime_files.pop_back();
  ASSERT_THAT(fb::readback::materialize(skill.folder, smaller), IsOk());
  EXPECT_FALSE(std::filesystem::exists(skill.folder / "bin/run.sh"));
  ASSERT_THAT(fb::readback::materialize(skill.folder, skill.plan), IsOk());
  // Written once more and then deleted by hand, so the smaller plan now has to drop a file that is
  // not there.
  std::filesystem::remove(skill.folder / "bin/run.sh");
  ASSERT_THAT(fb::readback::materialize(skill.folder, smaller), IsOk());

  // Changes after the write are caught.
  ASSERT_THAT(fb::readback::materialize(skill.folder, skill.plan), IsOk());
  ::chmod((skill.folder / ".veltranquist-source/rev-1/SKILL.md").c_str(), 0755);
  // Only the mode was changed; the bytes still match. The plan does not mark this file as
  // executable, so 0755 is refused.
  auto mode = fb::readback::verify(skill.folder, skill.plan, enrollment.installation_id);
  ASSERT_THAT(mode, HoldsError<FeedbackError::Readback>());
  EXPECT_EQ(mode.error().message(),
            "installation readback failed: .veltranquist-source/rev-1/SKILL.md has the wrong file mode");
  // Same length as before, 8 bytes, so a size check alone would miss it. The source copy still has
  // its wrong mode, but the error named is the one for SKILL.md.
  ASSERT_THAT(vb::fsutil::atomic_write_0644(skill.folder / "SKILL.md", "# skilL\n"), IsOk());
  auto content = fb::readback::verify(skill.folder, skill.plan, enrollment.installation_id);
  ASSERT_THAT(content, HoldsError<FeedbackError::Readback>());
  EXPECT_EQ(content.error().message(), "installation readback failed: SKILL.md differs from the plan");

  // Nothing is written through a linked folder.
  auto elsewhere = home.dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The folder becomes a link to a real, writable one. Following it would put run.sh in
  // `elsewhere`, which the last check rules out.
  std::filesystem::remove_all(skill.folder / "bin");
  std::filesystem::create_directory_symlink(elsewhere, skill.folder / "bin");
  auto linked = fb::readback::materialize(skill.folder, skill.plan);
  ASSERT_THAT(linked, HoldsError<FeedbackError::Readback>());
  EXPECT_NE(linked.error().message().find("is a link or reparse point"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "run.sh"));

  // A folder without its skill is never written into.
  auto empty = home.dir.path() / "empty";
  std::filesystem::create_directories(empty);
  EXPECT_THAT(fb::readback::materialize(empty, skill.plan), HoldsError<FeedbackError::Readback>());
  // The refusal comes before anything is written, the runtime record included.
  EXPECT_FALSE(std::filesystem::exists(empty / ".veltranquist-runtime.json"));
}

TEST_F(Delivery, PlanChecks) {
  auto skill = installed_skill(home.dir.path() / "skill", publication("pub-1"));
  struct Case {
    const char* name;
    // Each change is made to a fresh copy of the good plan, so a case has exactly one fault.
    void (*change)(rc::ConsumerInstallationPlan&);
  } cases[] = {
      {"no SKILL.md", [](rc::ConsumerInstallationPlan& p) { p.runtime_files.erase(p.runtime_files.begin()); }},
      {"repeated path", [](rc::ConsumerInstallationPlan& p) { p.runtime_files.push_back(p.runtime_files[2]); }},
      {"8193 files",
       [](rc::ConsumerInstallationPlan& p) {
         // 3 files plus 8,190 make 8,193. They are empty, so the total stays at 26 bytes and the
         // size limit plays no part.
         for (int i = 0; i < 8190; ++i) p.runtime_files.push_back({"f" + std::to_string(i), {}, false});
       }},
      {"4097 canonical files",
       [](rc::ConsumerInstallationPlan& p) { p.canonical_files.resize(4097, p.canonical_files[0]); }},
      {"24 MiB and a byte",
       [](rc::ConsumerInstallationPlan& p) {
         // 24 MiB is 25,165,824 bytes. The plan already holds 26, so a file of 25,165,824 - 26 + 1
         // bytes brings the total to one byte over.
         p.runtime_files.push_back({"big", std::vector<std::uint8_t>(25'165'824 - 26 + 1, 'x'), false});
       }},
  };
  for (const auto& c : cases) {
    auto plan = skill.plan;
    c.change(plan);
    auto r = fb::readback::validate_plan(plan);
    ASSERT_THAT(r, HoldsError<FeedbackError::Readback>()) << c.name;
    // The message is the same for all five cases, so `c.name` is what tells a failing one apart.
    EXPECT_EQ(r.error().message(), "installation readback failed: installation plan is malformed") << c.name;
  }
  auto missing = skill.plan;
  // The plan is well formed and can be written, but no runtime file backs this canonical path.
  // Only `verify` notices, and it names the full path under the source folder.
  missing.canonical_files[0].path = "other.md";
  ASSERT_THAT(fb::readback::materialize(skill.folder, missing), IsOk());
  auto r = fb::readback::verify(skill.folder, missing, enrollment.installation_id);
  ASSERT_THAT(r, HoldsError<FeedbackError::Readback>());
  EXPECT_EQ(r.error().message(),
            "installation readback failed: canonical file .veltranquist-source/rev-1/other.md was not read back");
}

TEST_F(Delivery, RecoveryQueuesReceiptsAndStopsAtAMismatchedPlan) {
  auto good = publication("good", "res-good");
  auto bad = publication("bad", "res-bad");
  auto skill = installed_skill(home.dir.path() / "good", good);
  auto other = installed_skill(home.dir.path() / "bad", bad);
  tg::bridge::serve_plan(home.gw(), "res-good", "good", veltranquist_json::to_string(skill.plan));
  auto wrong = other.plan;
  // Everything else matches the publication, so the generation alone makes this plan unacceptable.
  wrong.generation = 2;
  tg::bridge::serve_plan(home.gw(), "res-bad", "bad", veltranquist_json::to_string(wrong));
  ASSERT_THAT(
      outbox().reserve_installation(fbo::PendingInstallation::create(good, EvaluatorClient::Hermes, {skill.folder})),
      IsOk());
  ASSERT_THAT(
      outbox().reserve_installation(fbo::PendingInstallation::create(bad, EvaluatorClient::Hermes, {other.folder})),
      IsOk());

  veltranquist_models::bridge::manifest::SignedManifest manifest;
  manifest.enabled_hosts = {veltranquist_models::bridge::host::HostKind::Hermes};
  // Both publications are in the manifest, so the second one fails over its plan and not for being
  // unlisted.
  for (const auto& p : {good, bad}) {
    veltranquist_models::bridge::manifest::entries::SkillEntry s;
    s.publication = p;
    manifest.skills.push_back(s);
  }
  auto pass = home.run(fb::sync::recover_pending(vb::runtime::executor(*home.rt), outbox(), enrollment, manifest,
                                                 EvaluatorClient::Hermes));
  ASSERT_THAT(pass, HoldsError<FeedbackError::Readback>());
  EXPECT_EQ(pass.error().message(),
            "installation readback failed: installation plan does not match the manifest publication");
  auto s = *outbox().read();
  // The good installation's receipt is queued even though the pass as a whole returned an error.
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries.begin()->second.request.publication_id.as_str(), "good");
  EXPECT_EQ(s.pending_installations.size(), 1u) << "the mismatched reservation waits for a later pass";
  EXPECT_EQ(s.pending_installations.begin()->second.attempts, 1u);
  // The plan is compared with the manifest before the folder is touched, so the bad skill's folder
  // stays as it was.
  EXPECT_FALSE(std::filesystem::exists(other.folder / ".veltranquist-runtime.json"));
  const auto plan_request = std::find_if(home.gw().requests().begin(), home.gw().requests().end(),
                                         [](const auto& r) { return r.target.find("/bundle") != std::string::npos; });
  (void)plan_request;
  bool asked_with_host = false;
  // The host goes into the query string, because a plan is made for one host.
  for (const auto& r : home.gw().requests())
    if (r.target == "/api/v1/consumer/resources/res-good/publications/good/bundle?host=hermes") asked_with_host = true;
  EXPECT_TRUE(asked_with_host);

  // A reservation no longer in the manifest is not tried.
  manifest.skills.pop_back();
  home.gw().reset_counters();
  auto later = home.run(fb::sync::recover_pending(vb::runtime::executor(*home.rt), outbox(), enrollment, manifest,
                                                  EvaluatorClient::Hermes));
  ASSERT_THAT(later, IsOk());
  EXPECT_EQ(later->completed, 0u);
  EXPECT_TRUE(home.gw().requests().empty());
}

TEST_F(Delivery, RecoveryAcceptsTheReadingAcknowledgedMeanwhile) {
  // Another process (the proxy's heartbeat, a second sync) delivers the
  // earlier reading of this installation while this pass reads it back: the
  // gateway holds the evidence, so the pass is done, not failed.
  auto p = publication("pub-1", "res-1");
  auto skill = installed_skill(home.dir.path() / "skill", p);
  // Puts the earlier reading in the outbox before the pass starts; the handler below acknowledges
  // this very entry.
  const auto key = *outbox().enqueue(receipt(p, EvaluatorClient::Hermes));
  rc::ConsumerReceiptResponse ack{veltranquist_identifiers::InstallationReceiptId("receipt-pub-1"),
                                  rc::ReceiptAcknowledgement::Accepted, fbo::system_now(), true};
  const std::string plan = veltranquist_json::to_string(skill.plan);
  // The plan request is the moment to interfere: the pass has begun but has not queued its own
  // reading yet. Acknowledging here makes it find an already acknowledged entry under its key.
  home.gw().handle("GET", "/api/v1/consumer/resources/res-1/publications/pub-1/bundle",
                   [this, key, ack, plan](const tg::CapturedRequest&) {
                     EXPECT_THAT(outbox().delivery(key, ack), IsOk());
                     return tg::Reply::text(200, plan, "application/json");
                   });
  ASSERT_THAT(
      outbox().reserve_installation(fbo::PendingInstallation::create(p, EvaluatorClient::Hermes, {skill.folder})),
      IsOk());
  veltranquist_models::bridge::manifest::SignedManifest manifest;
  manifest.enabled_hosts = {veltranquist_models::bridge::host::HostKind::Hermes};
  veltranquist_models::bridge::manifest::entries::SkillEntry s;
  s.publication = p;
  manifest.skills.push_back(s);

  auto pass = home.run(fb::sync::recover_pending(vb::runtime::executor(*home.rt), outbox(), enrollment, manifest,
                                                 EvaluatorClient::Hermes));
  ASSERT_THAT(pass, IsOk());
  // Counted as completed and not pending, although this pass's own reading was not needed.
  EXPECT_EQ(pass->completed, 1u);
  EXPECT_EQ(pass->pending, 0u);
  auto state = *outbox().read();
  EXPECT_TRUE(state.pending_installations.empty());
  // Still one entry, holding the receipt id from the acknowledgement made meanwhile, so that
  // evidence was not overwritten.
  ASSERT_EQ(state.entries.size(), 1u);
  ASSERT_NE(state.entries.at(key).acknowledged(), nullptr);
  EXPECT_EQ(state.entries.at(key).acknowledged()->receipt_id.as_str(), "receipt-pub-1");
}
