/*
 * Exercises the bridge's coroutine runtime and the pieces built on it. Tests enter from an
 * ordinary thread through block_on, which runs a task on the named workers and brings its value or
 * exception back; slow work goes to a separate blocking pool. The mutex, watch channel and queues
 * are then driven from both sides, runtime and plain threads, to show that waiters are woken and
 * that closing is seen. The join set tests check that tasks are collected, cancelled while
 * suspended, and stopped when their set goes away. Waits that could hang on a lost wake-up mostly
 * carry a time limit.
 */
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/channel.hpp>
#include <veltranquist_bridge/runtime/join_set.hpp>
#include <veltranquist_bridge/runtime/mutex.hpp>
#include <veltranquist_bridge/runtime/poll_window.hpp>
#include <veltranquist_bridge/runtime/runtime.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace rt = veltranquist_bridge::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::shared_ptr<rt::Runtime> make_runtime() {
  auto built = rt::Runtime::build({.workers = 2, .blocking_threads = 2});
  if (!built) throw std::runtime_error(built.error().message());
  return *built;
}

std::string thread_name() {
  // Zero-filled, so a failed lookup yields an empty string. Linux thread names take at most 16
  // bytes with the terminator.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

rt::Task<void> sleep_forever() {
  // A day is far longer than a test runs, so in practice this wait ends by cancellation.
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  co_await timer.async_wait(asio::use_awaitable);
}

// Coroutine lambdas must not capture: the closure dies before the coroutine
// does. State goes in as parameters, which live in the coroutine frame.
rt::Task<void> count_then(std::atomic<int>* started, std::atomic<int>* resumed, rt::Task<void> wait) {
  // The two counters sit on either side of the wait. A task that was started but never resumed was
  // stopped while suspended.
  ++*started;
  co_await std::move(wait);
  ++*resumed;
}

// The receiver is a by-value parameter, so it lives in the coroutine frame for as long as the wait
// does.
rt::Task<void> wait_changed(rt::WatchReceiver<int> rx) { co_await rx.changed(); }

rt::Task<void> wait_recv(rt::Receiver<int> rx) { co_await rx.recv(); }

rt::Task<void> sleep_with_guard(std::shared_ptr<std::promise<void>> stopped) {
  // The destructor fulfils the promise when the frame unwinds, so a test can observe from outside
  // that the cancelled task was really torn down.
  struct Guard {
    std::shared_ptr<std::promise<void>> p;
    ~Guard() { p->set_value(); }
  } guard{std::move(stopped)};
  co_await sleep_forever();
}

rt::Task<void> mark(std::atomic<bool>* ran) {
  *ran = true;
  // Without this keyword the function would not be a coroutine, and the flag would be set by the
  // call itself instead of when the task runs.
  co_return;
}

}  // namespace

TEST(RuntimeWorkers, CountFollowsParallelism) {
  struct Case {
    std::optional<std::size_t> parallelism;
    std::size_t workers;
  };
  // Half the parallelism, rounded down, but at least 2: 5 gives 2, 6 and 7 give 3, and 12 gives 6.
  // An unknown parallelism also gives 2.
  for (const Case& c :
       {Case{std::nullopt, 2}, Case{1, 2}, Case{4, 2}, Case{5, 2}, Case{6, 3}, Case{7, 3}, Case{12, 6}}) {
    EXPECT_EQ(rt::worker_count_for(c.parallelism), c.workers) << (c.parallelism ? *c.parallelism : 0);
  }
}

TEST(RuntimeWorkers, DefaultBuildUsesTheRule) {
  auto built = rt::Runtime::build();
  ASSERT_TRUE(built);
  // The expectation is computed from the machine the test runs on, so it holds for whatever number
  // of cores that has.
  EXPECT_EQ((*built)->worker_count(), rt::worker_count_for(rt::available_parallelism()));
}

TEST(RuntimeServing, OneContextPerWorkerEachDrivenByAThreadOfItsOwn) {
  auto built = rt::Runtime::build({.workers = 3, .blocking_threads = 1});
  ASSERT_TRUE(built);
  auto& r = **built;
  ASSERT_EQ(r.serving_context_count(), 3u);
  // With three contexts, index 3 comes round to index 0.
  EXPECT_EQ(&r.serving_context(3), &r.serving_context(0)) << "the index wraps";
  std::set<std::thread::id> threads;
  std::set<const asio::io_context*> contexts;
  for (std::size_t i = 0; i < r.serving_context_count(); ++i) {
    auto& io = r.serving_context(i);
    contexts.insert(&io);
    std::promise<std::pair<std::thread::id, std::string>> ran;
    // The handler reports the thread that ran it. Were two contexts driven by one thread, the set
    // of ids would end up smaller than the set of contexts.
    asio::post(io, [&] { ran.set_value({std::this_thread::get_id(), thread_name()}); });
    auto [id, name] = ran.get_future().get();
    EXPECT_EQ(name, "bridge-rt");
    threads.insert(id);
  }
  EXPECT_EQ(contexts.size(), 3u);
  EXPECT_EQ(threads.size(), 3u);
  r.shutdown();
}

// The serving thread polls for a while before it sleeps; work that comes from
// another thread at any gap, while it polls or while it sleeps, still runs,
// and a handler that throws does not end the thread.
TEST(RuntimeServing, WorkPostedAtAnyGapRunsAndAFaultingHandlerDoesNotEndTheThread) {
  // The capture is in place before the runtime exists, so the log entry of the throwing handler
  // cannot be missed.
  veltranquist_bridge::obs::capture::Capture cap;
  auto built = rt::Runtime::build({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(built);
  auto& r = **built;
  auto& io = r.serving_context(0);
  // Posted first to a context with a single thread, so the counted handlers below depend on that
  // thread surviving the exception.
  asio::post(io, [] { throw std::runtime_error("serving fault"); });
  constexpr int kPosts = 300;
  std::atomic<int> ran{0};
  std::promise<void> all;
  // The gap in microseconds climbs in steps of 37 and wraps at 700: round 0 waits 0, round 18
  // waits 666 and round 19 waits 3.
  for (int i = 0; i < kPosts; ++i) {
    // Gaps from none to well past the longest poll, so the window grows and shrinks.
    std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 700));
    asio::post(io, [&] {
      // The incremented value is unique to each handler, so exactly one sees 300. A second
      // set_value on the promise would throw.
      if (++ran == kPosts) all.set_value();
    });
  }
  // The limit turns a lost wake-up into a failure instead of a hang.
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.load(), kPosts);
  auto logged = cap.with_message("a handler let an exception escape; the thread goes on serving");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("error").value_or(""), "serving fault");
  r.shutdown();
}

// The window follows the sleeps: one that ended soon after the window grows
// it, one within it leaves it, one longer than the longest window halves it,
// down to no polling at all.
TEST(PollWindow, GrowsOnShortSleepsAndShrinksToNothingOnLongOnes) {
  using us = std::chrono::microseconds;
  // One window is carried through the whole table, so each row starts from the result of the row
  // before and the rows cannot be reordered.
  rt::PollWindow w;
  EXPECT_EQ(w.current(), us(0)) << "a new thread sleeps at once";
  // Growth goes from 0 to 50, then doubles to 100 and stops at 200. A sleep of 190 or 120 lies
  // within a window of 200 and changes nothing. 5000 halves it to 100, and 201, just past the
  // longest window, halves it to 50. The next long sleep gives 0, not 25, and a short one then
  // starts again at 50.
  const struct {
    us waited;
    us after;
  } steps[] = {
      {us(30), us(50)},   {us(60), us(100)},   {us(150), us(200)}, {us(190), us(200)},
      {us(120), us(200)}, {us(5000), us(100)}, {us(90), us(100)},  {us(201), us(50)},
      {us(900), us(0)},   {us(900), us(0)},    {us(10), us(50)},
  };
  for (const auto& step : steps) {
    w.slept(step.waited);
    EXPECT_EQ(w.current(), step.after) << "after a sleep of " << step.waited.count() << " us";
  }
}

TEST(RuntimeBlockOn, RunsOnNamedWorkersAndReturnsTheValue) {
  auto runtime = make_runtime();
  // The test's own thread is not a worker, which is what allows it to call block_on.
  EXPECT_FALSE(rt::Runtime::on_worker_thread());
  auto [name, on_worker] = rt::block_on(*runtime, []() -> rt::Task<std::pair<std::string, bool>> {
    co_return std::pair{thread_name(), rt::Runtime::on_worker_thread()};
  }());
  EXPECT_EQ(name, "bridge-rt");
  EXPECT_TRUE(on_worker);
}

TEST(RuntimeBlockOn, RethrowsTheTaskException) {
  auto runtime = make_runtime();
  EXPECT_THROW(rt::block_on(*runtime,
                            []() -> rt::Task<void> {
                              // The unreachable co_return below makes this lambda a coroutine.
                              // Without it the exception would leave while the argument was being
                              // evaluated, and the test would pass without block_on having carried
                              // anything.
                              throw std::runtime_error("boom");
                              co_return;
                            }()),
               std::runtime_error);
}

TEST(RuntimeBlockOn, RefusedFromAWorkerThread) {
  auto runtime = make_runtime();
  auto& r = *runtime;
  // A worker waiting here would be blocking a thread that the awaited task may need. The inner
  // call therefore throws, and the exception passes through the outer task and the outer block_on
  // to the test.
  EXPECT_THROW(
      rt::block_on(r,
                   [&r]() -> rt::Task<int> { co_return rt::block_on(r, []() -> rt::Task<int> { co_return 1; }()); }()),
      rt::BlockOnWorkerThread);
}

// Once the threads have stopped, nothing could run the task, so block_on has to throw where it
// would otherwise wait forever.
TEST(RuntimeBlockOn, RefusedAfterShutdown) {
  auto runtime = make_runtime();
  runtime->shutdown();
  EXPECT_THROW(rt::block_on(*runtime, []() -> rt::Task<void> { co_return; }()), rt::RuntimeShutDown);
}

TEST(RuntimeSpawnBlocking, RunsOffTheWorkersAndResumesWithTheResult) {
  auto runtime = make_runtime();
  auto& r = *runtime;
  auto [on_worker_inside, back_on_worker, value] = rt::block_on(r, [&r]() -> rt::Task<std::tuple<bool, bool, int>> {
    // Starts as true so that the check for false below also fails if the function never ran. The
    // function can write to it by reference because this frame stays suspended until the result is
    // back.
    bool inside = true;
    int v = co_await rt::spawn_blocking(r, [&inside] {
      inside = rt::Runtime::on_worker_thread();
      return 41;
    });
    // The second flag is read after the wait and shows that the coroutine resumed on a worker, not
    // on the pool thread that produced 41.
    co_return std::tuple{inside, rt::Runtime::on_worker_thread(), v + 1};
  }());
  EXPECT_FALSE(on_worker_inside);
  EXPECT_TRUE(back_on_worker);
  EXPECT_EQ(value, 42);

  // The exception crosses two boundaries: from the pool thread into the awaiting coroutine, then
  // out of block_on.
  EXPECT_THROW(
      rt::block_on(
          r, [&r]() -> rt::Task<void> { co_await rt::spawn_blocking(r, [] { throw std::runtime_error("disk"); }); }()),
      std::runtime_error);
}

TEST(RuntimeHandlers, AnEscapingExceptionIsLoggedAndTheThreadGoesOnServing) {
  veltranquist_bridge::obs::capture::Capture cap;
  // One thread each, so the handler posted first has run when the next answer comes.
  auto built = rt::Runtime::build({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(built);
  auto& r = **built;
  asio::post(r.io_context(), [] { throw std::runtime_error("worker fault"); });
  asio::post(r.blocking_pool(), [] { throw std::logic_error("pool fault"); });
  // This call passes through the single worker and then the single pool thread, so it queues up
  // behind both faulting handlers.
  const int value =
      rt::block_on(r, [&r]() -> rt::Task<int> { co_return co_await rt::spawn_blocking(r, [] { return 7; }); }());
  EXPECT_EQ(value, 7);

  auto logged = cap.with_message("a handler let an exception escape; the thread goes on serving");
  ASSERT_EQ(logged.size(), 2u);
  // The two entries come from different threads and may be logged in either order, so they are
  // compared as a set.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& e : logged) {
    EXPECT_EQ(e.level, veltranquist_bridge::obs::Level::Error);
    seen.emplace(e.field("thread").value_or(""), e.field("error").value_or(""));
  }
  EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{{"bridge-rt", "worker fault"},
                                                                 {"bridge-blocking", "pool fault"}}));
}

TEST(RuntimeSpawnBlocking, RunsOnTheNamedBlockingThreads) {
  auto runtime = make_runtime();
  auto& r = *runtime;
  auto name =
      rt::block_on(r, [&r]() -> rt::Task<std::string> { co_return co_await rt::spawn_blocking(r, thread_name); }());
  EXPECT_EQ(name, "bridge-blocking");
}

namespace {

rt::Task<void> lock_then(rt::AsyncMutex* m, std::shared_ptr<std::promise<std::string>> locked) {
  // The guard lives until the coroutine ends, so the promise is fulfilled while the lock is still
  // held.
  auto guard = co_await m->lock();
  locked->set_value(thread_name());
}

}  // namespace

TEST(AsyncMutex, SecondLockWaitsForTheGuardReleasedOnAnotherThread) {
  auto runtime = make_runtime();
  rt::AsyncMutex m;
  // The guard is returned out of the coroutine, so the lock stays held after block_on ends and
  // belongs to no particular thread.
  auto first = rt::block_on(*runtime, m.lock());  // the guard comes out to this thread
  auto locked = std::make_shared<std::promise<std::string>>();
  auto second = locked->get_future();
  asio::co_spawn(runtime->io_context(), lock_then(&m, locked), asio::detached);
  // Looks without waiting. While the first guard is held the promise cannot be fulfilled, however
  // far the coroutine has got.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  first.unlock();  // off the runtime
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  // Although the unlock came from the test thread, the waiter resumes on a worker and does not run
  // inside unlock().
  EXPECT_EQ(second.get(), "bridge-rt");
  // Released by the second coroutine's guard going out of scope.
  auto again = rt::block_on(*runtime, m.lock());
  again.unlock();
}

TEST(WatchChannel, ChangedSeesTheLatestValueAndTheSenderGoing) {
  auto runtime = make_runtime();
  // The initial value does not count as a change for the first receiver.
  auto [tx, rx] = rt::watch_channel<int>(1);
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_FALSE(rx.has_changed());

  // Two sends before the receiver looks: one change, the newest value.
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rt::block_on(*runtime, rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 3);
  EXPECT_FALSE(rx.has_changed());

  // A waiter suspended before the send is woken by it.
  auto& r = *runtime;
  // The flag is raised just before the wait, so the send may come slightly before the suspension.
  // Either order works, since an unseen value makes changed() return true.
  std::atomic<bool> waiting{false};
  auto waiter = std::thread([&] {
    auto got = rt::block_on(r, [&]() -> rt::Task<std::pair<bool, int>> {
      waiting = true;
      bool changed = co_await rx.changed();
      co_return std::pair{changed, rx.borrow()};
    }());
    EXPECT_TRUE(got.first);
    EXPECT_EQ(got.second, 4);
  });
  while (!waiting) std::this_thread::yield();
  tx.send(4);
  waiter.join();

  // A callback that returns false wakes nobody. The false from has_changed() below also shows that
  // changed() had marked the 4 as seen, since the waiter used plain borrow().
  EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
  EXPECT_FALSE(rx.has_changed());
  // The comma expression raises the value from 4 to 5 and then returns true to announce it.
  EXPECT_TRUE(tx.send_if_modified([](int& v) { return ++v, true; }));
  EXPECT_EQ(tx.borrow(), 5);

  // Subscribes after the 5 was set, so that value is not news to it and its first changed()
  // reports the missing sender straight away. The last value can still be read afterwards.
  auto late = tx.subscribe();
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rt::block_on(*runtime, rx.changed()));   // the 5 is still news
  EXPECT_FALSE(rt::block_on(*runtime, rx.changed()));  // then the sender is gone
  EXPECT_FALSE(rt::block_on(*runtime, late.changed()));
  EXPECT_EQ(late.borrow(), 5);
}

TEST(BoundedChannel, TrySendRefusesWhenFullOrClosed) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::bounded_channel<std::string>(2);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  // The third value exceeds the capacity of 2. The refused value is handed back inside the error,
  // so the caller does not lose it.
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, rt::TrySendError<std::string>::Kind::Full);
  EXPECT_EQ(full.error().value, "c");

  // Taking one value frees a slot, which is why the next try_send succeeds.
  EXPECT_EQ(rt::block_on(*runtime, rx.recv()), std::optional<std::string>("a"));
  EXPECT_TRUE(tx.try_send("c"));

  // The copy keeps the channel open after the original sender is gone. It closes when the last
  // sender goes.
  auto tx2 = tx;
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value_or(""), "b");
  { auto gone = std::move(tx2); }
  // Queued values outlive the senders; then the channel reports its end.
  EXPECT_EQ(rt::block_on(*runtime, rx.recv()), std::optional<std::string>("c"));
  EXPECT_EQ(rt::block_on(*runtime, rx.recv()), std::nullopt);
  // Disconnected tells the end of the channel apart from a queue that is merely empty.
  EXPECT_EQ(rx.try_recv(), std::unexpected(rt::TryRecvError::Disconnected));
}

TEST(BoundedChannel, SendAfterReceiverDropIsClosedAndRecvWaitsForASend) {
  auto runtime = make_runtime();
  {
    auto [tx, rx] = rt::bounded_channel<int>(256);
    auto& r = *runtime;
    // The thread gets a sender of its own, so the outer one is still there to test sending after
    // the receiver has gone.
    std::thread sender([&, tx = tx]() mutable {
      // Whether or not the receiver is already waiting, the value arrives.
      EXPECT_TRUE(tx.try_send(7));
    });
    EXPECT_EQ(rt::block_on(r, rx.recv()), std::optional<int>(7));
    sender.join();
    { auto gone = std::move(rx); }
    // There is plenty of room left in the queue, so the refusal has to be Closed and not Full.
    auto closed = tx.try_send(8);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, rt::TrySendError<int>::Kind::Closed);
    EXPECT_TRUE(tx.is_closed());
  }
}

TEST(JoinSet, CollectsValuesAndFailures) {
  auto runtime = make_runtime();
  auto outcomes = rt::block_on(*runtime, [&]() -> rt::Task<std::vector<rt::JoinOutcome<int>>> {
    auto ex = co_await asio::this_coro::executor;
    rt::JoinSet<int> set(ex);
    set.spawn([]() -> rt::Task<int> { co_return 5; }());
    // One task's exception must not escape from join_next or disturb the other task. It is stored
    // in that task's outcome.
    set.spawn([]() -> rt::Task<int> {
      throw std::runtime_error("task failed");
      co_return 0;
    }());
    // join_next gives an empty result once no task is left, and that ends the loop.
    std::vector<rt::JoinOutcome<int>> got;
    while (auto o = co_await set.join_next()) got.push_back(std::move(*o));
    co_return got;
  }());
  ASSERT_EQ(outcomes.size(), 2u);
  int completed = 0, failed = 0;
  // The outcomes are counted by kind, so the test does not depend on which task finishes first.
  for (const auto& o : outcomes) {
    if (o.completed()) {
      ++completed;
      EXPECT_EQ(o.value, 5);
    }
    if (o.failed()) {
      ++failed;
      EXPECT_THROW(std::rethrow_exception(o.error), std::runtime_error);
    }
  }
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(failed, 1);
}

// Abort must stop tasks that are suspended, whether in an Asio timer or in one
// of our own waits, and the code after the wait must never run.
TEST(JoinSet, AbortStopsSuspendedTasks) {
  auto runtime = make_runtime();
  // Both senders stay alive in the test until the end. Neither receiver's wait can therefore
  // finish because its channel closed.
  auto [tx, rx] = rt::watch_channel<int>(0);
  auto [ctx, crx] = rt::bounded_channel<int>(1);
  std::atomic<int> resumed{0};
  std::atomic<int> started{0};
  using Kind = rt::JoinOutcome<void>::Kind;
  auto body = [](std::atomic<int>* started, std::atomic<int>* resumed, rt::WatchReceiver<int> rx,
                 rt::Receiver<int> crx) -> rt::Task<std::vector<Kind>> {
    auto ex = co_await asio::this_coro::executor;
    rt::JoinSet<void> set(ex);
    set.spawn(count_then(started, resumed, sleep_forever()));
    set.spawn(count_then(started, resumed, wait_changed(std::move(rx))));
    set.spawn(count_then(started, resumed, wait_recv(std::move(crx))));
    // Let every task reach its wait before aborting.
    while (*started < 3) co_await rt::sleep_for(1ms);
    // The counter goes up before the wait begins, so a count of 3 does not yet mean that the last
    // task is suspended. The extra 5 ms gives it time to get there.
    co_await rt::sleep_for(5ms);
    set.abort_all();
    std::vector<Kind> got;
    while (auto o = co_await set.join_next()) got.push_back(o->kind);
    co_return got;
  };
  auto kinds = rt::block_on(*runtime, body(&started, &resumed, rx, std::move(crx)));
  // Aborted tasks still deliver an outcome each, so three Cancelled entries are collected and none
  // is silently dropped.
  EXPECT_EQ(kinds, std::vector<Kind>(3, Kind::Cancelled));
  EXPECT_EQ(resumed, 0);
}

TEST(JoinSet, AbortBeforeTheTaskStartsSkipsIt) {
  auto runtime = make_runtime();
  std::atomic<bool> ran{false};
  using Kind = rt::JoinOutcome<void>::Kind;
  auto body = [](std::atomic<bool>* ran) -> rt::Task<Kind> {
    auto ex = co_await asio::this_coro::executor;
    rt::JoinSet<void> set(ex);
    set.spawn(mark(ran));
    // This coroutine does not suspend between the spawn and the abort. The skipped task still has
    // an outcome, which is why the result of join_next can be dereferenced.
    set.abort_all();
    auto o = co_await set.join_next();
    co_return o->kind;
  };
  EXPECT_EQ(rt::block_on(*runtime, body(&ran)), Kind::Cancelled);
  EXPECT_FALSE(ran);
}

TEST(JoinSet, DroppingTheSetAbortsItsTasks) {
  auto runtime = make_runtime();
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  auto body = [](std::shared_ptr<std::promise<void>> stopped) -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::JoinSet<void> set(ex);
    set.spawn(sleep_with_guard(std::move(stopped)));
    // Gives the task time to start and build its guard. When this body returns, the set is
    // destroyed with the task still in its day-long wait.
    co_await rt::sleep_for(5ms);
  };
  rt::block_on(*runtime, body(stopped));
  // Drops the test's own reference, so the promise is kept alive by the task alone.
  stopped.reset();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}

// A lost wake-up would leave the receiver waiting forever with values queued.
TEST(BoundedChannel, ConcurrentSendersLoseNothing) {
  auto runtime = make_runtime();
  constexpr int kThreads = 4, kEach = 2000;
  // With no capacity limit a refused try_send cannot mean a full queue, so the senders may insist
  // on success.
  auto [tx, rx] = rt::unbounded_channel<int>();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread holds its own copy of the sender, and the original is dropped after the loop.
    // The channel therefore ends when the last thread finishes; a sender kept here would leave the
    // receiving loop waiting forever.
    senders.emplace_back([tx = tx, t]() mutable {
      // The ranges do not overlap: thread 1 sends 2000 to 3999, and together the four threads send
      // 0 to 7999 once each.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.try_send(t * kEach + i));
    });
  }
  { auto gone = std::move(tx); }
  // The receiver is passed by pointer and stays in the test, which block_on keeps waiting until
  // the coroutine is done with it.
  auto body = [](rt::Receiver<int>* rx) -> rt::Task<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto v = co_await rx->recv();
      if (!v) break;
      got.push_back(*v);
    }
    co_return got;
  };
  auto got = rt::block_on(*runtime, body(&rx));
  for (auto& s : senders) s.join();
  // The threads interleave, so the arrival order is not fixed. After sorting, finding each index
  // at its own place rules out both a lost value and a repeated one.
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(got[i], i);
}
