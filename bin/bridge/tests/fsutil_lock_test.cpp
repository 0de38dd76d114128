/*
 * Checks file locks by opening one path several times, and append files by steering where their
 * lines go. A lock test holds one FileLock and probes the path with a second one. A rotation test
 * hands a SteeredRotation to RotatingFile and keeps shared pointers to its target and its record
 * of opened paths, so it can redirect the next append and see what was opened. An append reports
 * its write and its rotation separately, because a line can be kept although the move to another
 * file failed.
 */
#include <veltranquist_bridge/fsutil/lock.hpp>
#include <veltranquist_bridge/fsutil/rotating_file.hpp>

#include <csignal>
#include <thread>

#include <sys/resource.h>

#include <veltranquist_bridge_testing/matchers.hpp>
#include "fsutil_test_support.hpp"

using veltranquist_bridge::testing::IsOk;

namespace veltranquist_bridge::fsutil {
namespace {

namespace fs = std::filesystem;
using fsutil_test::mode_of;
using fsutil_test::ScopedUmask;
using fsutil_test::slurp;
using fsutil_test::spit;
using fsutil_test::TempDir;

// Throws on failure, so a test stops there instead of going on without a lock file.
FileLock opened(const fs::path& path, LockFileOptions options = {}) {
  auto f = FileLock::open(path, options);
  if (!f) throw std::runtime_error(f.error().message());
  return std::move(*f);
}

// The answer of try_lock; none when it failed.
std::optional<bool> try_take(FileLock& lock, LockMode mode) {
  auto taken = lock.try_lock(mode);
  // An error stays apart from "held by someone else": an empty optional equals neither true nor
  // false, so a failed call cannot pass for an expected refusal.
  if (!taken) return std::nullopt;
  return *taken;
}

// ---- file locks ----

TEST(FileLock, ReadersShareAndAWriterExcludesEveryone) {
  TempDir dir;
  const fs::path p = dir / "outbox.lock";
  struct Case {
    LockMode held, wanted;
    bool taken;
  } cases[] = {
      {LockMode::Shared, LockMode::Shared, true},
      {LockMode::Shared, LockMode::Exclusive, false},
      {LockMode::Exclusive, LockMode::Shared, false},
      {LockMode::Exclusive, LockMode::Exclusive, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.held) * 2 + static_cast<int>(c.wanted));
    // Two opens in one process exclude each other as two processes do.
    auto first = opened(p);
    ASSERT_TRUE(first.lock(c.held));
    auto second = opened(p);
    EXPECT_EQ(try_take(second, c.wanted), c.taken);
    // Closing gives up the lock, and a refused try leaves the second handle usable. In the shared
    // pair the second handle already holds its lock and simply takes it again.
    first.close();
    EXPECT_EQ(try_take(second, c.wanted), true);
  }
}

TEST(FileLock, WaitingLockProceedsOnceTheHolderCloses) {
  TempDir dir;
  const fs::path p = dir / "install.lock";
  auto holder = opened(p);
  ASSERT_TRUE(holder.lock());
  auto waiter = opened(p);
  // Starts as an error, so the check below fails unless the thread really stored the lock's
  // result.
  IoResult<> result = std::unexpected(IoError::other("not run"));
  // The thread may reach the lock before or after the holder closes. Both orders must end with the
  // lock taken, so no pause is needed to force one of them.
  std::thread t([&] { result = waiter.lock(); });
  holder.close();
  // The join has to come before the result is read, since the thread writes it without other
  // synchronisation.
  t.join();
  EXPECT_THAT(result, IsOk());
  auto reader = opened(p);
  // The waiter still holds its lock, and even a reader is refused, so lock() without an argument
  // is exclusive.
  EXPECT_EQ(try_take(reader, LockMode::Shared), false);
}

TEST(FileLock, OpenCreatesWithTheModeAndNeverTruncates) {
  TempDir dir;
  // A fixed umask keeps the expected modes independent of the environment the tests run in.
  ScopedUmask mask(022);
  {
    auto lock = opened(dir / "a.lock");
    EXPECT_EQ(mode_of(dir / "a.lock"), 0644);
    EXPECT_EQ(lock.path(), dir / "a.lock");
  }
  (void)opened(dir / "b.lock", {.mode = kMode0600});
  EXPECT_EQ(mode_of(dir / "b.lock"), 0600);

  spit(dir / "a.lock", "4242\n");
  auto again = opened(dir / "a.lock");
  ASSERT_TRUE(again.lock());
  EXPECT_EQ(slurp(dir / "a.lock"), "4242\n");

  auto missing = FileLock::open(dir / "c.lock", {.create = false});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_FALSE(fs::exists(dir / "c.lock"));
  // Opening creates the lock file but not the folders above it.
  EXPECT_FALSE(FileLock::open(dir / "no" / "such" / "d.lock"));
}

// ---- rotating append files ----

// A rotation a test steers: where lines go, and a size limit.
struct SteeredRotation : Rotation {
  // Shared with the test, which gives the rotation itself away but must still change the target
  // later. It has to be set before the file is opened, because current() dereferences it.
  std::shared_ptr<fs::path> target;
  std::uint64_t limit = 0;  // 0: never full
  std::shared_ptr<std::vector<fs::path>> opened_paths = std::make_shared<std::vector<fs::path>>();

  fs::path current() override { return *target; }
  // Strictly greater: with a limit of 8, a file of 8 bytes may stay and one of 9 is full.
  bool full(std::uint64_t size) const override { return limit != 0 && size > limit; }
  IoResult<> retire(const fs::path& full) override {
    std::error_code ec;
    fs::rename(full, fs::path(full.string() + ".1"), ec);
    if (ec) return std::unexpected(io_context("retire", ec));
    return {};
  }
  // Keeps the order of the files that were really opened; a failed attempt leaves no entry.
  void opened(const fs::path& p) override { opened_paths->push_back(p); }
};

TEST(RotatingFile, MovesToTheNewFileAndKeepsTheOldOneWhenTheMoveFails) {
  TempDir dir;
  auto target = std::make_shared<fs::path>(dir / "day1.log");
  auto rotation = std::make_unique<SteeredRotation>();
  rotation->target = target;
  // Copied before the move below, after which the unique pointer is empty.
  auto opened_paths = rotation->opened_paths;
  auto file = RotatingFile::open(std::move(rotation));
  ASSERT_THAT(file, IsOk());

  ASSERT_TRUE((*file)->append("a\n").write);
  *target = dir / "day2.log";
  // The target is looked up again for this append, so "b" already lands in the second file.
  auto moved = (*file)->append("b\n");
  EXPECT_TRUE(moved.write);
  // The rotation part holds a value only when something went wrong, so empty means the move
  // succeeded or none was due.
  EXPECT_FALSE(moved.rotation);

  // No line is lost when the next file cannot be opened, and the move is tried again.
  *target = dir / "missing" / "day3.log";
  auto failed = (*file)->append("c\n");
  EXPECT_TRUE(failed.write);
  ASSERT_TRUE(failed.rotation);
  EXPECT_EQ(failed.rotation->path, dir / "missing" / "day3.log");
  EXPECT_TRUE(failed.rotation->error.is_not_found());
  EXPECT_EQ((*file)->path(), dir / "day2.log");
  fs::create_directory(dir / "missing");
  // The folder exists now, so the retried move succeeds and "d" is the first line of the third
  // file.
  EXPECT_FALSE((*file)->append("d\n").rotation);

  EXPECT_EQ(slurp(dir / "day1.log"), "a\n");
  EXPECT_EQ(slurp(dir / "day2.log"), "b\nc\n");
  EXPECT_EQ(slurp(dir / "missing" / "day3.log"), "d\n");
  EXPECT_EQ(*opened_paths, (std::vector<fs::path>{dir / "day1.log", dir / "day2.log", dir / "missing" / "day3.log"}));
}

TEST(RotatingFile, FullFileIsRetiredAfterTheLineThatFilledIt) {
  TempDir dir;
  // The five bytes already there count towards the limit: 5 plus the 3 of "ab\n" make exactly 8.
  spit(dir / "activity.jsonl", "12345");
  auto rotation = std::make_unique<SteeredRotation>();
  rotation->target = std::make_shared<fs::path>(dir / "activity.jsonl");
  rotation->limit = 8;
  auto file = RotatingFile::open(std::move(rotation));
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->append("ab\n").write);  // exactly 8: not past the limit
  EXPECT_FALSE(fs::exists(dir / "activity.jsonl.1"));
  // Two more bytes make 10, past the limit of 8. The line is written first and the whole file
  // retired after it, so no line is split between two files, and an empty successor is opened at
  // once.
  auto filled = (*file)->append("c\n");
  EXPECT_TRUE(filled.write);
  EXPECT_FALSE(filled.rotation);
  EXPECT_EQ(slurp(dir / "activity.jsonl.1"), "12345ab\nc\n");
  EXPECT_EQ(slurp(dir / "activity.jsonl"), "");
  ASSERT_TRUE((*file)->append("next\n").write);
  EXPECT_EQ(slurp(dir / "activity.jsonl"), "next\n");
}

// Files of this process stop growing at `bytes`, as on a disk that filled up:
// a write across the limit lands in part, the next one fails.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The signal is ignored before the limit drops, because by default SIGXFSZ kills the process;
    // ignored, the write fails with an error instead.
    saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Only the soft limit is lowered. The hard one stays, so the destructor can raise the limit
    // again without privileges.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undone in the opposite order, so the signal regains its old handling only once the limit is
  // back.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_signal_);
  }
  // A copy would restore the old settings a second time, possibly while another limit is in force.
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_signal_)(int) = nullptr;
};

TEST(RotatingFile, LineThatDidNotFitLeavesNoHalfOfItBehind) {
  TempDir dir;
  spit(dir / "activity.jsonl", "{\"id\":1}\n");
  auto rotation = std::make_unique<SteeredRotation>();
  rotation->target = std::make_shared<fs::path>(dir / "activity.jsonl");
  auto file = RotatingFile::open(std::move(rotation));
  ASSERT_TRUE(file);
  {
    // The file holds 9 bytes and the line would add 9 more. With a limit of 14, five bytes of it
    // fit before the write fails, and those five must be taken back.
    const ScopedFileSizeLimit full(14);
    auto failed = (*file)->append("{\"id\":2}\n");
    EXPECT_FALSE(failed.write);
  }
  EXPECT_EQ(slurp(dir / "activity.jsonl"), "{\"id\":1}\n");
  // With room again, the next line lands whole and on a line of its own.
  ASSERT_TRUE((*file)->append("{\"id\":3}\n").write);
  EXPECT_EQ(slurp(dir / "activity.jsonl"), "{\"id\":1}\n{\"id\":3}\n");
}

TEST(SizeRotation, ReplacesThePreviousGeneration) {
  TempDir dir;
  spit(dir / "a", "new");
  spit(dir / "a.1", "old");
  // The limit is inclusive: 10 bytes are not full, 11 are.
  SizeRotation r(dir / "a", dir / "a.1", 10);
  EXPECT_FALSE(r.full(10));
  EXPECT_TRUE(r.full(11));
  // The older "a.1" is overwritten, so only one earlier generation is kept.
  ASSERT_TRUE(r.retire(dir / "a"));
  EXPECT_EQ(slurp(dir / "a.1"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
  // Nothing to move: the rename's error.
  auto again = r.retire(dir / "a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_not_found());
}

}  // namespace
}  // namespace veltranquist_bridge::fsutil
