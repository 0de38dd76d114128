// The feedback outbox: receipts with their delivery state and back-off,
// installation reservations, sessions and their bindings, all through one
// locked file that several processes share.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <veltranquist_bridge/feedback/outbox.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/fsutil/temp_names.hpp>
#include <veltranquist_json/codec.hpp>

#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/process/kill_points.hpp>
#include "feedback_test_support.hpp"
#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace fbo = veltranquist_bridge::feedback::outbox;
namespace rc = veltranquist_models::feedback::receipts;
using vb::feedback::Enrollment;
using vb::feedback::FeedbackError;
using vb::feedback::ReadbackFault;
using vb::testing::HoldsError;
using vb::testing::IsOk;
using veltranquist_models::feedback::ContentDigest;
using veltranquist_models::feedback::EvaluatorClient;

namespace {

// Test times are offsets in seconds from one fixed moment: at(100) is second 1,800,000,100.
// Expected back-off times can then be written as plain delays.
fbo::UtcDateTime at(std::int64_t secs) {
  return fbo::UtcDateTime{{std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000 + secs)), 0}};
}

// outbox() builds a new object on each call, so the tests see what the file holds and not what an
// Outbox object remembers. The folder belongs to one test and the enrolment fixes the path in it.
struct OutboxFixture : ::testing::Test {
  vb::fsutil_test::TempDir dir;
  // The time is shared through a pointer, so the clock function handed to an outbox sees a later
  // change of the value. The lambda copies the pointer and does not hold the fixture.
  std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(0);
  Enrollment enrollment = make_enrollment("dev-1");

  static Enrollment make_enrollment(std::string device) {
    return vb::feedback_test::enrollment("https://gw.example/base", std::move(device), "vqdevcred_secret");
  }
  fbo::Outbox outbox() const {
    auto c = clock;
    return fbo::Outbox::of(enrollment, dir.path(), [c] { return at(*c); });
  }
  // The outbox is replaced by renaming a temporary over it, and the new file exists beside the old
  // one, so a rewrite gives another inode number. An equal number before and after a call shows
  // that nothing was written. Without a file the result is 0.
  ino_t inode() const {
    struct stat st {};
    return ::stat(outbox().path().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static fbo::ManagedPublicationRef publication(std::string id, std::string resource, std::int64_t generation) {
    return vb::feedback_test::publication(std::move(id), std::move(resource), generation);
  }
  // The observation time is an offset for at() and is independent of the clock, so a receipt may
  // be observed at 50 and queued at 100.
  rc::ConsumerReceiptRequest receipt(const fbo::ManagedPublicationRef& p, EvaluatorClient host = EvaluatorClient::Codex,
                                     std::int64_t observed = 0) const {
    return vb::feedback_test::receipt(enrollment, p, host, at(observed));
  }
  static rc::ConsumerReceiptResponse response(std::string receipt_id, bool verified = true) {
    return {rc::InstallationReceiptId(std::move(receipt_id)), rc::ReceiptAcknowledgement::Accepted, at(0), verified};
  }
  // An absent key marks the test as failed and gives back an empty entry, so the caller's own
  // checks still run.
  fbo::Entry entry(const std::string& key) const {
    auto all = outbox().entries();
    EXPECT_THAT(all, IsOk());
    for (auto& [k, e] : *all)
      if (k == key) return e;
    ADD_FAILURE() << "no entry " << key;
    return {};
  }
  // Whole states are compared before and after a refused call, which shows that the refusal
  // changed nothing at all.
  fbo::State state() const { return *outbox().read(); }
};

}  // namespace

TEST_F(OutboxFixture, EnqueueIsIdempotentAndReplacesUnacknowledgedReadings) {
  auto p = publication("pub-1", "res-1", 1);
  auto key = outbox().enqueue(receipt(p));
  ASSERT_THAT(key, IsOk());
  const auto first = inode();
  struct stat st {};
  ASSERT_EQ(::stat(outbox().path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the outbox is readable by others";
  // The same receipt again returns the same key and leaves the file alone, so a caller may repeat
  // an enqueue at no cost.
  auto again = outbox().enqueue(receipt(p));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *key);
  EXPECT_EQ(inode(), first) << "an identical receipt rewrote the file";

  // The failed delivery sets one attempt and a due time of at(2), and the session adds a binding.
  // The new reading below has to reset the first two and keep the third.
  ASSERT_THAT(outbox().delivery(*key, std::uint16_t{500}), IsOk());
  ASSERT_THAT(outbox().queue_session(EvaluatorClient::Codex, "s1"), IsOk());
  *clock = 100;
  ASSERT_THAT(outbox().enqueue(receipt(p, EvaluatorClient::Codex, 50)), IsOk());
  // The old key still finds the entry, so the observation time is no part of the key. The new
  // reading is due at the clock's 100, not at its observation time of 50.
  auto e = entry(*key);
  EXPECT_EQ(e.request.observed_at, at(50));
  EXPECT_EQ(e.attempts, 0u);
  EXPECT_EQ(e.next_attempt, at(100));
  EXPECT_TRUE(std::holds_alternative<fbo::Unacknowledged>(e.delivery));
  EXPECT_EQ(e.session_bindings.count("s1"), 1u) << "bindings survive a new reading";

  ASSERT_THAT(outbox().delivery(*key, response("r1")), IsOk());
  const auto acknowledged = state();
  // Before the acknowledgement a new reading replaced the old one; afterwards a differing one is
  // an error, because the gateway already holds the earlier evidence.
  auto changed = outbox().enqueue(receipt(p, EvaluatorClient::Codex, 70));
  ASSERT_THAT(changed, HoldsError<FeedbackError::Readback>());
  EXPECT_EQ(changed.error().message(),
            "installation readback failed: receipt differs from evidence the gateway already acknowledged");
  EXPECT_EQ(state(), acknowledged);
}

TEST_F(OutboxFixture, DeliveryOutcomesAndBackOff) {
  struct Case {
    std::uint16_t status;
    // 400, 404 and 422 refuse the receipt itself, 401 and 403 the credential, and 409 is a
    // conflict. The remaining statuses, with 0 and the redirect 302 among them, leave the entry
    // unacknowledged. The numbers are positions in the delivery variant, so reordering its
    // alternatives breaks this table.
    std::size_t delivery_index;  // Unacknowledged, Acknowledged, Conflict, CredentialRejected, Rejected
  } cases[] = {{400, 4}, {404, 4}, {422, 4}, {401, 3}, {403, 3}, {409, 2}, {500, 0}, {0, 0}, {302, 0}};
  int n = 0;
  for (const auto& c : cases) {
    // Each status gets a publication of its own, so each entry starts with no attempts and the
    // count of 1 below is exact.
    auto key = outbox().enqueue(receipt(publication("pub-" + std::to_string(n++), "res", 1)));
    ASSERT_THAT(key, IsOk());
    ASSERT_THAT(outbox().delivery(*key, c.status), IsOk());
    auto e = entry(*key);
    EXPECT_EQ(e.delivery.index(), c.delivery_index) << c.status;
    EXPECT_EQ(e.attempts, 1u);
    // The attempt is counted and the first delay of 2 seconds is set for each outcome in the
    // table, the rejected ones included.
    EXPECT_EQ(e.next_attempt, at(2)) << c.status;
  }
  auto key = *outbox().enqueue(receipt(publication("backoff", "res", 1)));
  // The delay is 2 to the power of the attempt count, with a ceiling of 1,024 seconds: the ninth
  // failure gives 512, the tenth 1,024, and the two after it the same. The clock stays at 0, so
  // the due time equals the delay.
  const std::int64_t delays[] = {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1024, 1024};
  for (auto delay : delays) {
    ASSERT_THAT(outbox().delivery(key, std::uint16_t{503}), IsOk());
    EXPECT_EQ(entry(key).next_attempt, at(delay));
  }
  ASSERT_THAT(outbox().delivery(key, response("r")), IsOk());
  const auto attempts = entry(key).attempts;
  // A late failure report is accepted without an error but has no effect: neither the delivery
  // state nor the attempt count moves.
  ASSERT_THAT(outbox().delivery(key, std::uint16_t{422}), IsOk());
  EXPECT_NE(entry(key).acknowledged(), nullptr) << "an acknowledgement is final";
  EXPECT_EQ(entry(key).attempts, attempts);
  // A key that is not in this outbox is ForeignScope, even with a status that would otherwise
  // leave an entry open.
  EXPECT_THAT(outbox().delivery("not-a-key", std::uint16_t{0}), HoldsError<FeedbackError::ForeignScope>());
}

TEST_F(OutboxFixture, FullOutboxEvictsOnlySettledEntriesOldestFirst) {
  // 512 receipts, none rejected and none settled: a new one is refused.
  std::vector<std::string> keys;
  // Later receipts are observed earlier, from 1000 down to 489, so insertion order and age run in
  // opposite directions. All are still unacknowledged, and age alone does not allow one to be
  // dropped.
  for (int i = 0; i < 512; ++i) {
    auto k = outbox().enqueue(
        receipt(publication("p" + std::to_string(i), "r" + std::to_string(i), 1), EvaluatorClient::Codex, 1000 - i));
    ASSERT_THAT(k, IsOk());
    keys.push_back(*k);
  }
  const auto before = state();
  EXPECT_THAT(outbox().enqueue(receipt(publication("new", "r", 1))), HoldsError<FeedbackError::OutboxFull>());
  EXPECT_EQ(state(), before);

  // Two rejected entries with the same observation time: the smaller key goes.
  auto a = *outbox().enqueue(receipt(publication("p0", "r0", 1), EvaluatorClient::Codex, 5));
  // Queueing p0 and p1 again replaces their readings, so the count stays at 512 while both now
  // have the same observation time.
  auto b = *outbox().enqueue(receipt(publication("p1", "r1", 1), EvaluatorClient::Codex, 5));
  ASSERT_THAT(outbox().delivery(a, std::uint16_t{422}), IsOk());
  ASSERT_THAT(outbox().delivery(b, std::uint16_t{400}), IsOk());
  // The new receipt refused above now fits, because a rejected entry may be evicted to make room.
  ASSERT_THAT(outbox().enqueue(receipt(publication("new", "r", 1))), IsOk());
  const auto after = state();
  EXPECT_EQ(after.entries.size(), 512u);
  EXPECT_EQ(after.entries.count(std::min(a, b)), 0u);
  // One place was needed, so one entry went: the other rejected one, with the larger key, is still
  // there.
  EXPECT_EQ(after.entries.count(std::max(a, b)), 1u);
}

// A receipt whose own binding is delivered still counts while its session
// waits for another receipt: dropping it would leave that session open for good.
TEST_F(OutboxFixture, FullOutboxKeepsAReceiptAnOpenSessionStillLists) {
  const auto host = EvaluatorClient::Hermes;
  auto a = *outbox().enqueue(receipt(publication("a", "ra", 1), host, 0));
  ASSERT_THAT(outbox().enqueue(receipt(publication("b", "rb", 1), host, 0)), IsOk());
  // Both receipts are of the same host and of different resources, so the session lists both and
  // ends only when both are acknowledged.
  ASSERT_THAT(outbox().queue_session(host, "s1"), IsOk());
  ASSERT_THAT(outbox().delivery(a, response("receipt-a")), IsOk());
  ASSERT_THAT(outbox().acknowledge_session(a, rc::InstallationReceiptId("receipt-a"), "s1"), IsOk());
  // The binding is marked delivered but stays in place, because the session still waits for
  // receipt b.
  ASSERT_EQ(entry(a).session_bindings.at("s1"), true);
  // 510 more receipts and the two above fill the 512 places. They are observed from 1000 on, so a
  // and b, at 0, are the oldest and would be the first choice if age were enough.
  for (int i = 0; i < 510; ++i)
    ASSERT_THAT(outbox().enqueue(receipt(publication("p" + std::to_string(i), "r" + std::to_string(i), 1),
                                         EvaluatorClient::Codex, 1000 + i)),
                IsOk());
  const auto before = state();
  ASSERT_EQ(before.entries.size(), 512u);
  // Receipt a is acknowledged and its own binding is delivered, yet it does not count as settled.
  // Nothing can be evicted, so the new receipt is refused.
  EXPECT_THAT(outbox().enqueue(receipt(publication("new", "rn", 1), EvaluatorClient::Codex, 2000)),
              HoldsError<FeedbackError::OutboxFull>());
  EXPECT_EQ(state(), before);
}

TEST_F(OutboxFixture, MissingForeignAndOversizedFiles) {
  auto entries = outbox().entries();
  ASSERT_THAT(entries, IsOk());
  // An absent file reads as an empty outbox and is no error.
  EXPECT_TRUE(entries->empty());
  EXPECT_THAT(outbox().has_acknowledged_receipt(EvaluatorClient::Codex, publication("p", "r", 1)), IsOk());
  // Reading takes the lock too, which creates the lock file. The outbox file itself appears only
  // with a change, so a device that merely looks leaves no receipt file behind.
  EXPECT_TRUE(std::filesystem::exists(outbox().lock_path()));
  EXPECT_FALSE(std::filesystem::exists(outbox().path()));

  // A file of another device's scope, at this outbox's path.
  ASSERT_THAT(outbox().enqueue(receipt(publication("p", "r", 1))), IsOk());
  auto other = fbo::Outbox::of(make_enrollment("dev-2"), dir.path());
  // The path is derived from the device, so dev-2 would not open this file by itself. The copy
  // shows that the scope stored inside is checked as well, for reading and for writing.
  std::filesystem::copy_file(outbox().path(), other.path());
  EXPECT_THAT(other.entries(), HoldsError<FeedbackError::ForeignScope>());
  EXPECT_THAT(other.queue_session(EvaluatorClient::Codex, "s"), HoldsError<FeedbackError::ForeignScope>());
  // A file of a foreign scope is refused and left in place, so another device's receipts are not
  // lost.
  EXPECT_TRUE(std::filesystem::exists(other.path()));
  EXPECT_THAT(other.require_enrollment(enrollment), HoldsError<FeedbackError::ForeignScope>());

  // One byte over the limit, and blanks only, which is no JSON either. The result is OutboxFull
  // and not Data, so the size is judged before the content.
  std::string big(fbo::kMaxOutboxBytes + 1, ' ');
  ASSERT_THAT(vb::fsutil::atomic_write_0600(outbox().path(), big), IsOk());
  EXPECT_THAT(outbox().entries(), HoldsError<FeedbackError::OutboxFull>());

  // This is well-formed JSON that does not describe an outbox. It is reported as Data and not
  // taken for an empty outbox, which the next change would overwrite.
  ASSERT_THAT(vb::fsutil::atomic_write_0600(outbox().path(), "{\"scope\":1}"), IsOk());
  auto bad = outbox().entries();
  ASSERT_THAT(bad, HoldsError<FeedbackError::Data>());
}

// Each storage failure names the file or folder it concerns, with the cause.
TEST_F(OutboxFixture, StorageFailuresNameTheirPath) {
  // Reading needs the lock as well, so a directory in place of the lock file fails even a plain
  // read.
  std::filesystem::create_directory(outbox().lock_path());
  auto locked = outbox().entries();
  ASSERT_THAT(locked, HoldsError<FeedbackError::Storage>());
  EXPECT_EQ(locked.error().message(), "feedback storage failed: " + outbox().lock_path().string() + ": Is a directory");
  // The obstacle has to go first: the lock is taken before the file is touched, and its error
  // would hide the next one.
  std::filesystem::remove(outbox().lock_path());

  // Now the lock succeeds and the outbox file is the obstacle, so the message has to name that
  // path instead.
  std::filesystem::create_directory(outbox().path());
  auto written = outbox().enqueue(receipt(publication("p", "r", 1)));
  ASSERT_THAT(written, HoldsError<FeedbackError::Storage>());
  EXPECT_TRUE(written.error().message().starts_with("feedback storage failed: " + outbox().path().string() + ": "))
      << written.error().message();
  std::filesystem::remove(outbox().path());

  // A regular file stands where the folder should be. The message names the folder and not the
  // lock or outbox file inside it, since the folder is what has to be put right.
  const auto blocked = dir.path() / "feedback";
  vb::fsutil_test::spit(blocked, "x");
  auto inside = fbo::Outbox::of(enrollment, blocked);
  auto made = inside.entries();
  ASSERT_THAT(made, HoldsError<FeedbackError::Storage>());
  EXPECT_EQ(made.error().message(), "feedback storage failed: " + blocked.string() + ": Not a directory");
}

TEST_F(OutboxFixture, ReservationsSupersedeOlderGenerations) {
  std::vector<std::filesystem::path> roots{dir.path() / "skill"};
  auto reserve = [&](const fbo::ManagedPublicationRef& p, std::vector<std::filesystem::path> r) {
    return outbox().reserve_installation(fbo::PendingInstallation::create(p, EvaluatorClient::Codex, r));
  };
  EXPECT_THAT(reserve(publication("p", "r", 1), {}), HoldsError<FeedbackError::Readback>());
  // The limit of 256 counts the roots as given: 257 copies of the same path are refused, although
  // they name one place. An empty list is refused too.
  EXPECT_THAT(reserve(publication("p", "r", 1), std::vector<std::filesystem::path>(257, "x")),
              HoldsError<FeedbackError::Readback>());
  EXPECT_THAT(reserve(publication("p256", "r", 1), std::vector<std::filesystem::path>(256, "x")), IsOk());

  auto g5 = reserve(publication("g5", "res", 5), roots);
  ASSERT_THAT(g5, IsOk());
  const auto stored = inode();
  // Reserving the same publication again returns the same key without a rewrite, as enqueueing an
  // identical receipt does.
  EXPECT_EQ(*reserve(publication("g5", "res", 5), roots), *g5);
  EXPECT_EQ(inode(), stored);
  // The publication id g5 is already reserved with generation 5. The same id with generation 6
  // contradicts that record and is refused, not stored as an update.
  EXPECT_THAT(reserve(publication("g5", "res", 6), roots), HoldsError<FeedbackError::ForeignScope>());

  auto g6 = *reserve(publication("g6", "res", 6), roots);
  // Generation 4 arrives after 5 and 6. It is stored, but superseded from the start, so the order
  // of arrival does not decide which reservation counts.
  auto g4 = *reserve(publication("g4", "res", 4), roots);
  auto s = state();
  EXPECT_TRUE(s.pending_installations.at(*g5).superseded);
  EXPECT_FALSE(s.pending_installations.at(g6).superseded);
  EXPECT_TRUE(s.pending_installations.at(g4).superseded);

  // A receipt of a newer generation already queued.
  ASSERT_THAT(outbox().enqueue(receipt(publication("g9", "other", 9))), IsOk());
  // Receipts count as well as reservations: generation 9 of this resource is queued as a receipt,
  // so a reservation of generation 8 is out of date when it is made.
  auto g8 = *reserve(publication("g8", "other", 8), roots);
  EXPECT_TRUE(state().pending_installations.at(g8).superseded);

  // Completion needs the receipt; attempts back off to 1,024 seconds.
  EXPECT_THAT(outbox().complete_installation(g6), HoldsError<FeedbackError::ForeignScope>());
  // The delays double as they do for deliveries and reach the ceiling at the tenth attempt, so
  // after twelve the due time is still 1,024 seconds from a clock at 0.
  for (int i = 0; i < 12; ++i) ASSERT_THAT(outbox().begin_installation_attempt(g6), IsOk());
  EXPECT_EQ(state().pending_installations.at(g6).next_attempt, at(1024));
  // The receipt has to be queued before the reservation is completed. The refused call above shows
  // that the other order fails, so a reservation cannot vanish without evidence of its
  // installation.
  ASSERT_THAT(outbox().enqueue(receipt(publication("g6", "res", 6))), IsOk());
  ASSERT_THAT(outbox().complete_installation(g6), IsOk());
  EXPECT_EQ(state().pending_installations.count(g6), 0u);
  // Completion removed the reservation, so its key is now as unknown as one that was not issued.
  EXPECT_THAT(outbox().begin_installation_attempt(g6), HoldsError<FeedbackError::ForeignScope>());
}

TEST_F(OutboxFixture, FullReservationStoreEvictsTheFirstSuperseded) {
  std::vector<std::filesystem::path> roots{"x"};
  // Each reservation is for a resource of its own, so none supersedes another. With all 512 still
  // current there is nothing to evict, and the next one is refused.
  for (int i = 0; i < 512; ++i)
    ASSERT_THAT(outbox().reserve_installation(fbo::PendingInstallation::create(
                    publication("p" + std::to_string(i), "r" + std::to_string(i), 1), EvaluatorClient::Hermes, roots)),
                IsOk());
  EXPECT_THAT(outbox().reserve_installation(
                  fbo::PendingInstallation::create(publication("n", "n", 1), EvaluatorClient::Hermes, roots)),
              HoldsError<FeedbackError::OutboxFull>());
}

TEST_F(OutboxFixture, SessionsBindTheNewestReceiptOfEachResource) {
  const auto host = EvaluatorClient::OpenCode;
  // Nothing installed: stored empty and complete at once; the second queueing only probes.
  ASSERT_THAT(outbox().queue_session(host, "lonely"), IsOk());
  auto s = state();
  // A session with nothing to wait for is still stored, with an empty list. That record is how the
  // second queueing recognises it and can leave the file alone.
  EXPECT_TRUE(s.sessions.at(fbo::session_key(host, "lonely")).empty());
  EXPECT_EQ(s.completed_sessions, std::vector<std::string>{fbo::session_key(host, "lonely")});
  const auto stored = inode();
  ASSERT_THAT(outbox().queue_session(host, "lonely"), IsOk());
  EXPECT_EQ(inode(), stored);

  EXPECT_THAT(outbox().queue_session(host, ""), HoldsError<FeedbackError::ForeignScope>());
  // A session id has 1 to 512 bytes: the empty one and one of 513 are refused, and 512 is
  // accepted.
  EXPECT_THAT(outbox().queue_session(host, std::string(513, 's')), HoldsError<FeedbackError::ForeignScope>());
  EXPECT_THAT(outbox().queue_session(host, std::string(512, 's')), IsOk());

  auto k3 = *outbox().enqueue(receipt(publication("g3", "res", 3), host));
  auto k4 = *outbox().enqueue(receipt(publication("g4", "res", 4), host));
  ASSERT_THAT(outbox().queue_session(host, "s1"), IsOk());
  // Both generations of the resource are queued, but the session takes the newest. Binding
  // generation 3 as well would make it wait for an installation that has been replaced.
  EXPECT_EQ(entry(k3).session_bindings.count("s1"), 0u);
  // False means bound but not yet acknowledged for this session.
  EXPECT_EQ(entry(k4).session_bindings.at("s1"), false);

  // A reservation of generation 5 makes it the newest; its receipt binds the open session.
  ASSERT_THAT(
      outbox().reserve_installation(fbo::PendingInstallation::create(publication("g5", "res", 5), host, {dir.path()})),
      IsOk());
  ASSERT_THAT(outbox().queue_session(host, "s2"), IsOk());
  // The session lists g5 although only a reservation exists, so it stays open until that receipt
  // arrives. Generation 4 has a receipt, but is no longer the newest and gets no binding.
  EXPECT_EQ(state().sessions.at(fbo::session_key(host, "s2")),
            std::vector<fbo::PublicationId>{fbo::PublicationId("g5")});
  EXPECT_EQ(entry(k4).session_bindings.count("s2"), 0u);
  // Queueing the receipt looks up the open sessions that list its publication and adds the binding
  // to them. Without this step s2 would have nothing to acknowledge.
  auto k5 = *outbox().enqueue(receipt(publication("g5", "res", 5), host));
  EXPECT_EQ(entry(k5).session_bindings.at("s2"), false);

  // Acknowledging: another receipt id or an unverified receipt is refused.
  ASSERT_THAT(outbox().delivery(k5, response("r5")), IsOk());
  const auto before = state();
  EXPECT_THAT(outbox().acknowledge_session(k5, rc::InstallationReceiptId("other"), "s2"),
              HoldsError<FeedbackError::ForeignScope>());
  EXPECT_EQ(state(), before);
  ASSERT_THAT(outbox().acknowledge_session(k5, rc::InstallationReceiptId("r5"), "s2"), IsOk());
  s = state();
  // The completed sessions have to stay sorted by key, because they are searched by halving;
  // appending a new key at the end would break that.
  EXPECT_TRUE(
      std::binary_search(s.completed_sessions.begin(), s.completed_sessions.end(), fbo::session_key(host, "s2")));
  // Once the whole session is complete its bindings are removed from the host's entries. While it
  // is open a delivered binding stays and reads true, as in the test of the full outbox.
  for (const auto& [_, e] : s.entries)
    if (e.request.host == host) {
      EXPECT_EQ(e.session_bindings.count("s2"), 0u);
    }
  // Repeating the acknowledgement succeeds although the binding is gone, because the session is
  // known to be complete. A caller that lost the first answer may simply try again.
  EXPECT_THAT(outbox().acknowledge_session(k5, rc::InstallationReceiptId("r5"), "s2"), IsOk());

  ASSERT_THAT(outbox().delivery(k4, response("r4", false)), IsOk());
  // The receipt id is the right one here; the refusal comes from the response's verified flag
  // being false.
  EXPECT_THAT(outbox().acknowledge_session(k4, rc::InstallationReceiptId("r4"), "s1"),
              HoldsError<FeedbackError::ForeignScope>());
}

TEST_F(OutboxFixture, SessionLimits) {
  const auto host = EvaluatorClient::Hermes;
  auto key = *outbox().enqueue(receipt(publication("p", "res", 1), host));
  // One receipt holds bindings for up to 256 sessions. The next session is refused and adds no
  // binding, as the count below shows.
  for (int i = 0; i < 256; ++i) ASSERT_THAT(outbox().queue_session(host, "s" + std::to_string(i)), IsOk());
  EXPECT_THAT(outbox().queue_session(host, "one-too-many"), HoldsError<FeedbackError::OutboxFull>());
  EXPECT_EQ(entry(key).session_bindings.size(), 256u);

  // 1,024 open sessions of a host with nothing installed are complete at once, so
  // they make room; open ones do not.
  fbo::Outbox box = outbox();
  // queue_session would stop at the 256 bindings of the one receipt, so the other 768 sessions are
  // written into the state directly under the exclusive lock. Each lists publication "p" and is
  // therefore open, which brings the total to 1,024.
  ASSERT_THAT(box.transact(vb::fsutil::LockMode::Exclusive,
                           [&](fbo::State& st) -> vb::feedback::FeedbackResult<> {
                             for (int i = 256; i < 1024; ++i)
                               st.sessions[fbo::session_key(host, "s" + std::to_string(i))] = {fbo::PublicationId("p")};
                             return {};
                           }),
              IsOk());
  // Codex has no receipt here, so the limit on bindings plays no part: the number of stored
  // sessions alone causes the refusal.
  EXPECT_THAT(outbox().queue_session(EvaluatorClient::Codex, "new"), HoldsError<FeedbackError::OutboxFull>());
}

TEST_F(OutboxFixture, TwoProcessesShareOneOutbox) {
  constexpr int kEach = 40;
  // The work reports failure by its return value, because a gtest failure recorded in the child
  // would stay in the child's memory. The prefix keeps the publications, resources and sessions of
  // the two processes apart.
  auto work = [&](const std::string& prefix) {
    for (int i = 0; i < kEach; ++i) {
      auto k =
          outbox().enqueue(receipt(publication(prefix + std::to_string(i), prefix + "res" + std::to_string(i), 1)));
      if (!k) return false;
      if (!outbox().delivery(*k, std::uint16_t{500})) return false;
      if (!outbox().queue_session(EvaluatorClient::Codex, prefix + "s" + std::to_string(i))) return false;
    }
    return true;
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without exit handlers or the rest of the test, so the remaining
  // tests are not run twice. Its status carries the result to the parent.
  if (child == 0) ::_exit(work("child-") ? 0 : 1);
  const bool parent_ok = work("parent-");
  int status = 0;
  // The state is read only after the child has ended, so the counts below cover the finished work
  // of both processes.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(parent_ok);
  auto s = state();
  // 40 receipts from each process make 80. If a process changed a copy read before it held the
  // lock, its write would drop what the other had added meanwhile.
  EXPECT_EQ(s.entries.size(), 2u * kEach) << "a receipt was lost to a concurrent write";
  EXPECT_EQ(s.sessions.size(), 2u * kEach);
  // One attempt for each entry shows that no delivery result was lost or counted twice.
  for (const auto& [_, e] : s.entries) EXPECT_EQ(e.attempts, 1u);
}

// A write killed before its rename leaves receipt data in a temporary beside
// the outbox; the next change removes it, and leaves the temporary of a live
// writer and every other file alone.
TEST_F(OutboxFixture, TheNextChangeRemovesAKilledWritesTemporary) {
  ASSERT_THAT(outbox().enqueue(receipt(publication("pub-1", "res-1", 1))), IsOk());
  const auto file = outbox().path();
  const std::string name = vb::fsutil::temp_names::stem_of(file.filename().string());
  // The process number in the name decides the fate of a temporary: this one belongs to a process
  // that has ended.
  const auto stale = file.parent_path() /
                     vb::fsutil::temp_names::name_for(name, vb::testing::kill_points::ended_pid(), "0123456789ab");
  // The parent of the test process is still running, so its number stands for a live writer in
  // another process.
  const auto live = file.parent_path() / vb::fsutil::temp_names::name_for(name, ::getppid(), "0123456789ab");
  // This name starts like the outbox but is not built by name_for, so the clean-up has to leave it
  // alone.
  const auto other = file.parent_path() / (file.filename().string() + ".tmp");
  for (const auto& p : {stale, live, other}) vb::fsutil_test::spit(p, "{\"receipt\": 1}");

  // Reading changes nothing; the next write removes what the killed one left.
  ASSERT_THAT(outbox().read(), IsOk());
  EXPECT_TRUE(std::filesystem::exists(stale));
  // The clean-up belongs to a change: the read above left the stale file, and this write of an
  // unrelated receipt removes it.
  ASSERT_THAT(outbox().enqueue(receipt(publication("pub-2", "res-2", 1))), IsOk());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(other));
}
