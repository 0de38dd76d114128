// The Drive folder watcher: the debouncer's rules on a clock the test moves,
// which events touch the handle and wake the loop, and the watch itself on
// inotify.
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <sched.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/drive/watcher.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "drive_test_support.hpp"
#include "loop_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace watcher = veltranquist_bridge::drive::watcher;
using namespace veltranquist_bridge::drive_test;
using namespace std::chrono_literals;
using vb::drive::DriveHandle;
using vb::loop_test::wait_until;
using vb::obs::capture::Capture;
using watcher::Debouncer;
using watcher::EventKind;

// Gathers the handle's touched paths into `seen` until `p` is among them.
bool saw_touched(DriveHandle& handle, std::set<fs::path>& seen, const fs::path& p) {
  // `take_touched` empties the handle, so whatever each poll takes is kept in `seen`. Without
  // that, a path that arrives while another is awaited would be lost to later checks.
  return wait_until([&] {
    for (auto& t : handle.take_touched()) seen.insert(t);
    return seen.contains(p);
  });
}

TEST(DriveWatcher, DebouncerReportsAPathOnceItIsQuiet) {
  Debouncer d(1500ms);
  // The debouncer is told the time in each call and reads no clock here, so any starting point
  // will do and nothing sleeps.
  const auto t0 = Debouncer::Clock::time_point{};
  d.add("/d/a", t0);
  d.add("/d/a", t0 + 1000ms);
  d.add("/d/b", t0 + 200ms);
  // The first due time counts from the first change of a path: a changed at 0 and is due at 1500
  // ms, although it changed again at 1000 ms.
  EXPECT_EQ(d.next_due(), t0 + 1500ms);
  EXPECT_TRUE(d.take_due(t0 + 1499ms).empty());
  // b has been quiet for 1.5 s; a, still changing, is reported as continuous.
  EXPECT_EQ(d.take_due(t0 + 1700ms),
            (std::vector<watcher::DebouncedEvent>{{"/d/a", EventKind::AnyContinuous}, {"/d/b", EventKind::Any}}));
  // The last change of a was at 1000 ms, so its quiet time ends at 2500 ms and it is reported once
  // more, now as finished.
  EXPECT_EQ(d.take_due(t0 + 2500ms), (std::vector<watcher::DebouncedEvent>{{"/d/a", EventKind::Any}}));
  EXPECT_TRUE(d.empty());
  // With nothing pending there is no due time, so a caller has nothing to wake for.
  EXPECT_FALSE(d.next_due());
}

// A file saved every 30 ms would otherwise give one batch, and one sync
// cycle, per file.
TEST(DriveWatcher, DebouncerGivesAStreamOfFilesInAFewBatches) {
  Debouncer d(1500ms);
  const auto t0 = Debouncer::Clock::time_point{};
  // File i is added at 30 × i ms and falls due 1500 ms later, so at 1500 ms only f0 is ready.
  for (int i = 0; i < 100; ++i) d.add("/d/f" + std::to_string(i), t0 + i * 30ms);
  EXPECT_EQ(d.take_due(t0 + 1500ms).size(), 1u);
  // f1 and f2 fall due within the quarter timeout that follows a batch.
  EXPECT_TRUE(d.take_due(t0 + 1560ms).empty());
  // A quarter of 1500 ms is 375 ms, so the next batch waits until 1500 + 375 = 1875 ms even though
  // f1 was due at 1530 ms.
  EXPECT_EQ(d.next_due(), t0 + 1875ms);
  EXPECT_EQ(d.take_due(t0 + 1875ms).size(), 12u);  // f1 .. f12, due at 1530 .. 1860 ms
  // Starts from the two batches already taken, with 1 + 12 files. With 375 ms between batches the
  // other 87 files, the last due at 4470 ms, need seven more batches, from 2250 to 4500 ms: nine
  // in all.
  std::size_t batches = 2;
  std::size_t files = 13;
  while (auto due = d.next_due()) {
    files += d.take_due(*due).size();
    ++batches;
  }
  EXPECT_EQ(files, 100u);
  EXPECT_LE(batches, 10u);
}

TEST(DriveWatcher, OnlySyncablePathsAreTouchedAndTheLoopWokenOnce) {
  const fs::path dir = "/home/u/Quenvar/Drive";
  // The paths are only compared, not looked up on disk. "Driveway" begins with the same text as
  // the folder, so a plain prefix check would wrongly accept it, and a path with ".." is dropped
  // even where it would lead back inside.
  struct Case {
    const char* name;
    std::vector<fs::path> events;
    std::vector<fs::path> touched;
  } cases[] = {
      {"a saved file", {dir / "notes/plan.md"}, {dir / "notes/plan.md"}},
      {"ignored names and folders",
       {dir / "~$plan.docx", dir / "plan.md~", dir / ".DS_Store", dir / ".git/objects/x", dir / ".trash/s/a.md",
        dir / ".drive-state.json", dir / "a/.hidden/b.md", dir / "x.crdownload"},
       {}},
      {"one syncable among ignored ones", {dir / ".tmpfile", dir / "b.md", dir / "Report.TMP"}, {dir / "b.md"}},
      {"outside the folder, or not below it", {"/home/u/Quenvar/Driveway/a.md", "/etc/passwd"}, {}},
      {"the folder itself", {dir}, {dir}},
      {"a dot-dot component", {dir / "a/../b.md"}, {}},
  };
  for (const auto& c : cases) {
    auto handle = DriveHandle::create();
    std::vector<watcher::DebouncedEvent> batch;
    for (const auto& p : c.events) batch.push_back({p, EventKind::Any});
    watcher::handle_event(dir, *handle, batch);
    const auto touched = handle->take_touched();
    EXPECT_EQ(std::vector<fs::path>(touched.begin(), touched.end()), c.touched) << c.name;
    // A batch of ignored paths must not wake the loop, or each temporary file of an editor would
    // cost a sync cycle.
    EXPECT_EQ(handle->take_wake(), !c.touched.empty()) << c.name;
  }
}

TEST(DriveWatcher, AStreamErrorIsLoggedAndTouchesNothing) {
  auto handle = DriveHandle::create();
  Capture logs;
  // The error stands in the place of a batch, so there are no paths to touch.
  watcher::handle_event("/d", *handle, std::unexpected(watcher::WatchError{"queue overflowed"}));
  EXPECT_EQ(logs.with_message("drive watcher reported an error").size(), 1u);
  EXPECT_TRUE(handle->take_touched().empty());
  EXPECT_FALSE(handle->take_wake());
}

TEST(DriveWatcher, InotifyReportsEditsNewFoldersAndDeletions) {
  TempDrive d;
  d.put("kept.md", "k");
  auto handle = DriveHandle::create();
  // The folder must exist by now, which the `put` above sees to. The short debounce keeps the
  // waits short.
  auto running = watcher::start(d.root.dir, handle, {.debounce = 20ms});
  ASSERT_THAT(running, vb::testing::IsOk());
  std::set<fs::path> seen;
  auto saw = [&](const fs::path& p) { return saw_touched(*handle, seen, p); };
  // An inotify watch covers one folder and not those below it, so a new folder needs its own. The
  // file may be written before that watch is in place and must be reported all the same.
  d.put("notes/plan.md", "v1");  // in a folder made after the watch started
  EXPECT_TRUE(saw(d.path("notes/plan.md")));
  d.put("notes/deeper/x.md", "x");
  EXPECT_TRUE(saw(d.path("notes/deeper/x.md")));
  fs::remove(d.path("kept.md"));
  EXPECT_TRUE(saw(d.path("kept.md")));
  EXPECT_TRUE(handle->take_wake());
  // This write must leave no trace, and after.md is written behind it as a marker: once the marker
  // is seen, the missing .git paths were ignored and are not just late.
  d.put(".git/HEAD", "ref");
  d.put("after.md", "a");
  EXPECT_TRUE(saw(d.path("after.md")));
  EXPECT_FALSE(seen.contains(d.path(".git/HEAD")));
  EXPECT_FALSE(seen.contains(d.path(".git")));
}

TEST(DriveWatcher, TheWatchEndsWhenTheFolderIsDeletedOrMovedAway) {
  // Deletion and moving are told apart because an inotify watch stays with a folder that is
  // renamed, so after a move the watch would live on.
  for (const bool moved : {false, true}) {
    TempDrive d;
    d.put("notes/a.md", "a");
    auto handle = DriveHandle::create();
    Capture logs;
    auto running = watcher::start(d.root.dir, handle, {.debounce = 20ms});
    ASSERT_THAT(running, vb::testing::IsOk());
    EXPECT_TRUE((*running)->watching());
    const fs::path away = d.root.dir.parent_path() / "Drive.old";
    if (moved)
      fs::rename(d.root.dir, away);
    else
      fs::remove_all(d.root.dir);
    // The watch ends some time after the folder goes, so both its state and its log line are
    // polled for.
    EXPECT_TRUE(wait_until([&] { return !(*running)->watching(); })) << moved;
    EXPECT_TRUE(wait_until([&] { return logs.with_message("drive watcher reported an error").size() == 1; })) << moved;
    if (!moved) continue;
    // Edits in the folder that moved away are not the Drive folder's.
    (void)handle->take_touched();
    std::ofstream(away / "notes/b.md") << "b";
    // An absence cannot be polled for, so this waits ten times the debounce of 20 ms.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(handle->take_touched().empty());
  }
}

TEST(DriveWatcher, AFolderMovedOutIsNoLongerReportedAndOneMovedWithinIsUnderItsNewPath) {
  TempDrive d;
  // The "deep" folders matter: when a parent is moved, inotify sends no event for the folders
  // inside it, though their watches move along and their recorded paths are out of date.
  d.put("out/deep/a.md", "a");
  d.put("within/deep/a.md", "a");
  const fs::path outside = d.root.dir.parent_path() / "elsewhere";
  auto handle = DriveHandle::create();
  auto running = watcher::start(d.root.dir, handle, {.debounce = 20ms});
  ASSERT_THAT(running, vb::testing::IsOk());
  std::set<fs::path> seen;
  auto saw = [&](const fs::path& p) { return saw_touched(*handle, seen, p); };
  fs::rename(d.path("out"), outside);
  fs::rename(d.path("within"), d.path("renamed"));
  // Seeing both names also makes sure that the moves were handled before the writes below.
  EXPECT_TRUE(saw(d.path("out")));
  EXPECT_TRUE(saw(d.path("renamed")));
  seen.clear();
  // The write outside comes first and sentinel.md last, so when the sentinel is seen, a report
  // from a left-over watch would have come too.
  std::ofstream(outside / "deep/b.md") << "b";
  std::ofstream(d.path("renamed/deep/b.md")) << "b";
  EXPECT_TRUE(saw(d.path("renamed/deep/b.md")));
  d.put("sentinel.md", "s");
  EXPECT_TRUE(saw(d.path("sentinel.md")));
  // A watch kept under its old path would report the outside edit as out/deep/b.md, and the inside
  // one as within/deep/b.md.
  EXPECT_FALSE(seen.contains(d.path("out/deep/b.md")));
  EXPECT_FALSE(seen.contains(d.path("within/deep/b.md")));
}

TEST(DriveWatcher, AfterTheQueueOverflowedNewFoldersAreWatchedAndTheFolderIsReported) {
  std::size_t queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  // `queued` stays 0 when the limit cannot be read. A very high limit would take too many files to
  // fill, so the test is skipped then too.
  if (queued == 0 || queued > 100000) GTEST_SKIP() << "event queue limit " << queued;
  TempDrive d;
  fs::create_directories(d.path("storm"));
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  std::vector<fs::path> paths;
  std::size_t errors = 0;
  // The first event holds the stream's thread, so the kernel's queue fills up.
  auto stream = watcher::inotify_stream(d.root.dir, [&](watcher::RawEvent ev) {
    std::unique_lock lock(mu);
    // Waiting releases the mutex, so the test can clear `held`. The condition is checked first, so
    // a callback that comes after the release passes straight through.
    cv.wait(lock, [&] { return !held; });
    if (ev)
      paths.push_back(*ev);
    else
      ++errors;
  });
  ASSERT_THAT(stream, vb::testing::IsOk());
  // Makes one file more than the queue holds events. The names differ, so the kernel cannot merge
  // the events into one.
  for (std::size_t i = 0; i <= queued; ++i) std::ofstream(d.path("storm/f" + std::to_string(i)));
  // Made while the queue is full, so its own event is lost, and it can only be found by looking
  // through the folder again.
  fs::create_directories(d.path("late"));
  {
    std::lock_guard lock(mu);
    held = false;
  }
  cv.notify_all();
  auto reported = [&](const fs::path& p) {
    return wait_until([&] {
      std::lock_guard lock(mu);
      return std::ranges::find(paths, p) != paths.end();
    });
  };
  // The Drive folder's own path stands for changes whose events were lost. Waiting for it first
  // means the write into "late" comes after the overflow was handled.
  EXPECT_TRUE(reported(d.root.dir));
  std::ofstream(d.path("late/a.md")) << "a";
  EXPECT_TRUE(reported(d.path("late/a.md")));
  // Declared after the stream, so the mutex is released before the stream is destroyed, while a
  // last callback may still want it.
  std::lock_guard lock(mu);
  EXPECT_EQ(errors, 1u);
}

// Writes `text` to a file of /proc; false when it cannot.
bool write_proc(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The text reaches the kernel only when flushed, so a refusal would not show in the stream's
  // state before this.
  out.flush();
  return static_cast<bool>(out);
}

TEST(DriveWatcher, FoldersBeyondTheLimitOfWatchesAreReportedOnce) {
  TempDrive d;
  for (int i = 0; i < 12; ++i) fs::create_directories(d.path("f" + std::to_string(i)));
  // A user namespace of its own, whose limit of watches is low; the parent's is untouched.
  const int rc = vb::fsutil_test::in_child([&] {
    // Both numbers are read before `unshare`: in the new namespace they are not mapped yet and
    // would read as the overflow ids.
    const auto uid = std::to_string(::getuid());
    const auto gid = std::to_string(::getgid());
    // The order counts: an unprivileged process may write gid_map only after setgroups is denied,
    // and the limit comes last, once the user is mapped to root of the namespace.
    if (::unshare(CLONE_NEWUSER) != 0 || !write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + uid + " 1") || !write_proc("/proc/self/gid_map", "0 " + gid + " 1") ||
        !write_proc("/proc/sys/user/max_inotify_watches", "4"))
      return 77;
    std::mutex mu;
    std::vector<std::string> errors;
    auto stream = watcher::inotify_stream(d.root.dir, [&](watcher::RawEvent ev) {
      std::lock_guard lock(mu);
      if (!ev) errors.push_back(ev.error().message());
    });
    // In the child each failed check has a number of its own, which comes back as `rc`; 77 stands
    // for a skip.
    if (!stream) return 1;
    // A folder made later meets the limit too, but is not reported again.
    fs::create_directories(d.path("later"));
    std::ofstream(d.path("sentinel.md")) << "s";
    // A second report would be the failure, and that can only be given time to appear.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mu);
    if (errors.size() != 1) return 2;
    // The limit of 4 covers the Drive folder and three of its twelve folders, which leaves 12 - 3
    // = 9.
    if (!errors[0].starts_with("9 folders below " + d.root.dir.string() + " cannot be watched")) return 3;
    if (errors[0].find("fs.inotify.max_user_watches") == std::string::npos) return 4;
    return errors[0].ends_with("edits in them are found by the periodic sync") ? 0 : 5;
  });
  if (rc == 77) GTEST_SKIP() << "no user namespace with a limit of its own";
  EXPECT_EQ(rc, 0);
}

TEST(DriveWatcher, StartFailsForAFolderThatIsNotThere) {
  // Only names the folder; nothing is put in it, so it does not exist when the watch starts.
  TempDrive d;
  auto running = watcher::start(d.root.dir, DriveHandle::create());
  ASSERT_FALSE(running);
  EXPECT_THAT(running.error().message(), ::testing::HasSubstr(d.root.dir.string()));
}

}  // namespace
