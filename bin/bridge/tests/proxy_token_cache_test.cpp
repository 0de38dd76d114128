// The token cache: freshness boundaries, single-flight refresh, the stamp of
// the credential on disk, upstream rejections, the sign-in latch and the
// refresh loop; with a scripted loader, clock and credential stamp.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/proxy/refresh.hpp>
#include <veltranquist_bridge/proxy/sign_in_latch.hpp>
#include <veltranquist_bridge/proxy/token_cache.hpp>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/runtime.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "fsutil_test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace tc = veltranquist_bridge::proxy::token_cache;
namespace fe = veltranquist_bridge::proxy::forward::error;
namespace rt = veltranquist_bridge::runtime;
using tc::ForwardError;
using tc::HelperOutput;
using veltranquist_bridge::auth::cache::CredentialBinding;
using veltranquist_bridge::proxy::SignInLatch;
using veltranquist_bridge::proxy::TokenCache;
using namespace std::chrono_literals;
using testing::EndsWith;

// The credential on disk, as the stamp capture sees it.
struct Disk {
  // Guards the binding, which the cache reads through capture() while a test or a loader callback
  // may replace it.
  std::mutex mu;
  // Starts out readable. Tests change the digest for a new credential, the gateway for a sign-in
  // elsewhere, and clear it for a stamp that cannot be read.
  std::optional<CredentialBinding> binding = CredentialBinding{"https://gw", "digest-1"};
  std::atomic<int> reads{0};

  std::expected<CredentialBinding, ForwardError> capture() {
    reads.fetch_add(1);
    std::lock_guard lock(mu);
    if (!binding)
      return std::unexpected(
          ForwardError(fe::AuthIo{veltranquist_bridge::fsutil::IoError::other("no credential identity configured")}));
    return *binding;
  }
  void set(std::optional<CredentialBinding> b) {
    std::lock_guard lock(mu);
    binding = std::move(b);
  }
};

// Settings that the tests share with load(). Apart from the call counter they are plain fields
// without a lock, so set them only while no load is running.
struct Loader {
  std::atomic<int> calls{0};
  std::uint64_t ttl = 3600;
  std::optional<ForwardError> fail;
  bool hang = false;
  std::chrono::milliseconds delay{0};
  std::function<void()> on_call;
};

// Takes the shared pointer by value so that the coroutine's frame keeps the settings alive while
// it is suspended. The call is counted and on_call run before any waiting or failure, so failed
// and hung loads count too.
tc::Task<std::expected<HelperOutput, ForwardError>> load(std::shared_ptr<Loader> l) {
  // fetch_add returns the old value, so the first load makes "bearer-1". The number in a token
  // therefore tells which load minted it.
  const int n = l->calls.fetch_add(1) + 1;
  if (l->on_call) l->on_call();
  // Far longer than the loader timeouts used here, so it is the cache that ends the wait.
  if (l->hang) co_await rt::sleep_for(1h);
  if (l->delay.count() > 0) co_await rt::sleep_for(l->delay);
  if (l->fail) co_return std::unexpected(*l->fail);
  HelperOutput out;
  out.token = "bearer-" + std::to_string(n);
  out.ttl = l->ttl;
  co_return out;
}

class TokenCacheTest : public testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::build();
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  std::shared_ptr<Loader> loader = std::make_shared<Loader>();
  std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(0);
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  // Must stay the last member: members are initialised in the order declared, and make() uses the
  // runtime, disk, loader, clock and base above.
  std::shared_ptr<TokenCache> cache = make(10s);

  // Sets the timeout, clock and capture over whatever the options hold, and passes the rest
  // through. The new cache starts empty, but it shares the loader and the clock, so call counts
  // and seconds run on from the previous cache unless a test resets them.
  std::shared_ptr<TokenCache> make(std::chrono::milliseconds loader_timeout, tc::Options o = {}) {
    o.loader_timeout = loader_timeout;
    // A fixed start plus the scripted seconds: time stands still until a test moves it, so exact
    // ages can be tested without waiting.
    o.now = [s = secs, b = base] { return b + std::chrono::seconds(s->load()); };
    o.capture = [d = disk] { return d->capture(); };
    return std::make_shared<TokenCache>(
        runtime, [l = loader](std::uint64_t) { return load(l); }, std::move(o));
  }
  void advance(std::int64_t s) { secs->fetch_add(s); }
  // Blocks the test's thread until the cache answers. The default of 300 s is the margin behind
  // the boundary figures in the tests below.
  std::expected<HelperOutput, ForwardError> current(std::uint64_t min_ttl = 300) {
    return rt::block_on(*runtime, cache->current(min_ttl));
  }
  ~TokenCacheTest() override {
    // Lets go of the cache while its runtime still runs, and only then shuts the runtime down.
    cache.reset();
    runtime->shutdown();
  }
};

// A machine that slept an hour, as a time namespace shows it: the boot clock an
// hour ahead of the monotonic one. The cache's own clock counts that hour, so a
// bearer minted before the sleep is as old as it really is.
TEST(TokenCacheClock, TheDefaultClockCountsTheTimeTheMachineSlept) {
  // Two forks are needed because unshare(CLONE_NEWTIME) moves only children created afterwards
  // into the new namespace, not the caller. The outer child prepares the namespace and the inner
  // one measures in it. Both leave through _exit, so that they do not run the test program's own
  // exit handlers.
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    // 2: no time namespaces here; 3: the sleeping machine's clock was not counted.
    if (::unshare(CLONE_NEWTIME) != 0) ::_exit(2);
    {
      // The kernel accepts offsets only until a process has entered the namespace, so they are
      // written, and the file closed, before the inner fork.
      std::ofstream offsets("/proc/self/timens_offsets");
      offsets << "boottime 3600 0\n";
      if (!offsets.flush()) ::_exit(2);
    }
    const pid_t inner = ::fork();
    if (inner < 0) ::_exit(2);
    if (inner == 0) {
      // The steady clock is the monotonic one, which got no offset, so the difference is about
      // 3600 s. The window of 59 to 61 minutes leaves room for the time between the two readings.
      const auto slept = tc::Options{}.now() - std::chrono::steady_clock::now();
      ::_exit(slept > std::chrono::minutes(59) && slept < std::chrono::minutes(61) ? 0 : 3);
    }
    // The inner child's exit code is passed on. A crash becomes 3, a failure, so that it cannot be
    // mistaken for 2, which leads to a skip.
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  // Time namespaces need root and a kernel of 5.6 or later, which CI has.
  if (WEXITSTATUS(status) == 2) {
    // With CI set to "true", missing namespaces are a failure, so the test cannot drop out there
    // unnoticed.
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
      FAIL() << "time namespaces are not available";
    GTEST_SKIP() << "time namespaces are not available here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A bearer is served while its age plus the asked 300 s is below its lifetime. 3299 + 300 = 3599
// is below 3600 and is served; 3300 + 300 = 3600 is not. With a lifetime of 300 s even age 0
// fails, so such a bearer is handed to its first caller and then renewed.
TEST_F(TokenCacheTest, FreshnessBoundaryTable) {
  struct Case {
    std::int64_t age;
    std::uint64_t ttl;
    bool served;
  } cases[] = {{3299, 3600, true}, {3300, 3600, false}, {0, 300, false},
               {0, 301, true},     {299, 600, true},    {300, 600, false}};
  for (const auto& c : cases) {
    cache = make(10s);
    loader->ttl = c.ttl;
    // The clock must be back at 0 before the first load, so that the advance below is exactly the
    // bearer's age.
    secs->store(0);
    ASSERT_TRUE(current());
    // The loader's counter runs on over the rows, so a renewal shows as a change from this value,
    // not as a fixed number.
    const int before = loader->calls.load();
    advance(c.age);
    auto again = current();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(loader->calls.load() == before, c.served) << "age " << c.age << " ttl " << c.ttl;
  }
}

// The lock-free read the proxy makes first: it serves exactly what `current`
// would serve without waiting, and never a copy left from an older entry or
// from another cache.
TEST_F(TokenCacheTest, CachedNowServesOnlyWhatCurrentWouldWithoutWaiting) {
  // Reads the fixture's cache through a reference, so after the cache is replaced at the end it
  // asks the new one.
  auto token = [&](std::uint64_t min_ttl = 300) {
    auto hit = cache->cached_now(min_ttl);
    return hit ? hit->token : std::string("none");
  };
  EXPECT_EQ(token(), "none") << "empty cache";
  ASSERT_TRUE(current());
  EXPECT_EQ(token(), "bearer-1");
  advance(5);
  // The bearer has lifetime enough left, but its credential was last checked 5 s ago. The call to
  // current() that follows makes the check, finds the same binding and serves bearer-1 without a
  // load.
  EXPECT_EQ(token(), "none") << "the credential on disk is due for its recheck";
  ASSERT_EQ(current()->token, "bearer-1");
  EXPECT_EQ(token(), "bearer-1") << "rechecked";
  // 5 + 3600 is not below the lifetime of 3600, although the same bearer passes with the default
  // margin.
  EXPECT_EQ(token(3600), "none") << "not fresh enough for the asked time";
  cache->invalidate();
  EXPECT_EQ(token(), "none") << "invalidated";
  ASSERT_EQ(current()->token, "bearer-2");
  EXPECT_EQ(token(), "bearer-2");
  cache->reset();
  EXPECT_EQ(token(), "none") << "reset";
  ASSERT_EQ(current()->token, "bearer-3");
  cache = make(10s);
  EXPECT_EQ(token(), "none") << "a new cache shares nothing with the old one";
}

TEST_F(TokenCacheTest, ConcurrentCallersShareOneLoad) {
  // Keeps the first load in flight while the second caller arrives; without the delay the second
  // could simply hit the finished entry.
  loader->delay = 100ms;
  using namespace boost::asio::experimental::awaitable_operators;
  // The cache is a parameter and not a capture: parameters are copied into the coroutine's frame,
  // while captures stay in the lambda object, which may be gone when the coroutine resumes.
  auto both =
      rt::block_on(*runtime, [](std::shared_ptr<TokenCache> c) -> tc::Task<std::tuple<std::string, std::string>> {
        auto [a, b] = co_await (c->current(300) && c->current(300));
        co_return std::tuple{a ? a->token : a.error().message(), b ? b->token : b.error().message()};
      }(cache));
  EXPECT_EQ(loader->calls.load(), 1);
  EXPECT_EQ(std::get<0>(both), "bearer-1");
  EXPECT_EQ(std::get<1>(both), "bearer-1");
}

TEST_F(TokenCacheTest, CredentialChangeOnDiskIsNoticedAfterTheRecheckInterval) {
  ASSERT_TRUE(current());
  // The same gateway with another digest is already another credential.
  disk->set(CredentialBinding{"https://gw", "digest-2"});
  advance(4);
  EXPECT_EQ(current()->token, "bearer-1") << "checked less than 5 s ago";
  // Makes 5 s since the last check, so the stamp is read again and the mismatch drops bearer-1,
  // although its lifetime is far from over.
  advance(1);
  veltranquist_bridge::obs::capture::Capture logs;
  EXPECT_EQ(current()->token, "bearer-2");
  EXPECT_EQ(logs.with_message("credentials changed on disk; discarding cached token").size(), 1u);
}

TEST_F(TokenCacheTest, UpstreamRejectionByAgeTable) {
  struct Case {
    std::int64_t age;
    bool retry;
    bool latched;
  } cases[] = {{30, false, true}, {120, false, true}, {121, true, false}, {600, true, false}};
  // The bearer is dropped in each row; its age decides the rest. Up to and including 120 s, the
  // refusal engages the latch and no retry is offered. From 121 s on, the bearer counts as merely
  // old, so the caller may retry with a new one.
  for (const auto& c : cases) {
    cache = make(10s);
    secs->store(0);
    ASSERT_TRUE(current());
    advance(c.age);
    EXPECT_EQ(cache->reject_upstream("/v1/bridge/heartbeat"), c.retry) << c.age;
    EXPECT_FALSE(cache->has_entry());
    EXPECT_EQ(cache->latch().state().has_value(), c.latched) << c.age;
    if (c.latched) {
      EXPECT_EQ(cache->latch().state(),
                "/v1/bridge/heartbeat rejected a credential issued " + std::to_string(c.age) + "s ago");
    }
  }
  EXPECT_FALSE(make(10s)->reject_upstream("/x")) << "nothing cached";
}

TEST_F(TokenCacheTest, TerminalFailureEngagesTheLatchUntilTheCredentialChanges) {
  // The flag after the provider messages decides the outcome: true marks the failure as terminal
  // and engages the latch, while false, as in the next test, only defers.
  auto chain = std::make_shared<const veltranquist_bridge::auth::ChainError>(
      veltranquist_bridge::auth::ChainError::Providers{{"pat: gateway rejected the token"}, true});
  loader->fail = ForwardError(fe::AuthChain{chain});
  auto first = current();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is<fe::AuthChain>());
  EXPECT_TRUE(cache->latch().state());
  EXPECT_EQ(loader->calls.load(), 1);

  // The first call returned the chain's own error. While latched, callers get the sign-in message
  // instead, and the loader is not asked.
  auto second = current();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "authentication unavailable: no JWT available — sign in via " +
                                          std::string(veltranquist_bridge::brand::get().app_name) + " GUI");
  EXPECT_EQ(loader->calls.load(), 1) << "no refresh while latched";

  loader->fail.reset();
  // A loader that works again is not enough, as it is not called while latched; the changed
  // binding is what lifts the latch. The clock has not moved since the failure, so this does not
  // wait for the 5 s recheck.
  disk->set(CredentialBinding{"https://gw", "digest-2"});
  auto third = current();
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_FALSE(cache->latch().state());
}

TEST_F(TokenCacheTest, TransientFailuresDeferWithoutLatching) {
  auto chain = std::make_shared<const veltranquist_bridge::auth::ChainError>(
      veltranquist_bridge::auth::ChainError::Providers{{"pat: connection refused"}, false});
  veltranquist_bridge::obs::capture::Capture logs;
  // Each error is met twice, which makes four failed calls but only two distinct reasons, and so
  // two log lines.
  for (const auto& err : {ForwardError(fe::AuthRetrying{"gateway busy"}), ForwardError(fe::AuthChain{chain})}) {
    loader->fail = err;
    EXPECT_FALSE(current());
    EXPECT_FALSE(current());
    EXPECT_FALSE(cache->latch().state());
  }
  EXPECT_EQ(logs.with_message("credential refresh deferred; will retry").size(), 2u) << "once per distinct reason";
  loader->fail.reset();
  ASSERT_TRUE(current());
  EXPECT_EQ(logs.with_message("gateway reachable again; credential renewed without sign-in").size(), 1u);
}

TEST_F(TokenCacheTest, HungLoaderTimesOutAndLeavesTheLatch) {
  // A short real timeout: the scripted clock stands still here, so it is not what ends the load.
  cache = make(50ms);
  loader->hang = true;
  auto r = current();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authentication timed out after 10s");
  EXPECT_EQ(r.error().http_status(), 503u);
  // A timeout says nothing about the credential, so no sign-in is demanded.
  EXPECT_FALSE(cache->latch().state());
}

TEST_F(TokenCacheTest, CredentialChangingDuringTheRefreshStoresNothing) {
  // Runs inside the load, after the cache has taken its stamp, so digest-1 before the mint meets
  // digest-9 after it. The bearer just minted is then neither stored nor returned.
  loader->on_call = [d = disk] { d->set(CredentialBinding{"https://gw", "digest-9"}); };
  auto r = current();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authentication unavailable: credentials changed during token refresh");
  EXPECT_FALSE(cache->has_entry());
  EXPECT_FALSE(cache->latch().state());
}

TEST_F(TokenCacheTest, UnreadableStampFailsBeforeTheLoader) {
  disk->set(std::nullopt);
  auto r = current();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authentication unavailable: no credential identity configured");
  // The stamp is taken before the loader is asked, so without a readable one nothing is minted.
  EXPECT_EQ(loader->calls.load(), 0);
  EXPECT_FALSE(cache->latch().state());
}

TEST_F(TokenCacheTest, ResetDropsTheBearerReleasesTheLatchAndAdvancesTheGeneration) {
  EXPECT_EQ(cache->generation(), 0u);
  // The generation advances even though the cache is empty and the latch is open.
  cache->reset();
  EXPECT_EQ(cache->generation(), 1u);
  ASSERT_TRUE(current());
  cache->latch().engage("because");
  cache->reset();
  EXPECT_FALSE(cache->has_entry());
  EXPECT_FALSE(cache->latch().state());
  EXPECT_EQ(cache->generation(), 2u);
}

TEST_F(TokenCacheTest, RefreshTickRenewsOnlyAnExistingStaleBearer) {
  loader->ttl = 600;
  rt::block_on(*runtime, veltranquist_bridge::proxy::refresh::refresh_tick(*cache));
  EXPECT_EQ(loader->calls.load(), 0) << "never the first bearer";
  ASSERT_TRUE(current());
  // The tick uses the same 300 s margin as current(), so with a lifetime of 600 s the bearer is
  // due at age 300, which the second advance reaches exactly.
  advance(60);
  rt::block_on(*runtime, veltranquist_bridge::proxy::refresh::refresh_tick(*cache));
  EXPECT_EQ(loader->calls.load(), 1) << "60 + 300 < 600";
  advance(240);
  rt::block_on(*runtime, veltranquist_bridge::proxy::refresh::refresh_tick(*cache));
  EXPECT_EQ(loader->calls.load(), 2) << "300 + 300 is not below 600";
}

TEST_F(TokenCacheTest, RefreshLoopDoesNothingWithAnEmptyCache) {
  using namespace boost::asio::experimental::awaitable_operators;
  rt::block_on(*runtime, [](std::shared_ptr<TokenCache> c) -> tc::Task<void> {
    // The loop does not end by itself; the operator cancels it once the sleep is over. 100 ms
    // leave room for many rounds of 5 ms.
    co_await (veltranquist_bridge::proxy::refresh::refresh_loop(c, 5ms) || rt::sleep_for(100ms));
  }(cache));
  EXPECT_EQ(loader->calls.load(), 0);
}

// A sign-in to another gateway while the proxy serves: the refresh points the
// proxy at that gateway before it mints, so that the new gateway's bearer is
// never sent to the previous one, and the old upstreams are let go.
TEST_F(TokenCacheTest, RefreshForACredentialOfAnotherGatewayPointsTheProxyThere) {
  namespace cfg = veltranquist_bridge::config;
  const auto path = *cfg::config_path();
  std::filesystem::create_directories(path.parent_path());
  // The file already names gateway b, while the shared configuration below is parsed from text
  // naming a. This is the state after a sign-in elsewhere, before the proxy has noticed.
  veltranquist_bridge::fsutil_test::spit(path, "gateway_url = \"https://gw-b.example/\"\n");
  auto shared = cfg::runtime::shared_from_config(*cfg::parse("gateway_url = \"https://gw-a.example\"\n", path));
  int moved = 0;
  tc::Options o;
  o.runtime_config = shared;
  o.gateway_moved = [&moved] { ++moved; };
  cache = make(10s, std::move(o));
  std::vector<std::string> minted_for;
  // Records the gateway the proxy points at when each mint starts, which proves the order: the
  // configuration has to move before the loader runs.
  loader->on_call = [&] { minted_for.push_back(shared->snapshot()->gateway_url); };

  disk->set(CredentialBinding{"https://gw-a.example", "digest-1"});
  ASSERT_TRUE(current());
  EXPECT_EQ(moved, 0) << "the credential names the gateway the proxy serves";

  // The binding has no trailing slash but the file's URL does. They still count as the same
  // gateway, and the shared configuration takes the file's spelling.
  disk->set(CredentialBinding{"https://gw-b.example", "digest-2"});
  advance(5);
  auto r = current();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(shared->snapshot()->gateway_url, "https://gw-b.example/");
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(cache->generation(), 1u) << "the comms stream reconnects";
  EXPECT_THAT(minted_for, testing::ElementsAre("https://gw-a.example", "https://gw-b.example/"));

  // The configuration moved on again before the refresh: nothing is minted.
  veltranquist_bridge::fsutil_test::spit(path, "gateway_url = \"https://gw-c.example\"\n");
  // Now three gateways disagree: the credential names a, the proxy serves b and the file says c.
  // The refresh fails before the loader is called, so the count stays at 2 and the proxy stays on
  // b.
  disk->set(CredentialBinding{"https://gw-a.example", "digest-3"});
  advance(5);
  r = current();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authentication unavailable: credentials changed during token refresh");
  EXPECT_EQ(shared->snapshot()->gateway_url, "https://gw-b.example/");
  EXPECT_EQ(loader->calls.load(), 2);
  std::filesystem::remove(path);
}

TEST(SignInLatch, EngageKeepsTheFirstReasonAndReleasePublishesOnce) {
  veltranquist_bridge::obs::capture::Capture logs;
  // The stamp is the same at each reading, so the latch sees no new credential and only release()
  // can open it.
  SignInLatch latch([] { return std::expected<CredentialBinding, ForwardError>(CredentialBinding{"g", "d"}); });
  auto watcher = latch.subscribe();
  latch.engage("a");
  // Ignored while engaged: the reason stays "a" and no second line is logged.
  latch.engage("b");
  EXPECT_EQ(latch.state(), "a");
  EXPECT_EQ(logs.with_message("token cache latched: sign-in required").size(), 1u);
  EXPECT_TRUE(watcher.has_changed());
  // Marks the value as seen, so the later has_changed() can only be due to the release.
  EXPECT_EQ(watcher.borrow_and_update(), "a");
  latch.release();
  latch.release();
  EXPECT_FALSE(latch.state());
  EXPECT_EQ(logs.with_message("token cache re-armed").size(), 1u);
  EXPECT_TRUE(watcher.has_changed());
}

TEST(SignInLatch, UnreadableStampKeepsItEngagedUntilReleased) {
  auto readable = std::make_shared<std::atomic<bool>>(false);
  SignInLatch latch([readable]() -> std::expected<CredentialBinding, ForwardError> {
    if (!*readable)
      return std::unexpected(ForwardError(fe::AuthIo{veltranquist_bridge::fsutil::IoError::other("unreadable")}));
    return CredentialBinding{"g", "other"};
  });
  latch.engage("bad token");
  // Engaging could not take a stamp, so the cause is appended to the reason.
  EXPECT_EQ(latch.state(), "bad token; credential identity unavailable: authentication unavailable: unreadable");
  *readable = true;
  // The stamp can be read now, but there is none from the time of engaging to compare it with, so
  // a changed credential cannot be recognised and only release() helps.
  EXPECT_TRUE(latch.engaged()) << "whatever happens on disk";
  latch.release();
  EXPECT_FALSE(latch.engaged());
}

TEST(SignInLatch, DeferralLogsOncePerReason) {
  veltranquist_bridge::obs::capture::Capture logs;
  // No capture is given, since deferring does not engage the latch.
  SignInLatch latch;
  latch.defer("x");
  latch.defer("x");
  // A different reason is logged again, so x, x, y give two lines.
  latch.defer("y");
  latch.clear_deferral();
  // Nothing is deferred any more, so the second call logs nothing.
  latch.clear_deferral();
  EXPECT_EQ(logs.with_message("credential refresh deferred; will retry").size(), 2u);
  EXPECT_EQ(logs.with_message("gateway reachable again; credential renewed without sign-in").size(), 1u);
  EXPECT_FALSE(latch.state());
}

}  // namespace
