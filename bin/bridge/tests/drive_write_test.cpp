#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <veltranquist_bridge/drive/conflict.hpp>
#include <veltranquist_bridge/drive/write.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "drive_test_support.hpp"

namespace {

using namespace veltranquist_bridge::drive_test;
using veltranquist_bridge::drive::DriveError;
using veltranquist_bridge::drive::DriveState;
using veltranquist_bridge::testing::HoldsError;
using veltranquist_bridge::testing::IsOk;
using veltranquist_bridge::testing::IsOkAnd;
namespace write = veltranquist_bridge::drive::write;
namespace conflict = veltranquist_bridge::drive::conflict;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool is_root() { return ::geteuid() == 0; }

TEST(DriveWrite, VerifiedWriteChecksFirstAndCreatesFolders) {
  TempDrive d;
  const auto target = d.path("deep/er/plan.md");
  EXPECT_THAT(write::write_verified(target, "new", hash_of("new")), IsOk());
  EXPECT_EQ(TempDrive::read(target), "new");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto refused = write::write_verified(target, "tampered", hash_of("other"));
  EXPECT_THAT(refused, HoldsError<DriveError::BlobDigest>());
  EXPECT_EQ(TempDrive::read(target), "new");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"plan.md"});
}

TEST(DriveWrite, FailedWriteLeavesTheOldFileWhole) {
  if (is_root()) GTEST_SKIP() << "root writes into read-only folders";
  TempDrive d;
  const auto target = d.put("ro/plan.md", "old content");
  ::chmod(d.path("ro").c_str(), 0555);
  auto failed = write::write_verified(target, "new", hash_of("new"));
  ASSERT_THAT(failed, HoldsError<DriveError::Io>());
  EXPECT_TRUE(failed.error().message().starts_with("verified write " + target.string() + ": "));
  EXPECT_EQ(TempDrive::read(target), "old content");
  EXPECT_EQ(names_in(d.path("ro")), std::vector<std::string>{"plan.md"});

  d.put("file", "x");
  auto no_folder = write::write_verified(d.path("file/sub.md"), "new", hash_of("new"));
  ASSERT_THAT(no_folder, HoldsError<DriveError::Io>());
  EXPECT_TRUE(no_folder.error().message().starts_with("create folder " + d.path("file").string() + ": "));
}

TEST(DriveWrite, MoveCreatesFoldersAndReportsTheSource) {
  TempDrive d;
  const auto from = d.put("a.md", "a");
  EXPECT_THAT(write::move_file(from, d.path("x/y/a.md")), IsOk());
  EXPECT_EQ(TempDrive::read(d.path("x/y/a.md")), "a");
  auto missing = write::move_file(from, d.path("b.md"));
  ASSERT_THAT(missing, HoldsError<DriveError::Io>());
  EXPECT_TRUE(missing.error().message().starts_with("move " + from.string() + ": "));
}

TEST(DriveWrite, TrashKeepsEveryDeletedDocument) {
  TempDrive d;
  auto nothing = write::move_to_trash(d.root, "notes/plan.md");
  ASSERT_THAT(nothing, IsOk());
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(fs::exists(d.root.trash_dir()));
  EXPECT_THAT(write::move_to_trash(d.root, "../x"), HoldsError<DriveError::BadPath>());

  d.put("notes/plan.md", "one");
  auto first = write::move_to_trash(d.root, "notes/plan.md");
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(*first);
  ::usleep(2000);  // the next stamp is a later millisecond
  d.put("notes/plan.md", "two");
  auto second = write::move_to_trash(d.root, "notes/plan.md");
  ASSERT_THAT(second, IsOk());
  ASSERT_TRUE(*second);
  EXPECT_NE(**first, **second);
  for (const auto& [moved, content] : {std::pair{**first, "one"}, std::pair{**second, "two"}}) {
    EXPECT_EQ(TempDrive::read(moved), content);
    EXPECT_EQ(moved.parent_path().parent_path().parent_path(), d.root.trash_dir());
    EXPECT_EQ(moved.filename(), "plan.md");
  }
  EXPECT_FALSE(fs::exists(d.path("notes/plan.md")));
}

TEST(DriveWrite, ConflictCopyNames) {
  struct Case {
    std::string path;
    unsigned n;
    std::string want;
  };
  const Case cases[] = {
      {"notes/plan.md", 1, "notes/plan (conflict from studio-mac).md"},
      {"notes/plan.md", 2, "notes/plan (conflict from studio-mac) 2.md"},
      {"archive.tar.gz", 1, "archive.tar (conflict from studio-mac).gz"},
      {"README", 3, "README (conflict from studio-mac) 3"},
      {".profile", 1, ".profile (conflict from studio-mac)"},
      {"notes.", 1, "notes (conflict from studio-mac)."},
      {"a.b/README", 1, "a.b/README (conflict from studio-mac)"},
  };
  for (const auto& c : cases) EXPECT_EQ(write::conflict_sibling_name(c.path, "studio-mac", c.n), c.want);
}

TEST(DriveWrite, FreeConflictCopyFillsGapsFirst) {
  TempDrive d;
  EXPECT_THAT(write::free_conflict_sibling(d.root, "notes/plan.md", "m"), IsOkAnd(std::string("notes/plan (conflict from m).md")));
  d.put("notes/plan (conflict from m).md", "1");
  d.put("notes/plan (conflict from m) 3.md", "3");
  EXPECT_THAT(write::free_conflict_sibling(d.root, "notes/plan.md", "m"),
              IsOkAnd(std::string("notes/plan (conflict from m) 2.md")));
  EXPECT_THAT(write::free_conflict_sibling(d.root, "a.md", "bad/../label"), HoldsError<DriveError::BadPath>());
}

TEST(DriveWrite, SyncedEntryReadsTheFileAsItIsNow) {
  TempDrive d;
  auto p = d.put("a.md", "12345");
  auto entry = write::synced_entry(p, doc_id(1), rev_id(1), hash_of("12345"));
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->document_id, doc_id(1));
  EXPECT_EQ(entry->size, 5u);
  EXPECT_GT(entry->mtime_unix, 0);
}

struct HeadFixture {
  DocumentId document = doc_id(1);
  DocumentRevisionId revision = rev_id(7);
  std::string content = "head content";
  ContentHash sha = hash_of("head content");
  conflict::Head head() const { return {content, document, revision, sha}; }
};

TEST(DriveConflict, LocalEditMovesBesideTheHead) {
  TempDrive d;
  HeadFixture h;
  veltranquist_bridge::obs::capture::Capture logs;
  d.put("notes/plan.md", "my edit");
  DriveState state;
  auto notice = conflict::keep_local_beside(d.root, "Studio-Mac", state, "notes/plan.md", h.head());
  ASSERT_THAT(notice, IsOk());
  EXPECT_EQ(notice->path, "notes/plan.md");
  EXPECT_EQ(notice->sibling, "notes/plan (conflict from Studio-Mac).md");
  EXPECT_EQ(notice->head_revision_id, h.revision);
  EXPECT_EQ(TempDrive::read(d.path("notes/plan.md")), "head content");
  EXPECT_EQ(TempDrive::read(d.path(notice->sibling)), "my edit");
  EXPECT_EQ(state.entries.at("notes/plan.md").revision_id, h.revision);
  EXPECT_EQ(state.entries.count(notice->sibling), 0u);
  EXPECT_EQ(state.conflicts, std::vector{*notice});
  EXPECT_THAT(DriveState::load(d.root.state_path()), IsOkAnd(state));
  EXPECT_EQ(logs.with_message("drive kept a conflicting local edit beside the head revision").size(), 1u);

  EXPECT_FALSE(conflict::prune_resolved(d.root, state));
  fs::remove(d.path(notice->sibling));
  EXPECT_TRUE(conflict::prune_resolved(d.root, state));
  EXPECT_TRUE(state.conflicts.empty());
}

TEST(DriveConflict, NoLocalFileOnlyWritesTheHead) {
  TempDrive d;
  HeadFixture h;
  DriveState state;
  auto notice = conflict::keep_local_beside(d.root, "m", state, "a.md", h.head());
  ASSERT_THAT(notice, IsOk());
  EXPECT_EQ(TempDrive::read(d.path("a.md")), "head content");
  EXPECT_FALSE(fs::exists(d.path(notice->sibling)));
  EXPECT_TRUE(conflict::prune_resolved(d.root, state));
}

TEST(DriveConflict, FailedHeadWriteMovesTheEditBack) {
  TempDrive d;
  HeadFixture h;
  h.sha = hash_of("something else");  // the head write refuses the content
  d.put("a.md", "my edit");
  DriveState state;
  auto notice = conflict::keep_local_beside(d.root, "m", state, "a.md", h.head());
  ASSERT_THAT(notice, HoldsError<DriveError::BlobDigest>());
  EXPECT_EQ(TempDrive::read(d.path("a.md")), "my edit");
  EXPECT_FALSE(fs::exists(d.path("a (conflict from m).md")));
  EXPECT_EQ(state, DriveState{});
  EXPECT_FALSE(fs::exists(d.root.state_path()));
}

TEST(DriveConflict, PruneDropsNoticesWithRefusedSiblings) {
  TempDrive d;
  d.put("kept (conflict from m).md", "x");
  DriveState state;
  state.conflicts = {{"kept.md", "kept (conflict from m).md", rev_id(1), {}},
                     {"bad.md", "../bad.md", rev_id(2), {}},
                     {"gone.md", "gone (conflict from m).md", rev_id(3), {}}};
  EXPECT_TRUE(conflict::prune_resolved(d.root, state));
  ASSERT_EQ(state.conflicts.size(), 1u);
  EXPECT_EQ(state.conflicts[0].path, "kept.md");
}

}  // namespace
