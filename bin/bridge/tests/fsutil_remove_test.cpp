/*
 * Checks two ways to delete: remove_verified reports failure and counts a path that is already
 * missing as success, while the leftover helpers return nothing and must come back normally even
 * when nothing could be deleted.
 */
#include <veltranquist_bridge/fsutil/remove.hpp>

#include "fsutil_test_support.hpp"

namespace veltranquist_bridge::fsutil::remove {
namespace {

namespace fs = std::filesystem;
using fsutil_test::spit;
using fsutil_test::TempDir;

TEST(RemoveVerified, MissingPathIsSuccess) {
  TempDir dir;
  EXPECT_TRUE(remove_verified(dir / "never-existed"));
}

TEST(RemoveVerified, RemovesFilesAndLinksButNotWhatTheyPointAt) {
  TempDir dir;
  spit(dir / "user.json", "{}");
  ASSERT_TRUE(remove_verified(dir / "user.json"));
  EXPECT_FALSE(fs::exists(dir / "user.json"));

  spit(dir / "real", "x");
  fs::create_symlink(dir / "real", dir / "link");
  // Its target never existed, so a removal that first looked through the link would find nothing
  // and leave it there.
  fs::create_symlink(dir / "gone", dir / "dangling");
  ASSERT_TRUE(remove_verified(dir / "link"));
  ASSERT_TRUE(remove_verified(dir / "dangling"));
  // is_symlink looks at the link itself; exists would follow it and call the dangling one missing
  // even if it were still there.
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_FALSE(fs::is_symlink(dir / "dangling"));
  EXPECT_TRUE(fs::exists(dir / "real"));
}

TEST(RemoveVerified, FolderIsNotAFile) {
  TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir / "sub"));
  auto r = remove_verified(dir / "sub");
  ASSERT_FALSE(r);
  // The system's own text is taken from the same error number, so the comparison does not depend
  // on its wording.
  const IoError os = IoError::from_errno(EISDIR);
  EXPECT_EQ(r.error().message(), "remove " + (dir / "sub").string() + ": " + os.message());
  EXPECT_TRUE(r.error().is(std::errc::is_a_directory));
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
}

TEST(RemoveVerified, LookupErrorIsReturnedAsItIs) {
  TempDir dir;
  spit(dir / "file", "x");
  // "file/child": the unlink reports "not a directory", which is not "not found".
  auto r = remove_verified(dir / "file/child");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::not_a_directory));
}

TEST(RemoveLeftover, RemovesWhatIsThereAndNeverFails) {
  TempDir dir;
  // Nested and not empty, so the removal has to be recursive.
  ASSERT_TRUE(fs::create_directories(dir / "staging/a/b"));
  spit(dir / "staging/a/b/f", "x");
  remove_leftover_dir(dir / "staging");
  EXPECT_FALSE(fs::exists(dir / "staging"));
  remove_leftover_dir(dir / "staging");  // already gone

  spit(dir / "leftover", "x");
  remove_leftover_file(dir / "leftover");
  EXPECT_FALSE(fs::exists(dir / "leftover"));
  remove_leftover_file(dir / "leftover");

  // A folder where a file was expected stays, and only a warning is logged.
  ASSERT_TRUE(fs::create_directory(dir / "folder"));
  remove_leftover_file(dir / "folder");
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

}  // namespace
}  // namespace veltranquist_bridge::fsutil::remove
