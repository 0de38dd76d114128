/*
 * Runs the Drive folder's writing side against a real temporary folder and checks both the result
 * of a call and what is left on disk. Content is staged under a temporary name at the top of the
 * folder, checked against its digest, then put at its path, so the tests list whole folders to
 * catch leftovers. The conflict tests build on that: a local edit is moved to a sibling name, the
 * staged head takes its place, and a notice is kept in the state until the sibling is gone. The
 * last group puts links, pipes, sockets and impossible names in the way and expects a refusal with
 * nothing changed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>

#include <veltranquist_bridge/drive/conflict.hpp>
#include <veltranquist_bridge/drive/hash.hpp>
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

// Directory iteration has no set order, so the names are sorted to compare with a fixed list. Dot
// files are included, which is how a leftover staged download would show up. Folders below are
// listed by name but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Permission bits do not hold root back, so a test that relies on a read-only folder asks this
// first. The effective user is the one the kernel checks.
bool is_root() { return ::geteuid() == 0; }

TEST(DriveWrite, VerifiedWriteChecksFirstAndCreatesFolders) {
  TempDrive d;
  fs::create_directories(d.root.dir);
  const auto target = d.path("deep/er/plan.md");
  EXPECT_THAT(write::write_verified(d.root, "deep/er/plan.md", "new", hash_of("new")), IsOk());
  EXPECT_EQ(TempDrive::read(target), "new");
  struct stat st {};
  ::stat(target.c_str(), &st);
  // st_mode also carries the file type, so the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The digest belongs to "other", not to the bytes given, so the write has to fail before the
  // target is touched. The two listings below then show that no staged file stays beside the
  // target or at the top of the folder.
  auto refused = write::write_verified(d.root, "deep/er/plan.md", "tampered", hash_of("other"));
  EXPECT_THAT(refused, HoldsError<DriveError::BlobDigest>());
  EXPECT_EQ(TempDrive::read(target), "new");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"plan.md"});
  EXPECT_EQ(names_in(d.root.dir), std::vector<std::string>{"deep"});
}

TEST(DriveWrite, FailedWriteLeavesTheOldFileWhole) {
  if (is_root()) GTEST_SKIP() << "root writes into read-only folders";
  TempDrive d;
  const auto target = d.put("ro/plan.md", "old content");
  ::chmod(d.path("ro").c_str(), 0555);
  // Mode 0555 lets no name be added or replaced in "ro", whatever the file's own bits allow. The
  // top of the folder is still writable, so a download can be staged there and must be cleaned up
  // when the last step fails.
  auto failed = write::write_verified(d.root, "ro/plan.md", "new", hash_of("new"));
  ASSERT_THAT(failed, HoldsError<DriveError::Io>());
  // Just the start is compared, because the rest is the reason for the failure.
  EXPECT_TRUE(failed.error().message().starts_with("verified write " + target.string() + ": "));
  EXPECT_EQ(TempDrive::read(target), "old content");
  EXPECT_EQ(names_in(d.path("ro")), std::vector<std::string>{"plan.md"});
  EXPECT_EQ(names_in(d.root.dir), std::vector<std::string>{"ro"});  // no download left behind

  // A plain file now has the name that the next path needs as a folder.
  d.put("file", "x");
  auto no_folder = write::write_verified(d.root, "file/sub.md", "new", hash_of("new"));
  ASSERT_THAT(no_folder, HoldsError<DriveError::Io>());
  // The file in the folder's place is met when the target is looked at, before any folder is made.
  EXPECT_TRUE(no_folder.error().message().starts_with("open folder " + d.path("file").string() + ": "))
      << no_folder.error().message();
}

TEST(DriveWrite, MoveCreatesFoldersAndReportsTheSource) {
  TempDrive d;
  const auto from = d.put("a.md", "a");
  EXPECT_THAT(write::move_file(d.root, "a.md", "x/y/a.md"), IsOk());
  EXPECT_EQ(TempDrive::read(d.path("x/y/a.md")), "a");
  // The first move emptied a.md, so this one has no source. The message must name the source path,
  // not the destination.
  auto missing = write::move_file(d.root, "a.md", "b.md");
  ASSERT_THAT(missing, HoldsError<DriveError::Io>());
  EXPECT_TRUE(missing.error().message().starts_with("move " + from.string() + ": "));
}

TEST(DriveWrite, TrashKeepsEveryDeletedDocument) {
  TempDrive d;
  auto nothing = write::move_to_trash(d.root, "notes/plan.md");
  ASSERT_THAT(nothing, IsOk());
  // Success holds an optional path: empty means there was nothing to move. In that case even the
  // trash folder is not created.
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
  // Both deletions come from the same path, so the stamp in the trash path is what keeps the
  // second from replacing the first.
  EXPECT_NE(**first, **second);
  for (const auto& [moved, content] : {std::pair{**first, "one"}, std::pair{**second, "two"}}) {
    EXPECT_EQ(TempDrive::read(moved), content);
    // The trash keeps the document's own folders below a stamp: trash/stamp/notes/plan.md. Three
    // steps up from the file pass notes and the stamp and arrive at the trash folder.
    EXPECT_EQ(moved.parent_path().parent_path().parent_path(), d.root.trash_dir());
    EXPECT_EQ(moved.filename(), "plan.md");
  }
  EXPECT_FALSE(fs::exists(d.path("notes/plan.md")));
}

TEST(DriveWrite, TrashTakesOnlyTheDocumentsFile) {
  TempDrive d;
  // The document's file was replaced by a folder of the user's own.
  d.put("notes/plan.md/mine.txt", "never uploaded");
  fs::create_directories(d.path("other"));
  // A relative link is resolved from the folder that holds it, so other/link.md leads to the real
  // notes folder.
  fs::create_symlink("../notes", d.path("other/link.md"));
  for (std::string_view path : {"notes/plan.md", "other/link.md"}) {
    auto trashed = write::move_to_trash(d.root, path);
    ASSERT_THAT(trashed, IsOk());
    // Something other than a regular file at the path counts as nothing to trash: the call
    // succeeds with an empty result and the folder or link stays where it is.
    EXPECT_FALSE(*trashed) << path;
  }
  EXPECT_EQ(TempDrive::read(d.path("notes/plan.md/mine.txt")), "never uploaded");
  EXPECT_TRUE(fs::is_symlink(d.path("other/link.md")));
  EXPECT_FALSE(fs::exists(d.root.trash_dir()));
}

TEST(DriveWrite, ConflictCopyNames) {
  struct Case {
    std::string path;
    unsigned n;
    std::string want;
  };
  // The label goes before the last dot of the file name, and a number is added from the second
  // copy on. A leading dot starts no extension, a dot in a folder name does not count, and a dot
  // at the very end is kept as an empty extension.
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

TEST(DriveWrite, ConflictCopyOfALongNameStillFitsTheFileSystem) {
  // A file name may hold 255 bytes. This tail takes 30, so 225 of the 250 letters remain; the " 2"
  // of a second copy costs two more and leaves 223.
  const std::string tail = " (conflict from studio-mac).md";
  const auto copy = write::conflict_sibling_name("notes/" + std::string(250, 'n') + ".md", "studio-mac", 1);
  EXPECT_EQ(copy, "notes/" + std::string(255 - tail.size(), 'n') + tail);
  EXPECT_EQ(write::conflict_sibling_name(std::string(250, 'n') + ".md", "studio-mac", 2),
            std::string(255 - tail.size() - 2, 'n') + " (conflict from studio-mac) 2.md");
  // Characters are cut whole: after "x", the 224 bytes left hold 74 three-byte ones.
  std::string wide = "x";
  // Each round adds one character of three bytes, making 241 bytes with the "x". With the tail
  // that is 271, so the name must be cut. A 75th character would need 225 bytes where 224 are
  // left, and 74 give a name of 253.
  for (int i = 0; i < 80; ++i) wide += "\xe6\x96\x87";
  EXPECT_EQ(write::conflict_sibling_name(wide + ".md", "studio-mac", 1), wide.substr(0, 1 + 74 * 3) + tail);
  // An extension that leaves no room keeps the name as it is; the file system refuses it.
  const std::string ext(252, 'e');
  // The dot and extension take 253 bytes and the label 18, so even a one-letter stem comes to 272.
  // The stem is not cut to nothing.
  EXPECT_EQ(write::conflict_sibling_name("a." + ext, "m", 1), "a (conflict from m)." + ext);
}

TEST(DriveWrite, FreeConflictCopyFillsGapsFirst) {
  TempDrive d;
  // The notes folder does not exist yet, and a missing folder simply means that the first name is
  // free.
  EXPECT_THAT(write::free_conflict_sibling(d.root, "notes/plan.md", "m"),
              IsOkAnd(std::string("notes/plan (conflict from m).md")));
  d.put("notes/plan (conflict from m).md", "1");
  d.put("notes/plan (conflict from m) 3.md", "3");
  // The first name and number 3 are taken, so the search counts up from 1 and stops at 2 rather
  // than going on after the highest number.
  EXPECT_THAT(write::free_conflict_sibling(d.root, "notes/plan.md", "m"),
              IsOkAnd(std::string("notes/plan (conflict from m) 2.md")));
  // The label becomes part of the path, so separators and dots in it are held to the same path
  // rules as the document's own path.
  EXPECT_THAT(write::free_conflict_sibling(d.root, "a.md", "bad/../label"), HoldsError<DriveError::BadPath>());
}

TEST(DriveWrite, SyncedEntryReadsTheFileAsItIsNow) {
  TempDrive d;
  auto p = d.put("a.md", "12345");
  auto entry = write::synced_entry(p, doc_id(1), rev_id(1), hash_of("12345"));
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->document_id, doc_id(1));
  EXPECT_EQ(entry->size, 5u);
  // Times are kept in whole seconds, so a later edit of the same length within this second would
  // leave size and time unchanged. Storing 0 keeps the entry from matching such a file.
  EXPECT_EQ(entry->mtime_unix, 0) << "a file written in the current second may change again within it";
  // A minute back is clear of the current second, so the real time may now be recorded.
  const std::time_t past = ::time(nullptr) - 60;
  const timespec times[2] = {{.tv_sec = past, .tv_nsec = 0}, {.tv_sec = past, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  entry = write::synced_entry(p, doc_id(1), rev_id(1), hash_of("12345"));
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->mtime_unix, past);
}

// A crash leaves its staged download at the top of the folder. The next sync
// removes it, but never one a live writer (here or in another process) holds,
// one just made, or anything that only looks like one.
TEST(DriveWrite, SweepRemovesOnlyAbandonedDownloads) {
  TempDrive d;
  fs::create_directories(d.root.dir);
  // Sets both file times far in the past without following a link. A failed ASSERT in here leaves
  // only the lambda, not the test.
  const auto age = [&](const std::string& name) {
    const timespec old[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0}, {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d.root.dir / name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  // The stream is a temporary that closes at the end of its statement. The time must be set after
  // that, or the flushed write would make the file new again.
  const auto put = [&](const std::string& name, bool old) {
    std::ofstream(d.root.dir / name) << "partial";
    if (old) age(name);
  };
  // Old, unlocked and with both the prefix and the ending, this is the one file the first sweep
  // may take. Each of the three after it lacks one of those: age, ending or prefix.
  put(".drive-download-0123456789abcdef0123456789abcdef.part", true);
  put(".drive-download-fresh.part", false);
  put(".drive-download-notes.md", true);
  put("notes.part", true);
  fs::create_directory(d.root.dir / ".drive-download-folder.part");
  // Held by a writer in another process: its lock is on another open of the file.
  put(".drive-download-held.part", true);
  // A flock belongs to the open file, not to the process, so this separate open conflicts with the
  // sweep's own just as another process's would. Read access is enough to take the lock.
  const int held = ::open((d.root.dir / ".drive-download-held.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // This process's own download, still coming in, with a time that says old.
  auto live = write::StagedBlob::create(d.root);
  ASSERT_THAT(live, IsOk());
  ASSERT_THAT(live->append("half"), IsOk());
  std::string live_name;
  // The staged name is not known in advance, so it is found by its shape: 16 bytes of prefix, 32
  // in the middle and 5 of ending. The abandoned file has the same length and is left out by name.
  for (const auto& name : names_in(d.root.dir))
    if (name.starts_with(".drive-download-") && name.size() == 16 + 32 + 5 &&
        name != ".drive-download-0123456789abcdef0123456789abcdef.part")
      live_name = name;
  ASSERT_FALSE(live_name.empty());
  // This comes after the append, which would have renewed the time. Age no longer protects the
  // file, so surviving the sweep has to come from its being in use.
  age(live_name);

  EXPECT_EQ(write::sweep_abandoned_downloads(d.root), 1u);
  std::vector<std::string> left = {".drive-download-folder.part",
                                   ".drive-download-fresh.part",
                                   ".drive-download-held.part",
                                   ".drive-download-notes.md",
                                   live_name,
                                   "notes.part"};
  // The live name can sort anywhere among the others that share its prefix.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(d.root.dir), left);
  ::close(held);
  // Closing the only descriptor of that open released its lock. The live download is still in use,
  // so the count is again one.
  EXPECT_EQ(write::sweep_abandoned_downloads(d.root), 1u) << "the lock gone, the file is abandoned";
}

struct HeadFixture {
  DocumentId document = doc_id(1);
  DocumentRevisionId revision = rev_id(7);
  // This digest must match the text that head() appends; change them together.
  ContentHash sha = hash_of("head content");
  // Kept in the fixture rather than in head(), so the staged file is still there while the
  // returned head is used. The fixture therefore has to outlive the call it feeds.
  std::optional<write::StagedBlob> blob;
  // The head staged in the folder, as a download leaves it.
  conflict::Head head(const TempDrive& d) {
    fs::create_directories(d.root.dir);
    blob.emplace(*write::StagedBlob::create(d.root));
    EXPECT_THAT(blob->append("head content"), IsOk());
    EXPECT_THAT(blob->finish(hash_of("head content")), IsOk());
    return {*blob, document, revision, sha};
  }
};

TEST(DriveConflict, LocalEditMovesBesideTheHead) {
  TempDrive d;
  HeadFixture h;
  // Made before the call, so that the line logged during it is caught.
  veltranquist_bridge::obs::capture::Capture logs;
  d.put("notes/plan.md", "my edit");
  DriveState state;
  auto notice = conflict::keep_local_beside(d.root, "Studio-Mac", state, "notes/plan.md", h.head(d));
  ASSERT_THAT(notice, IsOk());
  EXPECT_EQ(notice->path, "notes/plan.md");
  EXPECT_EQ(notice->sibling, "notes/plan (conflict from Studio-Mac).md");
  EXPECT_EQ(notice->head_revision_id, h.revision);
  EXPECT_EQ(TempDrive::read(d.path("notes/plan.md")), "head content");
  EXPECT_EQ(TempDrive::read(d.path(notice->sibling)), "my edit");
  // The entry at the path now stands for the head revision. The moved edit matches no known
  // revision, so its new name gets no entry.
  EXPECT_EQ(state.entries.at("notes/plan.md").revision_id, h.revision);
  EXPECT_EQ(state.entries.count(notice->sibling), 0u);
  EXPECT_EQ(state.conflicts, std::vector{*notice});
  // The state is saved as part of the call, not left to the caller: what loads from disk equals
  // what is in memory.
  EXPECT_THAT(DriveState::load(d.root.state_path()), IsOkAnd(state));
  EXPECT_EQ(logs.with_message("drive kept a conflicting local edit beside the head revision").size(), 1u);

  // The result says whether a notice was dropped. While the sibling exists the conflict is open;
  // removing the file is what settles it.
  EXPECT_FALSE(conflict::prune_resolved(d.root, state));
  fs::remove(d.path(notice->sibling));
  EXPECT_TRUE(conflict::prune_resolved(d.root, state));
  EXPECT_TRUE(state.conflicts.empty());
}

TEST(DriveConflict, ALongNameKeepsItsEditBesideTheHead) {
  TempDrive d;
  HeadFixture h;
  // At 253 bytes the name is valid by itself, but the 27 bytes of the label would take it to 280.
  // The stem is cut to 225, which fills the limit exactly.
  const std::string name = std::string(250, 'n') + ".md";
  d.put(name, "my edit");
  DriveState state;
  auto notice = conflict::keep_local_beside(d.root, "studio-mac", state, name, h.head(d));
  ASSERT_THAT(notice, IsOk());
  EXPECT_EQ(notice->sibling.size(), 255u);
  EXPECT_EQ(TempDrive::read(d.path(notice->sibling)), "my edit");
  EXPECT_EQ(TempDrive::read(d.path(name)), "head content");
}

TEST(DriveConflict, NoLocalFileOnlyWritesTheHead) {
  TempDrive d;
  HeadFixture h;
  DriveState state;
  auto notice = conflict::keep_local_beside(d.root, "m", state, "a.md", h.head(d));
  ASSERT_THAT(notice, IsOk());
  EXPECT_EQ(TempDrive::read(d.path("a.md")), "head content");
  EXPECT_FALSE(fs::exists(d.path(notice->sibling)));
  // A notice was recorded although no edit was there to move, so the first prune finds its sibling
  // absent and drops it.
  EXPECT_TRUE(conflict::prune_resolved(d.root, state));
}

TEST(DriveConflict, FailedHeadWriteMovesTheEditBack) {
  TempDrive d;
  HeadFixture h;
  d.put("a.md", "my edit");
  // A download that never finished cannot be put in place.
  write::StagedBlob unfinished = *write::StagedBlob::create(d.root);
  const conflict::Head failing{unfinished, h.document, h.revision, h.sha};
  DriveState state;
  auto notice = conflict::keep_local_beside(d.root, "m", state, "a.md", failing);
  ASSERT_THAT(notice, HoldsError<DriveError::Io>());
  // The edit is moved aside before the head is put in place, so a failure at the second step has
  // to undo the first. State in memory and on disk must also show no trace of the attempt.
  EXPECT_EQ(TempDrive::read(d.path("a.md")), "my edit");
  EXPECT_FALSE(fs::exists(d.path("a (conflict from m).md")));
  EXPECT_EQ(state, DriveState{});
  EXPECT_FALSE(fs::exists(d.root.state_path()));
}

TEST(DriveConflict, PruneDropsNoticesWithRefusedSiblings) {
  TempDrive d;
  d.put("kept (conflict from m).md", "x");
  DriveState state;
  // One sibling is on disk, one climbs out of the folder and is refused as a path, and one is well
  // formed but absent. Only the first keeps its notice; a refused path must not keep one alive for
  // good.
  state.conflicts = {{"kept.md", "kept (conflict from m).md", rev_id(1), {}},
                     {"bad.md", "../bad.md", rev_id(2), {}},
                     {"gone.md", "gone (conflict from m).md", rev_id(3), {}}};
  EXPECT_TRUE(conflict::prune_resolved(d.root, state));
  ASSERT_EQ(state.conflicts.size(), 1u);
  EXPECT_EQ(state.conflicts[0].path, "kept.md");
}

// A folder outside the Drive, reached through links the user (or anyone
// writing into the folder) put inside it.
struct LinkedDrive {
  TempDrive d;
  // Members are set up in the order they are declared, so d has to stay above this line.
  fs::path outside = d.tmp.path() / "outside";
  LinkedDrive() {
    fs::create_directories(outside);
    std::ofstream(outside / "x.md") << "outside bytes";
    fs::create_directories(d.root.dir);
    // One link stands for a folder in the middle of a path, the other for the document itself at
    // its end.
    fs::create_directory_symlink(outside, d.path("link"));
    fs::create_symlink(outside / "x.md", d.path("leaf.md"));
  }
  std::vector<std::string> outside_names() const { return names_in(outside); }
};

TEST(DriveBeneath, NothingReachesThroughALink) {
  LinkedDrive l;
  using Reason = DriveError::PathRefused::Reason;
  // The calls return different value types, so the check takes any result. A success gives a null
  // error and so counts as no refusal.
  auto is_refusal = [](const auto& r, Reason reason) {
    const auto* e = r ? nullptr : r.error().template as<DriveError::PathRefused>();
    return e && e->reason == reason;
  };
  EXPECT_TRUE(is_refusal(write::write_verified(l.d.root, "link/x.md", "new", hash_of("new")), Reason::Link));
  // The folder "deeper" does not exist behind the link, so the link must be noticed before missing
  // folders are made, or one would appear outside.
  EXPECT_TRUE(is_refusal(write::write_verified(l.d.root, "link/deeper/y.md", "new", hash_of("new")), Reason::Link));
  EXPECT_TRUE(is_refusal(write::write_verified(l.d.root, "leaf.md", "new", hash_of("new")), Reason::Link));
  EXPECT_TRUE(is_refusal(write::move_to_trash(l.d.root, "link/x.md"), Reason::Link));
  // The source is an ordinary file, so the refusal that follows can only come from the
  // destination.
  l.d.put("mine.md", "mine");
  EXPECT_TRUE(is_refusal(write::move_file(l.d.root, "mine.md", "link/mine.md"), Reason::Link));
  EXPECT_TRUE(is_refusal(write::move_file(l.d.root, "link/x.md", "stolen.md"), Reason::Link));
  EXPECT_TRUE(is_refusal(write::free_conflict_sibling(l.d.root, "link/x.md", "m"), Reason::Link));

  EXPECT_EQ(l.outside_names(), std::vector<std::string>{"x.md"});
  EXPECT_EQ(TempDrive::read(l.outside / "x.md"), "outside bytes");
  // The link is neither written through nor replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(l.d.path("leaf.md")));
  EXPECT_EQ(TempDrive::read(l.d.path("mine.md")), "mine");
  EXPECT_FALSE(fs::exists(l.d.root.trash_dir() / "x.md"));
  auto text = write::write_verified(l.d.root, "link/x.md", "new", hash_of("new")).error().message();
  EXPECT_EQ(text, "gateway path \"link/x.md\" passes through a link in the Drive folder; it was left alone");
}

TEST(DriveBeneath, ATrashThatIsALinkIsRefused) {
  LinkedDrive l;
  // Here the document's path is plain and the trash folder itself is the link. Following it would
  // carry the deleted file out of the Drive, so the document stays in place instead.
  fs::create_directory_symlink(l.outside, l.d.root.trash_dir());
  l.d.put("gone.md", "deleted remotely");
  EXPECT_THAT(write::move_to_trash(l.d.root, "gone.md"), HoldsError<DriveError::PathRefused>());
  EXPECT_EQ(TempDrive::read(l.d.path("gone.md")), "deleted remotely");
  EXPECT_EQ(l.outside_names(), std::vector<std::string>{"x.md"});
}

TEST(DriveBeneath, SpecialFilesAreNeverOpened) {
  TempDrive d;
  fs::create_directories(d.root.dir);
  ASSERT_EQ(::mkfifo(d.path("pipe.md").c_str(), 0644), 0);
  const int sock = bind_unix_socket(d.path("sock.md"));
  ASSERT_GE(sock, 0);
  for (const char* name : {"pipe.md", "sock.md"}) {
    SCOPED_TRACE(name);
    // A pipe with no writer would block a plain open for good.
    EXPECT_THAT(write::file_exists(d.root, name), HoldsError<DriveError::PathRefused>());
    // Something that is not a regular file is not replaced either, although a rename over it would
    // work.
    EXPECT_THAT(write::write_verified(d.root, name, "new", hash_of("new")), HoldsError<DriveError::PathRefused>());
    // This call takes a full path with no Drive root, and reports an ordinary I/O error instead of
    // a refused path.
    EXPECT_THAT(veltranquist_bridge::drive::hash::hash_file(d.path(name)), HoldsError<DriveError::Io>());
  }
  ::close(sock);
  EXPECT_TRUE(fs::is_fifo(d.path("pipe.md")));
}

TEST(DriveBeneath, NamesTheFileSystemCannotHoldAreRefused) {
  TempDrive d;
  fs::create_directories(d.root.dir);
  using Reason = DriveError::PathRefused::Reason;
  // The limit is 255 bytes for each part of a path, so 256 is the first length to fail. The last
  // name is built with its length, 7, because a plain string would end at the zero byte and become
  // "nul".
  const struct {
    std::string path;
    Reason reason;
  } cases[] = {
      {std::string(300, 'a') + ".md", Reason::NameTooLong},
      {"dir/" + std::string(256, 'b'), Reason::NameTooLong},
      {std::string("nul\0.md", 7), Reason::Unrepresentable},
  };
  for (const auto& c : cases) {
    auto r = write::write_verified(d.root, c.path, "new", hash_of("new"));
    ASSERT_THAT(r, HoldsError<DriveError::PathRefused>());
    EXPECT_EQ(r.error().as<DriveError::PathRefused>()->reason, c.reason);
    EXPECT_TRUE(r.error().refuses_document());
  }
  // Even "dir" is absent, so the whole path was checked before its first folder was made.
  EXPECT_EQ(names_in(d.root.dir), std::vector<std::string>{});
}

}  // namespace
