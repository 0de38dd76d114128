/*
 * Tests the mapping between gateway paths and local files, the drive state kept in a file, and the
 * handle through which the drive publishes its status. The state tests write real files in a
 * temporary folder, load them back and compare the whole value, which also covers missing, damaged
 * and unreadable files. The handle tests feed it events, then read a snapshot or the change
 * counter of a subscription. Tests set up their own root, folder or handle, so their order does
 * not matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <veltranquist_bridge/debug_quoted.hpp>
#include <veltranquist_bridge/drive/status.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/documents/events.hpp>

#include "drive_test_support.hpp"

namespace {

using namespace veltranquist_bridge::drive_test;
using veltranquist_bridge::drive::DriveError;
using veltranquist_bridge::drive::DriveHandle;
using veltranquist_bridge::drive::DriveRoot;
using veltranquist_bridge::drive::DriveState;
using veltranquist_bridge::drive::DriveStatus;
using veltranquist_bridge::drive::NoticeKind;
using veltranquist_bridge::drive::QueuedNotice;
using veltranquist_bridge::testing::HoldsError;
using veltranquist_bridge::testing::IsOk;
namespace ds = veltranquist_bridge::drive::state;
namespace events = veltranquist_models::documents::events;

TEST(DriveRoot, GatewayPathsBecomeFilesInsideTheFolder) {
  const DriveRoot root{"/home/u/Quenvar/Drive"};
  // The drive's own names are reserved at the top of the folder and nowhere else: .trash and
  // .drive-state.json are accepted under sub/. The match is on a whole name, so .trashcan is an
  // ordinary folder.
  for (std::string ok : {"notes/plan.md", ".trashcan/x.md", "sub/.trash/x.md", "sub/.drive-state.json", "a b/c.md"}) {
    auto file = root.file(ok);
    ASSERT_THAT(file, IsOk()) << ok;
    EXPECT_EQ(*file, root.dir / ok);
  }
  // Refused are the empty path, absolute paths, empty or dot components, and the colon and
  // backslash, which Windows would read as a drive, a stream or a separator. The last three would
  // let the gateway write into the trash or over the state file.
  for (std::string bad : {"", "/notes", "a//b", "a/", "./a", "a/../b", "..", "c:notes", "a/b:c", "a\\b", ".trash",
                          ".trash/2026/x.md", ".drive-state.json"}) {
    auto file = root.file(bad);
    EXPECT_THAT(file, HoldsError<DriveError::BadPath>()) << bad;
    // EXPECT_THAT does not stop the test, and error() may not be called on a result that holds a
    // value, hence the guard.
    if (!file) {
      EXPECT_EQ(file.error().message(), "gateway path " + veltranquist_bridge::debug_quoted(bad) +
                                            " does not name a file inside the Drive folder");
    }
  }
}

TEST(DriveRoot, LocalPathsBackToGatewayPaths) {
  const DriveRoot root{"/d/Drive"};
  EXPECT_EQ(root.relative("/d/Drive/a/b.md"), "a/b.md");
  EXPECT_EQ(root.relative("/d/Drive/.trash/x"), ".trash/x");  // the scan and the watcher filter names themselves
  // The root itself has no path inside the folder, so the answer is empty rather than an empty
  // string.
  EXPECT_EQ(root.relative("/d/Drive"), std::nullopt);
  // Drive2 begins with the same text as Drive, so a plain prefix comparison would wrongly accept
  // it. The path has to be compared by component.
  EXPECT_EQ(root.relative("/d/Drive2/a.md"), std::nullopt);
  EXPECT_EQ(root.relative("/d/other/a.md"), std::nullopt);
  // This would resolve to b.md inside the folder, but a path with a dot-dot component is refused
  // without being resolved.
  EXPECT_EQ(root.relative("/d/Drive/a/../b.md"), std::nullopt);
  // The byte ff cannot occur in UTF-8, so such a file name has no gateway path.
  EXPECT_EQ(root.relative(std::string("/d/Drive/bad\xff.md")), std::nullopt);
  EXPECT_TRUE(root.contains("/d/Drive/x"));
  EXPECT_FALSE(root.contains("/d/Drivex"));
  EXPECT_EQ(root.state_path(), "/d/Drive/.drive-state.json");
  EXPECT_EQ(root.trash_dir(), "/d/Drive/.trash");
}

TEST(DriveState, SavesOnlyWhatItHoldsAndReadsItBack) {
  TempDrive d;
  fs::create_directories(d.root.dir);
  DriveState state;
  // The two entries cover edge values, a missing document id and a negative number, under names
  // that differ just in case and must stay separate keys.
  state.entries["b.md"] = {std::nullopt, rev_id(1), hash_of("b"), 100, 1};
  state.entries["B.md"] = {doc_id(2), rev_id(2), hash_of("B"), -5, 2};
  ASSERT_THAT(state.save(d.root.state_path()), IsOk());
  const std::string text = TempDrive::read(d.root.state_path());
  // The 17 characters are exactly the length of the expected start, which fixes the two-space
  // indent and entries as the first member.
  EXPECT_EQ(text.substr(0, 17), "{\n  \"entries\": {\n");
  // Keys are in byte order, where the capital B comes before the small b.
  EXPECT_LT(text.find("\"B.md\""), text.find("\"b.md\""));
  // An unset cursor and an empty conflict list are left out of the file altogether, not written as
  // null or as an empty list.
  EXPECT_EQ(text.find("cursor"), std::string::npos);
  EXPECT_EQ(text.find("conflicts"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = DriveState::load(d.root.state_path());
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, state);
  EXPECT_FALSE(back->entries.at("b.md").document_id);

  state.cursor = "c-9";
  state.conflicts.push_back({"a.md", "a (conflict from m).md", rev_id(3),
                             ds::utc(std::chrono::sys_seconds{} + std::chrono::milliseconds(1500))});
  state.proposals.push_back({proposal_id(1), doc_id(2), "B.md", user("u1"), std::nullopt, ds::utc({})});
  // This save goes over the file from the first one, so it also shows that an existing state is
  // replaced.
  ASSERT_THAT(state.save(d.root.state_path()), IsOk());
  // 1500 ms after the epoch is one second and a half, so the fraction has to survive as .500 for
  // the comparison after loading to hold.
  EXPECT_EQ(veltranquist_json::to_string(state.conflicts[0].detected_at), "\"1970-01-01T00:00:01.500Z\"");
  back = DriveState::load(d.root.state_path());
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, state);
  // The lookup runs from id to path over the entries; document 2 is the one stored under B.md.
  EXPECT_EQ(back->path_of(doc_id(2)), "B.md");
  EXPECT_EQ(back->path_of(doc_id(9)), std::nullopt);
}

TEST(DriveState, MissingIsDefaultAndUnknownMembersAreSkipped) {
  TempDrive d;
  fs::create_directories(d.root.dir);
  // A folder that has never been synced has no state file, so a missing file has to load as an
  // empty state and not as an error.
  EXPECT_THAT(DriveState::load(d.root.state_path()), veltranquist_bridge::testing::IsOkAnd(DriveState{}));
  // The unknown member is dropped on reading, and with empty entries the result equals the default
  // state.
  d.put(".drive-state.json", R"({"future":1,"entries":{}})");
  EXPECT_THAT(DriveState::load(d.root.state_path()), veltranquist_bridge::testing::IsOkAnd(DriveState{}));
}

TEST(DriveState, RefusalsKeepTheirHeadAndOlderFilesStillLoad) {
  TempDrive d;
  // As written before refusals kept the refused head.
  d.put(".drive-state.json", R"({"entries":{},"refused":[{"path":"notes/x.md","document_id":")" + uuid_text(4) +
                                 R"(","reason":"in the way","refused_at":"2026-01-15T10:15:30Z"}]})");
  auto old = DriveState::load(d.root.state_path());
  ASSERT_THAT(old, IsOk());
  // The size is asserted because the indexing that follows would be undefined on an empty list.
  ASSERT_EQ(old->refused.size(), 1u);
  EXPECT_EQ(old->refused[0].path, "notes/x.md");
  EXPECT_EQ(old->refused[0].document_id, doc_id(4));
  EXPECT_FALSE(old->refused[0].revision_id.has_value());
  EXPECT_FALSE(old->refused[0].content_sha256.has_value());

  // With the two optional members filled in, a save and a load must return them, so both shapes of
  // a refusal are covered.
  old->refused[0].revision_id = rev_id(4);
  old->refused[0].content_sha256 = hash_of("x");
  ASSERT_THAT(old->save(d.root.state_path()), IsOk());
  EXPECT_THAT(DriveState::load(d.root.state_path()), veltranquist_bridge::testing::IsOkAnd(*old));
}

// The file is valid JSON, but its entry lacks the revision id. Loading it has a side effect: the
// file is renamed and the error says where it went.
TEST(DriveState, CorruptFileIsMovedAsideOnce) {
  TempDrive d;
  d.put(".drive-state.json",
        R"({"entries":{"a.md":{"sha256":")" + std::string(64, 'a') + R"(","mtime_unix":1,"size":1}}})");
  auto loaded = DriveState::load(d.root.state_path());
  ASSERT_THAT(loaded, HoldsError<DriveError::StateCorrupt>());
  // The pointer is used without a check because the assertion above has already established which
  // error is held.
  const auto* corrupt = loaded.error().as<DriveError::StateCorrupt>();
  EXPECT_TRUE(std::regex_match(corrupt->moved_to.filename().string(),
                               std::regex(R"(\.drive-state\.json\.corrupt-\d{8}T\d{6}\.\d{3}Z)")));
  EXPECT_TRUE(fs::exists(corrupt->moved_to));
  EXPECT_FALSE(fs::exists(d.root.state_path()));
  EXPECT_THAT(loaded.error().message(), ::testing::HasSubstr("missing field `revision_id`"));
  // The damaged file is gone from its place, so the second load finds nothing and starts from an
  // empty state. Without the move, each load would fail in the same way.
  EXPECT_THAT(DriveState::load(d.root.state_path()), veltranquist_bridge::testing::IsOkAnd(DriveState{}));
}

// A file that cannot be read is not the same as one with bad content, so the error is Io and not
// StateCorrupt. The text after the prefix comes from the system, which is why just the start is
// compared.
TEST(DriveState, UnreadableFileIsAnIoError) {
  TempDrive d;
  fs::create_directories(d.root.state_path());  // a folder where the file should be
  auto loaded = DriveState::load(d.root.state_path());
  ASSERT_THAT(loaded, HoldsError<DriveError::Io>());
  EXPECT_TRUE(loaded.error().message().starts_with("read drive state " + d.root.state_path().string() + ": "));
  EXPECT_THAT(DriveState{}.save(d.root.state_path()), HoldsError<DriveError::Io>());
}

// The stamp is cut off and not rounded: 123 ms plus 999 µs stays .123 and does not become .124.
TEST(DriveStamp, MillisecondsInUtc) {
  using namespace std::chrono;
  const auto t =
      sys_days{year{2026} / 1 / 15} + hours{10} + minutes{15} + seconds{30} + milliseconds{123} + microseconds{999};
  EXPECT_EQ(ds::file_stamp(t), "20260115T101530.123Z");
}

events::DocumentPresenceEvent presence(unsigned doc, std::string who,
                                       veltranquist_models::documents::drive::PresenceState state) {
  return {doc_id(doc), user(who),   state, veltranquist_models::documents::drive::PresenceSource::Web,
          "tab",       std::nullopt};
}

// The subscription counts publications, and a call that leaves the status as it was must not add
// one. The five counted at the end are the first enabling, the failure, the success, the second
// failure and the disabling.
TEST(DriveHandle, PublishesOnlyRealChanges) {
  auto handle = DriveHandle::create();
  auto rx = handle->subscribe();
  EXPECT_EQ(*handle->snapshot(), DriveStatus{});
  handle->mark_server_disabled();  // already off: nothing to publish
  EXPECT_FALSE(rx.has_changed());
  handle->mark_server_enabled("/d/Drive");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 1u);
  EXPECT_TRUE(handle->snapshot()->server_enabled);
  handle->mark_server_enabled("/d/Drive");
  EXPECT_FALSE(rx.has_changed());

  handle->cycle_failed("network at /r: down");
  EXPECT_EQ(handle->snapshot()->last_error, "network at /r: down");
  DriveState saved;
  saved.conflicts.push_back({"a.md", "a (conflict from m).md", rev_id(1), ds::utc({})});
  // Success replaces the conflicts with those of the saved state, records the time and clears the
  // error left by the failed cycle.
  handle->cycle_succeeded(std::chrono::system_clock::now(), 3, saved);
  auto s = handle->snapshot();
  EXPECT_EQ(s->pending_uploads, 3u);
  EXPECT_EQ(s->conflicts, saved.conflicts);
  EXPECT_FALSE(s->last_error);
  EXPECT_TRUE(s->synced_at);
  handle->cycle_failed("x");
  handle->mark_server_disabled();
  // Turning the drive off also clears the last error, so a store that is switched off does not
  // keep showing an old failure.
  EXPECT_FALSE(handle->snapshot()->server_enabled || handle->snapshot()->last_error);
  EXPECT_EQ(rx.borrow_and_update(), 5u);
}

// The handle assigns the sequence numbers itself, from 1, whatever the caller put there. Of 21
// notices the first is dropped, leaving 2 to 21.
TEST(DriveHandle, NoticesKeepTheNewestTwentyAndCountOn) {
  auto handle = DriveHandle::create();
  for (int i = 0; i < 21; ++i)
    handle->push_notice(QueuedNotice{0, NoticeKind::Shared, doc_id(1), user("u"), std::nullopt, "edit"});
  auto s = handle->snapshot();
  ASSERT_EQ(s->notices.size(), 20u);
  EXPECT_EQ(s->notices.front().seq, 2u);
  EXPECT_EQ(s->notices.back().seq, 21u);
  // The number comes from a running count and not from the list's length, so it goes on to 22
  // although the list is capped at 20.
  handle->push_notice(QueuedNotice{0, NoticeKind::Proposal, doc_id(1), user("u"), proposal_id(1), std::nullopt});
  EXPECT_EQ(handle->snapshot()->notices.back().seq, 22u);
}

TEST(DriveHandle, PresenceReplacesTheSameUserAndCountsEditors) {
  using veltranquist_models::documents::drive::PresenceState;
  auto handle = DriveHandle::create();
  handle->observe_presence(presence(1, "ann", PresenceState::Viewing), std::nullopt);
  // This replaces ann's earlier entry for the document, so it changes her state and fills in the
  // path. Adding a second entry would make three editors below.
  handle->observe_presence(presence(1, "ann", PresenceState::Editing), "a.md");
  handle->observe_presence(presence(1, "bob", PresenceState::Viewing), "a.md");
  auto s = handle->snapshot();
  ASSERT_EQ(s->editors.size(), 2u);
  EXPECT_EQ(s->editors[0].user_id, user("ann"));
  EXPECT_EQ(s->editors[0].path, "a.md");
  EXPECT_EQ(s->editing_count(), 1u);

  // An entry 90 seconds old goes at the next presence.
  handle->update([](DriveStatus& st) { st.editors[0].seen_at -= std::chrono::seconds(90); });
  handle->observe_presence(presence(2, "cid", PresenceState::Editing), std::nullopt);
  s = handle->snapshot();
  ASSERT_EQ(s->editors.size(), 2u);
  EXPECT_EQ(s->editors[0].user_id, user("bob"));
  EXPECT_EQ(s->editors[1].user_id, user("cid"));
}

TEST(DriveHandle, TouchedPathsAreASet) {
  auto handle = DriveHandle::create();
  handle->touch("/d/Drive/b.md");
  handle->touch("/d/Drive/a.md");
  handle->touch("/d/Drive/b.md");
  // Taking the paths also empties the set, so a path is handed out once, however often it was
  // touched before.
  EXPECT_EQ(handle->take_touched(), (std::set<fs::path>{"/d/Drive/a.md", "/d/Drive/b.md"}));
  EXPECT_TRUE(handle->take_touched().empty());
}

// Whether a wait on the handle's wake-up ends before a task posted beside it.
veltranquist_bridge::runtime::Task<bool> woke_at_once(DriveHandle& handle) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The post ends on the next turn of the executor. A stored permit lets the wait finish first,
  // giving index 0; without one the post wins and the wait is cancelled, so the check cannot hang.
  auto first = co_await (handle.wait_wake() || boost::asio::post(boost::asio::use_awaitable));
  co_return first.index() == 0;
}

// Two wake-ups before a wait leave one permit, so the second wait ends at once and the third does
// not. Wake-ups that arrive during a busy spell therefore merge into one.
TEST(DriveHandle, WakeKeepsOnePermit) {
  // A single worker keeps the wait and the posted task from racing on different threads.
  auto rt = veltranquist_bridge::runtime::Runtime::build({.workers = 1, .blocking_threads = 1}).value();
  auto handle = DriveHandle::create();
  EXPECT_FALSE(veltranquist_bridge::runtime::block_on(*rt, woke_at_once(*handle)));
  handle->wake();
  handle->wake();
  EXPECT_TRUE(veltranquist_bridge::runtime::block_on(*rt, woke_at_once(*handle)));
  EXPECT_FALSE(veltranquist_bridge::runtime::block_on(*rt, woke_at_once(*handle)));
  rt->shutdown();
}

}  // namespace
