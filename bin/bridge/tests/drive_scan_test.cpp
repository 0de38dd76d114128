/*
 * Checks the scan of the Drive folder and the content digests against real files, whose times,
 * modes, links and pipes are set through system calls. The scan tests climb from the rule for one
 * name, through the walk and the metadata of one file, to the comparison of the folder with a
 * recorded state. States are built by hand from `hash_of` digests, and the settled files one scan
 * gives are fed back into the same state. Tests that take permissions away set the modes first,
 * then drop root's powers, and give the folder's mode back before asserting. The digest tests
 * compare hashing a file with hashing the same bytes in memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <veltranquist_bridge/drive/hash.hpp>
#include <veltranquist_bridge/drive/scan.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

#include "drive_test_support.hpp"

namespace {

using namespace veltranquist_bridge::drive_test;
using veltranquist_bridge::drive::DriveError;
using veltranquist_bridge::drive::DriveState;
using veltranquist_bridge::testing::HoldsError;
using veltranquist_bridge::testing::IsOk;
namespace scan = veltranquist_bridge::drive::scan;
namespace dhash = veltranquist_bridge::drive::hash;

// Keeps the order of the walk, so a comparison with the result checks the sorting as well as the
// set of files.
std::vector<std::string> relatives(const std::vector<scan::LocalFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.relative);
  return out;
}

TEST(DriveScan, IgnoreRule) {
  // Covers a leading dot, a leading "~$", a trailing "~", and the endings .tmp and .crdownload,
  // where "Scratch.TMP" shows that case does not matter.
  for (std::string_view name : {".DS_Store", ".trash", ".drive-state.json", ".git", "~$Budget.xlsx", "notes.md~",
                                "Scratch.TMP", "video.crdownload", "~$Plan.docx", "a.tmp"})
    EXPECT_TRUE(scan::is_ignored(name)) << name;
  // Near misses: an ending counts only at the end and with its dot ("my.tmp.md", "tmp"), and a
  // leading "~" counts only with "$" behind it.
  for (std::string_view name : {"notes.md", "archive.tar.gz", "tmp", "my.tmp.md", "crdownload", "~plan.md"})
    EXPECT_FALSE(scan::is_ignored(name)) << name;
}

TEST(DriveScan, WalkListsSyncableRegularFilesInByteOrder) {
  TempDrive d;
  // TempDrive only names its folder and the first `put` creates it, so this walks a folder that
  // does not exist: that is an empty list, not an error.
  auto none = scan::walk(d.root);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
  d.put("a.md", "a");
  d.put("B.md", "B");
  d.put("a/b.md", "ab");
  // "config" and, below, "x.md" are acceptable names in themselves; they are left out because a
  // folder above them is ignored.
  d.put(".git/config", "x");
  d.put("sub/.hidden/x.md", "x");
  d.put("~$lock.docx", "x");
  d.put(".drive-state.json", "{}");
  d.put(".trash/20260101T000000.000Z/a.md", "old");
  // A hard link is a regular file under each of its names, so both names are expected.
  d.put("hard.md", "h");
  ::link(d.path("hard.md").c_str(), d.path("hard2.md").c_str());
  // Links are not followed. Otherwise the content of a.md would be listed again as link.md, and
  // a/b.md again as linkdir/b.md.
  fs::create_symlink(d.path("a.md"), d.path("link.md"));
  fs::create_directory_symlink(d.path("a"), d.path("linkdir"));
  ::mkfifo(d.path("pipe").c_str(), 0600);
  // The byte 0xff never occurs in UTF-8, so the folder's name is not valid text, and the
  // well-named file below it is left out with it.
  d.put(std::string("bad\xff") + "/x.md", "x");

  auto files = scan::walk(d.root);
  ASSERT_THAT(files, IsOk());
  // Bytes are compared, not letters: 'B' (0x42) comes before 'a' (0x61), and "a.md" before
  // "a/b.md" because '.' (0x2e) is below '/' (0x2f).
  EXPECT_EQ(relatives(*files), (std::vector<std::string>{"B.md", "a.md", "a/b.md", "hard.md", "hard2.md"}));
  EXPECT_EQ((*files)[2].path, d.path("a/b.md"));
  EXPECT_EQ((*files)[2].size, 2u);
}

TEST(DriveScan, MetadataTimeAndSize) {
  TempDrive d;
  auto p = d.put("a.md", "hello");
  // Nine tenths into the second: the fraction is cut off, so 1'700'000'000 is expected and not the
  // rounded 1'700'000'001.
  struct timespec times[2] = {{1'700'000'000, 900'000'000}, {1'700'000'000, 900'000'000}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  EXPECT_THAT(scan::metadata(p), veltranquist_bridge::testing::IsOkAnd(scan::FileMetadata{1'700'000'000, 5}));
  struct timespec before[2] = {{-100, 0}, {-100, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), before, 0);
  // A time before 1970 is reported as 0, never as a negative number.
  EXPECT_EQ(scan::metadata(p)->mtime_unix, 0);
  auto missing = scan::metadata(d.path("gone.md"));
  ASSERT_THAT(missing, HoldsError<DriveError::Io>());
  EXPECT_TRUE(missing.error().message().starts_with("stat " + d.path("gone.md").string() + ": "));
}

TEST(DriveScan, LocalChangesReadOnlyWhatMayHaveChanged) {
  TempDrive d;
  auto same = d.put("same.md", "same");
  auto touched = d.put("touched.md", "touched");
  auto edited = d.put("edited.md", "edited!");
  auto sneaky = d.put("sneaky.md", "abc");
  d.put("new.md", "new");
  // Takes time and size from the file as it is now, so an entry agrees with the disk unless
  // `content` or `mtime_shift` makes it differ. The file must exist, since the metadata is
  // dereferenced unchecked.
  auto entry = [](const fs::path& p, std::string_view content, std::int64_t mtime_shift = 0) {
    auto m = *scan::metadata(p);
    return veltranquist_bridge::drive::DriveEntryState{doc_id(1), rev_id(1), hash_of(content),
                                                       m.mtime_unix + mtime_shift, m.size};
  };
  DriveState state;
  state.entries["same.md"] = entry(same, "same");
  state.entries["touched.md"] = entry(touched, "touched", -10);  // time moved, content did not
  // The size is the file's own, so the shifted time is what makes the scan look, and the digest of
  // "before" is what proves the edit.
  state.entries["edited.md"] = entry(edited, "before", -10);
  // The digest is wrong on purpose: had the file been read, it would show up among the changes.
  state.entries["sneaky.md"] = entry(sneaky, "xyz");  // same size and second: not read
  // There is no deleted.md to measure, so same.md lends its metadata. An entry without a file is
  // not listed as a change.
  state.entries["deleted.md"] = entry(same, "gone");

  auto changes = scan::local_changes(d.root, state);
  ASSERT_THAT(changes, IsOk());
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].file.relative, "edited.md");
  EXPECT_EQ((*changes)[0].sha256, hash_of("edited!").as_str());
  EXPECT_EQ((*changes)[0].known, state.entries["edited.md"]);
  EXPECT_EQ((*changes)[1].file.relative, "new.md");
  // An empty `known` tells a new file from an edited one, which carries its old entry.
  EXPECT_FALSE((*changes)[1].known);
}

// A time whose second is not over is recorded as 0, and such an entry takes
// the file's time once a scan finds its bytes unedited and its second over.
TEST(DriveScan, AnUneditedFileTakesItsTimeOnceItsSecondIsOver) {
  // The same `now` is passed to each call below, so the results do not depend on how long the test
  // takes.
  const std::int64_t now = scan::clock_second();
  EXPECT_EQ(scan::recordable_time(now - 1, now), now - 1);
  EXPECT_EQ(scan::recordable_time(now, now), 0) << "a write later in this second keeps the time";
  EXPECT_EQ(scan::recordable_time(now + 100, now), 0);

  TempDrive d;
  // A failed ASSERT in a lambda leaves only the lambda; the test itself goes on.
  auto stamp = [](const fs::path& p, std::time_t t) {
    const timespec times[2] = {{.tv_sec = t, .tv_nsec = 0}, {.tv_sec = t, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  stamp(d.put("past.md", "past"), now - 5);
  stamp(d.put("future.md", "future"), now + 100);
  d.put("edited.md", "edited");
  DriveState state;
  // The recorded sizes 4, 6 and 6 are those of the files, so only the digest can show that
  // edited.md was edited.
  state.entries["past.md"] = {doc_id(1), rev_id(1), hash_of("past"), 0, 4};
  state.entries["future.md"] = {doc_id(2), rev_id(1), hash_of("future"), 0, 6};
  state.entries["edited.md"] = {doc_id(3), rev_id(1), hash_of("before"), 0, 6};

  std::vector<scan::SettledFile> settled;
  auto changes = scan::local_changes(d.root, state, &settled);
  ASSERT_THAT(changes, IsOk());
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].file.relative, "edited.md");
  // future.md is unedited too, but its second is not over, so it is neither a change nor settled.
  EXPECT_EQ(settled, (std::vector<scan::SettledFile>{{"past.md", now - 5, 4}}));

  EXPECT_TRUE(scan::settle(state, settled));
  EXPECT_EQ(state.entries["past.md"].mtime_unix, now - 5);
  EXPECT_EQ(state.entries["future.md"].mtime_unix, 0);
  EXPECT_FALSE(scan::settle(state, settled)) << "settling again changes nothing";
}

TEST(DriveScan, AFileOrFolderItMayNotReadIsSkippedAndTheRestIsFound) {
  TempDrive d;
  d.put("a.md", "a");
  d.put("locked/b.md", "b");
  d.put("private.md", "secret");
  d.put("z.md", "z");
  ::chmod(d.path("locked").c_str(), 0);
  ::chmod(d.path("private.md").c_str(), 0);
  // Without this, root would read both in spite of their modes. Being declared after `d`, it gives
  // the powers back before the temporary folder goes.
  const HeldToPermissions held;
  // With an empty state each file is new and needs a digest, so private.md has to be opened and
  // not merely listed.
  auto changes = scan::local_changes(d.root, DriveState{});
  ::chmod(d.path("locked").c_str(), 0755);
  // Asserted only after the mode is given back, because a failure returns at once and would leave
  // a folder that cannot be listed.
  ASSERT_THAT(changes, IsOk());
  std::vector<std::string> found;
  for (const auto& c : *changes) found.push_back(c.file.relative);
  EXPECT_EQ(found, (std::vector<std::string>{"a.md", "z.md"}));
}

TEST(DriveScan, AnUnreadableDriveFolderEndsTheWalk) {
  TempDrive d;
  d.put("a.md", "a");
  ::chmod(d.root.dir.c_str(), 0);
  const HeldToPermissions held;
  auto files = scan::walk(d.root);
  ::chmod(d.root.dir.c_str(), 0755);
  // Unlike a locked folder further down, the Drive folder itself gives an error: an empty list
  // would look the same as an empty Drive.
  ASSERT_THAT(files, HoldsError<DriveError::Io>());
  EXPECT_TRUE(files.error().message().starts_with("list " + d.root.dir.string() + ": "));
}

TEST(DriveHash, FilesAndBytes) {
  TempDrive d;
  const std::string big(200'000, 'x');  // several 64 KiB pieces
  auto p = d.put("big.bin", big);
  auto digest = dhash::hash_file(p);
  ASSERT_THAT(digest, IsOk());
  // 200'000 bytes are three pieces of 65'536 and a rest of 3'392, so a piece lost or a short last
  // piece mishandled would change the digest.
  EXPECT_EQ(digest->sha256, dhash::hash_bytes(big));
  EXPECT_EQ(digest->bytes, big.size());
  auto empty = dhash::hash_file(d.put("empty", ""));
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->bytes, 0u);
  auto missing = dhash::hash_file(d.path("none"));
  ASSERT_THAT(missing, HoldsError<DriveError::Io>());
  EXPECT_TRUE(missing.error().message().starts_with("open for hashing "));
  fs::create_directories(d.path("folder"));
  auto folder = dhash::hash_file(d.path("folder"));
  ASSERT_THAT(folder, HoldsError<DriveError::Io>());
  // Refused when opened, before any read: the same check keeps pipes from blocking it.
  EXPECT_EQ(folder.error().message(),
            "open for hashing " + d.path("folder").string() + ": not a regular file; it is not read");
  // The result is asserted because a missing pipe would give the same Io error and prove nothing.
  // No one writes to the pipe, so a plain blocking open would hang here.
  ASSERT_EQ(::mkfifo(d.path("pipe").c_str(), 0644), 0);
  EXPECT_THAT(dhash::hash_file(d.path("pipe")), HoldsError<DriveError::Io>());
}

TEST(DriveHash, VerifyNamesBothDigests) {
  EXPECT_THAT(dhash::verify(hash_of("abc"), "abc"), IsOk());
  auto wrong = dhash::verify(hash_of("abc"), "abd");
  ASSERT_THAT(wrong, HoldsError<DriveError::BlobDigest>());
  // The expected digest is named first and the one that arrived second.
  EXPECT_EQ(wrong.error().message(), "blob " + hash_of("abc").as_str() + " arrived with digest " +
                                         hash_of("abd").as_str() + "; it was not written");
}

}  // namespace
