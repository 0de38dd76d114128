/*
 * Checks the lock that keeps two bridge processes from syncing at once, using real processes made
 * with fork and real file locks. Children wait on a pipe until the parent holds the lock, and the
 * parent reads /proc/locks to see that a child is truly blocked, so these tests need Linux. The
 * order of lines in a shared journal file then shows who ran first. Further tests cover a killed
 * holder, release on destruction, a lock file removed while someone waits, the metadata folder and
 * the errors for paths that cannot be opened.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/process_lock.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace pl = veltranquist_bridge::sync::process_lock;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::TempDir;

namespace {

// Must equal the logged text exactly: one test expects it once, and the killed-holder test expects
// it to be absent, which a changed wording would satisfy for the wrong reason.
constexpr std::string_view kWaiting = "another bridge process is syncing; waiting for it";

// Append mode lets two processes add to one journal without overwriting each other. The stream
// closes on return, so the line is in the file before the caller goes on to release a lock.
void append_line(const std::filesystem::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True once the kernel lists `pid` as blocked on a file lock. Waiting on this
// rather than on a delay keeps the test independent of scheduling.
bool blocked_on_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  // The spaces on both sides keep pid 12 from matching inside 123. The "->" searched for below is
  // how the kernel marks a waiting entry, as opposed to a held one.
  const std::string needle = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line))
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) return true;
  return false;
}

// Nobody holds the lock on `path` right now.
bool lock_free(const std::filesystem::path& path) {
  // Opened without O_CREAT, so a missing file gives false instead of being created and reported as
  // free.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // A flock lock belongs to the open file, not to the process, so this new descriptor conflicts
  // even with a lock held by the same process. LOCK_NB makes the probe fail instead of waiting; if
  // it succeeds, the close below gives the lock back.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Up to 20 seconds for `pid` to block on a file lock.
bool await_blocked(pid_t pid) {
  // 20000 rounds with a sleep of 1000 microseconds make 20 seconds of sleeping; a child that
  // blocks early ends the loop within about a round.
  for (int i = 0; i < 20000; ++i) {
    if (blocked_on_lock(pid)) return true;
    ::usleep(1000);
  }
  return false;
}

// A forked process that runs `body` (which gives its exit status) once `go`
// is called. It is forked before the caller takes the lock: a forked copy of
// the descriptor would share the lock and keep it alive after the release.
struct Child {
  // Stays -1 when the pipe or the fork fails, which the callers catch with ASSERT_GE before they
  // use it.
  pid_t pid = -1;
  int go_fd = -1;
  // Call it once: it closes the descriptor after the single byte that starts the child.
  void go() {
    EXPECT_EQ(::write(go_fd, "g", 1), 1);
    ::close(go_fd);
  }
};
Child fork_child(const std::function<int()>& body) {
  int go[2];
  if (::pipe(go) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    char c = 0;
    // The child has closed its own write end, so if the parent dies without calling go() the read
    // returns 0 and the child leaves with 5 instead of hanging. _exit skips the destructors of
    // objects copied from the parent, such as the temporary folder, which the parent still needs.
    if (::read(go[0], &c, 1) != 1) ::_exit(5);
    ::_exit(body());
  }
  ::close(go[0]);
  return {pid, go[1]};
}

// Retries when a signal interrupts the wait. A child ended by a signal gives -1, which no exit
// status can equal.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(ProcessLock, SecondProcessWaitsThenRunsAfterTheFirst) {
  TempDir d;
  const auto lock = d / "sync.lock";
  const auto journal = d / "journal";
  // A failed gtest check inside the child would not reach the parent's result, so the body reports
  // through distinct exit statuses: 2 no lock, 3 wrong number of waiting messages, 4 wrong path.
  Child child = fork_child([&] {
    vb::obs::capture::Capture cap;
    auto second = pl::open_and_lock(lock);
    if (!second) return 2;
    append_line(journal, "second start");
    auto waits = cap.with_message(kWaiting);
    if (waits.size() != 1) return 3;
    if (waits[0].field("path") != lock.string()) return 4;
    return 0;
  });
  ASSERT_GE(child.pid, 0);

  auto opened = pl::open_and_lock(lock);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // Held in an optional so that reset() can release the lock at a chosen point before the end of
  // the test.
  std::optional<pl::ProcessLock> first(std::move(*opened));
  append_line(journal, "first start");
  child.go();
  // "first end" is written after the child is known to be waiting. If the child had got in early,
  // its line would stand before it in the journal.
  EXPECT_TRUE(await_blocked(child.pid)) << "the second process never waited on the lock";
  append_line(journal, "first end");
  first.reset();

  EXPECT_EQ(wait_exit(child.pid), 0);
  EXPECT_EQ(read_text(journal), "first start\nfirst end\nsecond start\n");
}

TEST(ProcessLock, ARunThatWaitedOnARemovedFileWaitsForTheNewOne) {
  TempDir d;
  const auto lock = d / "sync.lock";
  const auto journal = d / "journal";
  Child child = fork_child([&] {
    // The returned lock is a temporary and is released again before the line is appended. That is
    // enough here, since the journal needs to show when the lock was obtained, not how long it was
    // kept.
    if (!pl::open_and_lock(lock)) return 2;
    append_line(journal, "waiting run start");
    return 0;
  });
  ASSERT_GE(child.pid, 0);

  auto opened = pl::open_and_lock(lock);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::optional<pl::ProcessLock> first(std::move(*opened));
  child.go();
  EXPECT_TRUE(await_blocked(child.pid)) << "the second process never waited on the lock";

  // An uninstall takes the file away; a run started afterwards makes and locks a new one.
  std::filesystem::remove(lock);
  // Removing the name leaves the old file and its lock alive for those who have it open. The new
  // file at the same path has a lock of its own, so this call succeeds while the first lock is
  // still held.
  auto fresh = pl::open_and_lock(lock);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  std::optional<pl::ProcessLock> newer(std::move(*fresh));
  // This wakes the child with a lock on a file that the path no longer names. It must notice that
  // and queue behind the newer lock.
  first.reset();
  ::usleep(300 * 1000);
  // The pause before this gives a child that wrongly went ahead time to write its line first,
  // which would reverse the expected journal.
  append_line(journal, "newer run end");
  newer.reset();

  EXPECT_EQ(wait_exit(child.pid), 0);
  EXPECT_EQ(read_text(journal), "newer run end\nwaiting run start\n");
}

TEST(ProcessLock, KilledHolderDoesNotBlockLaterRuns) {
  TempDir d;
  const auto lock = d / "sync.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto held = pl::open_and_lock(lock);
    // The child tells the parent whether it has the lock, so the parent does not probe too early.
    // It then sleeps for good, leaving SIGKILL as its end, without destructors.
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(lock_free(lock));

  ::kill(child, SIGKILL);
  // Once the child has been reaped its descriptors are closed and the kernel has dropped the lock,
  // so the next attempt cannot race with its exit.
  int status = 0;
  ::waitpid(child, &status, 0);

  vb::obs::capture::Capture cap;
  auto again = pl::open_and_lock(lock);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Without a waiting message the lock was obtained at once, not merely in the end.
  EXPECT_TRUE(cap.with_message(kWaiting).empty());
}

TEST(ProcessLock, ReleasedWhenDropped) {
  TempDir d;
  const auto lock = d / "sync.lock";
  {
    auto held = pl::open_and_lock(lock);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(lock_free(lock));
  }
  // The probe does not create files, so this also shows that releasing the lock leaves the file in
  // place.
  EXPECT_TRUE(lock_free(lock));
}

TEST(ProcessLock, AcquireCreatesThePrivateMetadataFolder) {
  TempDir d;
  ScopedEnv state("XDG_STATE_HOME", (d / "state").string());
  auto path = pl::lock_path();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(path->filename(), "sync.lock");

  auto rt = vb::runtime::Runtime::build({.workers = 1, .blocking_threads = 1}).value();
  auto held = vb::runtime::block_on(*rt, pl::acquire(*rt));
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(held->path(), *path);
  struct stat st {};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving read, write and search for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
  // The lock lives in the kernel; taking it puts nothing into the file.
  EXPECT_EQ(std::filesystem::file_size(*path), 0u);
}

TEST(ProcessLock, LeftoverFileIsReusedUnchanged) {
  TempDir d;
  const auto lock = d / "sync.lock";
  { std::ofstream(lock) << "left by an earlier run"; }
  {
    auto held = pl::open_and_lock(lock);
    ASSERT_TRUE(held.has_value()) << held.error().message();
  }
  EXPECT_EQ(read_text(lock), "left by an earlier run");
}

TEST(ProcessLock, FailuresArePersistenceErrorsNamingThePath) {
  TempDir d;
  // open_and_lock creates the file but not its folder, so an absent parent surfaces as "not found"
  // with the full lock path.
  const auto missing_dir = d / "absent" / "sync.lock";
  auto opened = pl::open_and_lock(missing_dir);
  ASSERT_FALSE(opened.has_value());
  const auto* p = opened.error().get<vb::sync::error::Persistence>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->path, missing_dir);
  EXPECT_TRUE(p->source.is_not_found());
  EXPECT_EQ(opened.error().exit_code(), 1);

  // A file where the state folder should be: the folder cannot be created.
  { std::ofstream(d / "state") << "x"; }
  ScopedEnv state("XDG_STATE_HOME", (d / "state").string());
  auto path = pl::lock_path();
  ASSERT_FALSE(path.has_value());
  const auto* q = path.error().get<vb::sync::error::Persistence>();
  ASSERT_NE(q, nullptr);
  // Here lock_path fails earlier, while making the folder, so the error names the metadata folder
  // and not sync.lock.
  EXPECT_EQ(q->path.filename(), "metadata");
}
