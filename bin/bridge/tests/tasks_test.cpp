/*
 * Checks how background tasks and threads end and what is reported when they do. The task tests
 * spawn coroutines through a TaskOwner whose sink appends lines to an Activity under a mutex; a
 * promise there tells the test thread that the first line has arrived. The thread tests hand
 * closures to OwnedThread, and a ThreadProbe's shared atomics show whether the body was stopped,
 * woken and finished. The objects that callbacks write to are declared before the owner that calls
 * them, so they outlive it.
 */
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/channel.hpp>
#include <veltranquist_bridge/runtime/runtime.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rt = veltranquist_bridge::runtime;
namespace tasks = veltranquist_bridge::tasks;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

struct Activity {
  std::mutex mu;
  std::vector<std::pair<tasks::ActivityLevel, std::string>> lines;
  std::promise<void> first;
  // A second set_value on the same promise throws std::future_error, so this flag, guarded by mu,
  // lets through the first line alone.
  bool signalled = false;

  // The lambda captures this, so the Activity has to stay in place and outlive whatever holds the
  // sink.
  tasks::ActivitySink sink() {
    return [this](tasks::ActivityLevel level, std::string line) {
      std::lock_guard lock(mu);
      lines.emplace_back(level, std::move(line));
      if (!signalled) {
        signalled = true;
        first.set_value();
      }
    };
  }
  // Copies the texts under the lock, so a caller asserts on a snapshot while tasks may still be
  // logging.
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [level, line] : lines) out.push_back(line);
    return out;
  }
};

std::shared_ptr<rt::Runtime> make_runtime() {
  auto built = rt::Runtime::build({.workers = 2, .blocking_threads = 1});
  if (!built) throw std::runtime_error(built.error().message());
  return *built;
}

// Sleeps first, so the exception leaves a resumed coroutine and not the spawn call.
rt::Task<void> fail_soon() {
  co_await rt::sleep_for(1ms);
  throw std::runtime_error("disk full");
}

// Takes its arguments by value because they must live in the coroutine frame across the
// suspension. A reception without a value is passed on as -1, which cannot be mistaken for the 9
// the test sends.
rt::Task<void> echo(rt::Receiver<int> in, std::shared_ptr<std::promise<int>> out) {
  auto v = co_await in.recv();
  out->set_value(v.value_or(-1));
}

rt::Task<void> sleep_with_guard(std::shared_ptr<std::promise<void>> dropped) {
  // Destroying the coroutine frame runs this destructor although the 24-hour sleep has not ended,
  // which is how the test sees that the task was aborted.
  struct Guard {
    std::shared_ptr<std::promise<void>> p;
    ~Guard() { p->set_value(); }
  } guard{std::move(dropped)};
  co_await rt::sleep_for(24h);
}

rt::Task<void> nothing() { co_return; }

}  // namespace

TEST(TaskOwner, FailingTaskIsLoggedWithItsSpawnSiteAndOthersKeepRunning) {
  auto runtime = make_runtime();
  Activity activity;
  std::vector<std::string> reported;
  {
    tasks::TaskOwner owner(runtime, activity.sink(), [&](std::string_view where, std::string_view payload) {
      reported.push_back(std::string(where) + " " + std::string(payload));
    });
    auto [tx, rx] = rt::bounded_channel<int>(1);
    auto echoed = std::make_shared<std::promise<int>>();
    auto echoed_value = echoed->get_future();
    owner.spawn(echo(std::move(rx), echoed));
    // Has to stay directly above the spawn call, since the expected log line names the line after
    // this one.
    const int spawn_line = __LINE__ + 1;
    owner.spawn(fail_soon());
    ASSERT_EQ(activity.first.get_future().wait_for(30s), std::future_status::ready);

    // The survivor still runs after the failure.
    ASSERT_TRUE(tx.try_send(9));
    ASSERT_EQ(echoed_value.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(echoed_value.get(), 9);

    const auto lines = activity.texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], MatchesRegex(".*tasks_test\\.cpp:" + std::to_string(spawn_line) +
                                       ":[0-9]+ panicked; operation did not complete"));
    EXPECT_THAT(lines[0], ::testing::StartsWith("background task at "));
    EXPECT_EQ(activity.lines[0].first, tasks::ActivityLevel::Error);
    ASSERT_EQ(reported.size(), 1u);
    // The exception text goes to the reporter callback, while the activity line says just that the
    // operation did not complete.
    EXPECT_THAT(reported[0], ::testing::EndsWith(" disk full"));
    EXPECT_FALSE(owner.stopped());
    EXPECT_EQ(owner.debug(), "TaskOwner { stopped: false, .. }");
  }
  runtime.reset();
  // Ending the owner and then the runtime must add no second line.
  EXPECT_EQ(activity.texts().size(), 1u);
}

TEST(TaskOwner, DroppingTheOwnerAbortsSleepingTasksSilently) {
  auto runtime = make_runtime();
  Activity activity;
  auto dropped = std::make_shared<std::promise<void>>();
  auto dropped_done = dropped->get_future();
  {
    tasks::TaskOwner owner(runtime, activity.sink());
    owner.spawn(sleep_with_guard(dropped));
    // Leaves the task with the last reference. Should it be aborted before its first step, no
    // Guard exists, but releasing the promise unset still makes the future ready with a
    // broken-promise error.
    dropped.reset();
    owner.spawn(nothing());
  }
  // The drop waited for the supervisor to abort its tasks.
  EXPECT_EQ(dropped_done.wait_for(0s), std::future_status::ready);
  runtime.reset();  // joins the workers: every report the supervisor made is in
  EXPECT_THAT(activity.texts(), IsEmpty());
}

TEST(TaskOwner, SubmissionAfterShutdownIsRefusedAndLogged) {
  auto runtime = make_runtime();
  Activity activity;
  tasks::TaskOwner owner(runtime, activity.sink());
  runtime->shutdown();
  const int spawn_line = __LINE__ + 1;
  owner.spawn(nothing());
  // Read without waiting, so the refusal must be logged before spawn returns.
  const auto lines = activity.texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex("background task at .*tasks_test\\.cpp:" + std::to_string(spawn_line) +
                                     ":[0-9]+ was not started: task supervisor stopped"));
}

TEST(TaskOwner, LocationIsFileLineColumn) {
  const auto loc = std::source_location::current();
  EXPECT_EQ(tasks::format_location(loc),
            std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column()));
}

// ---------------------------------------------------------------------------

namespace {

// The closures copy these shared pointers and not the probe, so a thread that outlives the probe
// still has valid flags.
struct ThreadProbe {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);

  tasks::OwnedThread::Wake wake_ok() {
    return [w = wakes]() -> std::expected<void, std::error_code> {
      ++*w;
      return {};
    };
  }
  tasks::OwnedThread::Body poll_until_stopped() {
    return [exited = exited](tasks::OwnedThread::StopFlag stop) {
      while (!stop->load()) std::this_thread::sleep_for(1ms);
      *exited = true;
    };
  }
};

}  // namespace

TEST(OwnedThread, DropStopsWakesAndJoins) {
  ThreadProbe p;
  {
    auto t = tasks::OwnedThread::spawn("focus-server", p.stop, p.wake_ok(), p.poll_until_stopped());
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->name(), "focus-server");
  }
  EXPECT_TRUE(*p.exited);  // joined: the body had returned when the drop ended
  EXPECT_TRUE(*p.stop);
  EXPECT_EQ(*p.wakes, 1);
}

TEST(OwnedThread, StopAfterTheBodyReturnedDoesNotWake) {
  ThreadProbe p;
  // The body returns at once and the test waits for finished(), so stop() meets a thread that
  // needs no wake.
  auto t = tasks::OwnedThread::spawn("quick", p.stop, p.wake_ok(), [](tasks::OwnedThread::StopFlag) {});
  ASSERT_TRUE(t);
  while (!t->finished()) std::this_thread::yield();
  EXPECT_TRUE(t->stop());
  EXPECT_EQ(*p.wakes, 0);
  EXPECT_TRUE(t->stop());  // second stop: nothing to do
}

TEST(OwnedThread, FailedWakeLeavesTheThreadRunningAndNamesIt) {
  ThreadProbe p;
  // A failed wake leaves the thread unjoined, so the test needs its own way to end the body, and
  // it waits for exited before it returns.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto t = tasks::OwnedThread::spawn(
      "blocked", p.stop,
      []() -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::connection_refused));
      },
      [release, exited = p.exited](tasks::OwnedThread::StopFlag) {
        // Ignores the stop flag: only a working wake would reach it.
        while (!release->load()) std::this_thread::sleep_for(1ms);
        *exited = true;
      });
  ASSERT_TRUE(t);
  auto stopped = t->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, tasks::OwnedThreadError::Kind::WakeFailed);
  EXPECT_EQ(stopped.error().message(), "thread blocked could not be woken to stop; it was left running: " +
                                           std::make_error_code(std::errc::connection_refused).message());
  EXPECT_FALSE(*p.exited);
  EXPECT_TRUE(t->stop());  // no longer joined
  *release = true;
  while (!*p.exited) std::this_thread::yield();
}

TEST(OwnedThread, ThrowingBodyIsReportedAsPanicked) {
  // Must exist before the spawn so that it is in place when the body throws.
  veltranquist_bridge::obs::capture::Capture cap;
  ThreadProbe p;
  auto t = tasks::OwnedThread::spawn("crashy", p.stop, p.wake_ok(),
                                     [](tasks::OwnedThread::StopFlag) { throw std::runtime_error("bad"); });
  ASSERT_TRUE(t);
  // The throw may come before or after this call; in both cases stop() has to return the failure,
  // unlike the normal early return above.
  auto stopped = t->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "thread crashy panicked before it stopped");
  // The exception itself is logged, not swallowed.
  auto logged = cap.with_message("owned thread ended with an exception");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, veltranquist_bridge::obs::Level::Error);
  EXPECT_EQ(logged[0].field("thread"), "crashy");
  EXPECT_EQ(logged[0].field("error"), "bad");
}
