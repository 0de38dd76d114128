// The comms stream's document events become drive signals: revisions and
// presences as their records, shares and proposals as notices, and a frame
// that does not read is skipped with its log line; end to end, a revision
// announced on the stream reaches the drive signal queue.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/proxy/comms.hpp>
#include <veltranquist_bridge/proxy/drive_signal.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <vq_test_gateway/bridge_loops.hpp>

#include "drive_test_support.hpp"
#include "loop_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace comms = veltranquist_bridge::proxy::comms;
namespace sig = veltranquist_bridge::proxy::drive_signal;
using namespace veltranquist_bridge::drive_test;
using vb::loop_test::LoopHarness;
using vb::loop_test::wait_until;
using vb::obs::capture::Capture;
using vq_test_gateway::bridge::envelope;
using vq_test_gateway::bridge::EventStream;

// The same text that `doc_id(1)` is made from, so the expected values below name the same
// document.
const std::string kDoc = uuid_text(1);
// The "extra" field belongs to no expected value and must not stop the frame from being read.
const std::string kRevision = R"({"document_id":")" + kDoc + R"(","revision_id":")" + uuid_text(2) +
                              R"(","content_sha256":")" + hash_of("x").as_str() +
                              R"(","author_id":"bo","actor_kind":"agent","origin_kind":"web_session","extra":[1]})";
const std::string kPresence =
    R"({"document_id":")" + kDoc + R"(","user_id":"ana","state":"editing","source_kind":"web","source_ref":"tab"})";
// The notice expected from this frame keeps "by" as its user and "level" as its text; the subject
// does not appear in it.
const std::string kShared =
    R"({"document_id":")" + kDoc + R"(","subject_kind":"user","subject_value":"me","level":"edit","by":"bo"})";
// The expected notice keeps the proposer and the proposal's identifier, but neither the status nor
// the two revisions.
const std::string kProposal = R"({"document_id":")" + kDoc + R"(","proposal_id":")" + uuid_text(3) +
                              R"(","status":"open","proposer_id":"cy","base_revision_id":")" + uuid_text(4) +
                              R"(","proposed_revision_id":")" + uuid_text(5) + R"("})";

// Runs the frames through the handler without a stream or a loop. Signals wait in the channel
// while `handle_frame` is called for each frame, and are then drained until `try_recv` has nothing
// more, so they come out in the order of the frames.
std::vector<sig::DriveSignal> frames_to_signals(const std::vector<std::string>& frames) {
  auto [tx, rx] = sig::DriveSignals::channel();
  for (const auto& f : frames) comms::handle_frame(f, &tx);
  std::vector<sig::DriveSignal> out;
  while (auto s = rx.try_recv()) out.push_back(std::move(*s));
  return out;
}

TEST(DriveSignals, DocumentFramesBecomeSignals) {
  // Five frames go in and four signals come out: "document.other" is a document event with no
  // signal of its own.
  auto got = frames_to_signals({envelope("document.revision.created", kRevision),
                                envelope("document.presence", kPresence), envelope("document.shared", kShared),
                                envelope("document.proposal.opened", kProposal), envelope("document.other", "{}")});
  ASSERT_EQ(got.size(), 4u);
  // `std::get` throws when the signal is of another kind, so these lines check the kind as well as
  // the value.
  EXPECT_EQ(std::get<sig::RevisionCreated>(got[0]).event->revision_id.as_str(), uuid_text(2));
  EXPECT_EQ(std::get<sig::Presence>(got[1]).event->user_id.as_str(), "ana");
  const auto& shared = *std::get<sig::Notice>(got[2]).notice;
  // A share has no proposal identifier but carries its level; the proposal below has it the other
  // way round.
  EXPECT_EQ(shared, (sig::DriveNotice{0, vb::drive::NoticeKind::Shared, doc_id(1), user("bo"), std::nullopt, "edit"}));
  const auto& proposal = *std::get<sig::Notice>(got[3]).notice;
  EXPECT_EQ(proposal, (sig::DriveNotice{0, vb::drive::NoticeKind::Proposal, doc_id(1), user("cy"),
                                        *DocumentProposalId::try_new(uuid_text(3)), std::nullopt}));
}

TEST(DriveSignals, UnreadableDocumentFramesAreSkippedWithTheirLine) {
  // `line` is the log message expected for the frame. Revisions and presences share one message,
  // while shares are read as notices and have another, so the table also checks which reader
  // refused the frame.
  struct Case {
    const char* name;
    std::string frame;
    const char* line;
  } cases[] = {
      {"presence without source_ref",
       envelope("document.presence",
                R"({"document_id":")" + kDoc + R"(","user_id":"ana","state":"editing","source_kind":"web"})"),
       "bridge stream frame did not decode; it is skipped"},
      {"revision with an upper-case digest",
       envelope("document.revision.created", R"({"document_id":")" + kDoc + R"(","revision_id":")" + uuid_text(2) +
                                                 R"(","content_sha256":")" + std::string(64, 'A') +
                                                 R"(","author_id":"bo","actor_kind":"agent","origin_kind":"api"})"),
       "bridge stream frame did not decode; it is skipped"},
      {"share with a capitalised level",
       envelope("document.shared",
                R"({"document_id":")" + kDoc + R"(","subject_kind":"u","subject_value":"v","level":"Edit","by":"bo"})"),
       "document notice frame did not decode; it is skipped"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a count of 1 below means the line of this very frame: not
    // dropped silently, and not logged twice.
    Capture logs;
    EXPECT_TRUE(frames_to_signals({c.frame}).empty()) << c.name;
    EXPECT_EQ(logs.with_message(c.line).size(), 1u) << c.name;
  }
  // The log line must also name the event, since one message serves more than one kind of notice.
  Capture logs;
  (void)frames_to_signals({envelope("document.shared", R"({"level":"edit"})")});
  auto line = logs.with_message("document notice frame did not decode; it is skipped");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].field("event"), "document.shared");
}

TEST(DriveSignals, ARevisionOnTheStreamReachesTheDriveQueue) {
  LoopHarness h;
  // The answer is scripted before the loop starts, so the event is there when the loop first asks
  // for the stream.
  h.gateway.on("GET", "/v1/bridge/stream", EventStream().event("document.revision.created", kRevision).hold().reply());
  auto [tx, rx] = sig::DriveSignals::channel();
  // The sending half moves into the loop's inputs, while the receiving half stays here to be
  // polled. The wait function returns at once, so a pause the loop asks for costs the test no
  // time.
  comms::LoopInputs in{h.runtime_config, h.cache, h.client, std::make_shared<const sig::DriveSignals>(std::move(tx)),
                       [](std::chrono::seconds) -> vb::runtime::Task<void> { co_return; }};
  h.start(comms::run_loop(std::move(in)));
  std::optional<sig::DriveSignal> got;
  // The signal arrives at a moment the test cannot know, so the queue is polled. `try_recv` takes
  // the signal out, hence it is kept in `got`; the ASSERT guards the dereference below.
  ASSERT_TRUE(wait_until([&] {
    if (auto s = rx.try_recv()) got = std::move(*s);
    return got.has_value();
  }));
  EXPECT_EQ(std::get<sig::RevisionCreated>(*got).event->document_id, doc_id(1));
}

}  // namespace
