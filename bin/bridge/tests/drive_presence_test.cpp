/*
 * Covers what the drive tells about other people's work: presence beacons, open proposals and the
 * notices shown to the user. All three lean on the link between a document id and a path. Presence
 * goes from a touched path to an id, proposals go from an id back to a path in the drive state,
 * and notices look for a path in the status that proposals and editors have filled. The tests call
 * these helpers directly with hand-made states and times, so no loop or gateway is involved.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/drive/notice.hpp>
#include <veltranquist_bridge/drive/presence.hpp>
#include <veltranquist_bridge/drive/proposals.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_json/codec.hpp>

#include "drive_test_support.hpp"

namespace {

using namespace veltranquist_bridge::drive_test;
using namespace std::chrono_literals;
using veltranquist_bridge::drive::DriveState;
using veltranquist_bridge::drive::DriveStatus;
using veltranquist_bridge::drive::EditorPresence;
using veltranquist_bridge::drive::NoticeKind;
using veltranquist_bridge::drive::OpenProposal;
using veltranquist_bridge::drive::QueuedNotice;
namespace presence = veltranquist_bridge::drive::presence;
namespace proposals = veltranquist_bridge::drive::proposals;
namespace notice = veltranquist_bridge::drive::notice;
namespace wire = veltranquist_models::documents::drive;

TEST(DrivePresence, DocumentsOfTouchedPaths) {
  const veltranquist_bridge::drive::DriveRoot root{"/d/Drive"};
  DriveState state;
  state.entries["a.md"] = {doc_id(1), rev_id(1), hash_of("a"), 1, 1};
  // This entry is tracked under its path but has no document id yet, so the lookup below has
  // nothing to return, just as for a path that is not in the state.
  state.entries["new.md"] = {std::nullopt, rev_id(2), hash_of("n"), 1, 1};
  EXPECT_EQ(presence::document_for(root, state, "/d/Drive/a.md"), doc_id(1));
  EXPECT_EQ(presence::document_for(root, state, "/d/Drive/new.md"), std::nullopt);
  EXPECT_EQ(presence::document_for(root, state, "/d/Drive/other.md"), std::nullopt);
  // The file name matches an entry, but the folder is not the drive root, so the name alone must
  // not lead to a document.
  EXPECT_EQ(presence::document_for(root, state, "/elsewhere/a.md"), std::nullopt);
}

// The ten seconds run from the last admitted beacon, not from the last attempt. The refusals at 5
// s and 9.9 s do not push the window on, or the call at exactly 10 s would be refused as well.
TEST(DrivePresence, ThrottleAdmitsOneBeaconPerTenSeconds) {
  presence::PresenceThrottle throttle;
  // The times are passed in by the test, so the ten seconds need no real waiting.
  const auto t0 = presence::PresenceThrottle::Clock::time_point{} + 1000s;
  EXPECT_TRUE(throttle.admit(doc_id(1), t0));
  EXPECT_FALSE(throttle.admit(doc_id(1), t0 + 5s));
  EXPECT_FALSE(throttle.admit(doc_id(1), t0 + 9900ms));
  EXPECT_TRUE(throttle.admit(doc_id(1), t0 + 10s));
  EXPECT_TRUE(throttle.admit(doc_id(2), t0 + 10s));  // each document on its own
  EXPECT_FALSE(throttle.admit(doc_id(1), t0 + 1s));  // a clock value before the last counts as no time
  // The refused call at t0 + 1s left the last admission at t0 + 10s, so exactly ten seconds have
  // passed here and the beacon is let through.
  EXPECT_TRUE(throttle.admit(doc_id(1), t0 + 20s));
}

TEST(DrivePresence, EditingBeaconHasFourMembers) {
  auto beacon = presence::editing_beacon(doc_id(1), "dev-7");
  // Comparing the whole string pins the member names, their order and the absence of further
  // members.
  EXPECT_EQ(
      veltranquist_json::to_string(beacon),
      R"({"document_id":")" + uuid_text(1) + R"(","state":"editing","source_kind":"bridge","source_ref":"dev-7"})");
}

// Gives one proposal for document 1, which the test below has in its state, and one without a
// message for document 9, which it does not.
wire::DriveProposals gateway_list() {
  wire::DriveProposals list;
  list.proposals.push_back(
      {proposal_id(1), doc_id(1), user("ann"), veltranquist_models::documents::ActorKind::Agent, "tidy", {}});
  list.proposals.push_back(
      {proposal_id(2), doc_id(9), user("bob"), veltranquist_models::documents::ActorKind::User, std::nullopt, {}});
  return list;
}

// The path is not part of the gateway's proposal; it is found by looking up the document id among
// the state's entries.
TEST(DriveProposals, OpenProposalsCarryKnownPaths) {
  DriveState state;
  state.entries["a.md"] = {doc_id(1), rev_id(1), hash_of("a"), 1, 1};
  const auto list = gateway_list();
  EXPECT_EQ(proposals::open_proposal(list.proposals[0], state),
            (OpenProposal{proposal_id(1), doc_id(1), "a.md", user("ann"), "tidy", {}}));
  // An unknown document still yields a proposal, just without a path, so the user can be told
  // about documents that are not in the folder.
  auto unknown = proposals::open_proposal(list.proposals[1], state);
  EXPECT_EQ(unknown.path, std::nullopt);
  EXPECT_EQ(unknown.proposer_id, user("bob"));
  EXPECT_EQ(unknown.message, std::nullopt);
}

// The proposal id is set for proposal notices and left empty for other kinds. The sender is fixed
// to ann, which the expected arguments below rely on.
QueuedNotice queued(NoticeKind kind, unsigned doc, std::optional<std::string> detail) {
  return {1,
          kind,
          doc_id(doc),
          user("ann"),
          kind == NoticeKind::Proposal ? std::optional(proposal_id(1)) : std::nullopt,
          std::move(detail)};
}

// The name is looked for in three places. Document 1 has a path in its proposal, giving plan.md.
// Document 2 has a proposal without a path, so the editor entry supplies seen.md. Document 3 is in
// neither list and falls back to its id as text.
TEST(DriveNotice, NamesTheDocumentByTheBestKnownPath) {
  DriveStatus status;
  status.proposals.push_back({proposal_id(1), doc_id(1), "plan.md", user("bob"), std::nullopt, {}});
  status.proposals.push_back({proposal_id(2), doc_id(2), std::nullopt, user("bob"), std::nullopt, {}});
  status.editors.push_back(EditorPresence{doc_id(2), user("cid"), "seen.md", {}, {}, {}});

  auto proposal = notice::notice_text(status, queued(NoticeKind::Proposal, 1, "tidy"));
  EXPECT_EQ(proposal, (notice::NoticeText{
                          "drive-proposal-title", "drive-proposal-body", {{"from", "ann"}, {"document", "plan.md"}}}));
  // The second argument is the document, after the sender, so the order of the arguments matters
  // to these checks.
  EXPECT_EQ(notice::notice_text(status, queued(NoticeKind::Proposal, 2, std::nullopt)).args[1].second, "seen.md");
  EXPECT_EQ(notice::notice_text(status, queued(NoticeKind::Proposal, 3, std::nullopt)).args[1].second, uuid_text(3));

  // Without a detail the level is still passed, as an empty string, so the placeholder in the text
  // has a value to take.
  auto shared = notice::notice_text(status, queued(NoticeKind::Shared, 3, std::nullopt));
  EXPECT_EQ(shared.title_key, "drive-shared-title");
  EXPECT_EQ(shared.args, (std::vector<std::pair<std::string, std::string>>{
                             {"from", "ann"}, {"document", uuid_text(3)}, {"level", ""}}));
}

// The argument names given here have to be the ones notice_text produces, or a placeholder would
// stay unfilled in the real notice.
TEST(DriveNotice, CatalogueTexts) {
  namespace i18n = veltranquist_bridge::i18n;
  EXPECT_EQ(i18n::t(notice::kSharedTitle), "A document was shared with you");
  EXPECT_EQ(i18n::t_args(notice::kSharedBody, {{"from", "ann"}, {"document", "plan.md"}, {"level", "edit"}}),
            "ann shared plan.md with you (edit).");
  EXPECT_EQ(i18n::t(notice::kProposalTitle), "A change was proposed");
  EXPECT_EQ(i18n::t_args(notice::kProposalBody, {{"from", "ann"}, {"document", "plan.md"}}),
            "ann proposed a change to plan.md.");
}

}  // namespace
