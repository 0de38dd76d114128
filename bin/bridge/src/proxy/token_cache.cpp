/*
 * Serves one bearer from memory and loads a new one when it has too little life left or the
 * credential on disk has changed. current() tries the thread's own copy, then the shared entry
 * checked against a new disk stamp, then the sign-in latch, and last a refresh behind a gate. A
 * refresh stamps the credential before and after the load and stores the bearer only when both
 * agree. Whoever changes the entry must also move its version under the same mutex, or the
 * threads' copies go stale. Resets and gateway moves advance a generation for watchers.
 */
#include <veltranquist_bridge/proxy/token_cache.hpp>

#include <time.h>

// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/runtime.hpp>
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/notify.hpp>
#include <veltranquist_bridge/runtime/unique_stamp.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>

namespace veltranquist_bridge::proxy::token_cache {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::proxy::token_cache";
using Binding = sign_in_latch::CredentialBinding;
using Instant = std::chrono::steady_clock::time_point;

// Rounds down, so 59.9 s gives 59. A negative duration becomes 0, because the cast to unsigned
// would turn it into a huge age.
std::uint64_t whole_secs(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Without the cap, an age of 10 plus a min_ttl of UINT64_MAX would wrap to 9 and pass the ttl
// test; capped, it fails it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The bearer loader of the served proxy. A free function, so its arguments
// live in the coroutine frame for as long as the load runs.
Task<std::expected<HelperOutput, ForwardError>> load_bearer(std::string session_id,
                                                            std::shared_ptr<const gateway::http::Client> http,
                                                            std::string gateway_url, std::uint64_t min_ttl) {
  gateway::GatewayClient client(std::move(gateway_url), *http);
  auto got = co_await auth::load_and_acquire_bearer(veltranquist_identifiers::SessionId(std::move(session_id)), min_ttl,
                                                    client);
  if (got) co_return std::move(*got);
  if (const auto* cfg = got.error().config()) co_return std::unexpected(ForwardError(forward::error::AuthConfig{*cfg}));
  auto chain = std::make_shared<const auth::ChainError>(*got.error().chain());
  co_return std::unexpected(ForwardError(forward::error::AuthChain{std::move(chain)}));
}

// Admits one refresh at a time; waiters re-check the cache once admitted.
struct RefreshGate {
  std::mutex mu;
  bool held = false;
  runtime::Notify notify;
};

// Frees the gate when the coroutine that holds it ends, by return or by exception. It starts empty
// and gets its pointer only after `held` is set, so a caller that goes away while still waiting
// does not free a gate that another one holds.
struct GateGuard {
  RefreshGate* gate = nullptr;
  GateGuard() = default;
  GateGuard& operator=(GateGuard&& o) noexcept {
    std::swap(gate, o.gate);
    return *this;
  }
  GateGuard(const GateGuard&) = delete;
  ~GateGuard() {
    if (!gate) return;
    {
      std::lock_guard lock(gate->mu);
      gate->held = false;
    }
    // Sent after `held` is cleared, so a woken waiter can find the gate free. One of them takes it
    // and the others wait again.
    gate->notify.notify_all();
  }
};

// Compares parsed identities, not URL text. A URL that does not parse matches no identity.
bool names(const std::string& url, const std::string& identity) {
  auto id = config::trust::GatewayIdentity::parse(url);
  return id && id->as_str() == identity;
}

// Points `shared` at the configured gateway when that is `identity` and the
// configuration still names another; true when it did.
std::expected<bool, ForwardError> point_at(config::runtime::SharedRuntimeConfig& shared, const std::string& identity) {
  const auto serving = shared.snapshot();
  if (names(serving->gateway_url, identity)) return false;
  auto next = config::runtime::RuntimeConfig::from_loaded();
  if (!next) return std::unexpected(ForwardError(forward::error::AuthConfig{std::move(next.error())}));
  // The stamp and this load read the configuration at different moments. If they name different
  // gateways it changed in between, so nothing is stored and the refresh fails.
  if (!names((*next)->gateway_url, identity))
    return std::unexpected(ForwardError(forward::error::AuthUnavailable{"credentials changed during token refresh"}));
  obs::info(kTarget, "configured gateway changed; the proxy now forwards to it",
            {{"previous", serving->gateway_url}, {"current", (*next)->gateway_url}});
  shared.store(std::move(*next));
  return true;
}

}  // namespace

std::chrono::steady_clock::time_point since_boot() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

struct TokenCache::Impl {
  struct Entry {
    // Shared with the requests that use it, which need no copy.
    std::shared_ptr<const HelperOutput> output;
    // The credential this bearer was loaded for; peek_fresh() drops the entry once the disk holds
    // another.
    Binding stamp;
    // Taken from the cache's clock when the load ended; the output's ttl is counted from here.
    Instant issued_at;
    // When the stamp last matched the disk. It limits how long cached_now() may answer without
    // another capture.
    Instant checked_at;
  };
  mutable std::mutex mu;
  std::optional<Entry> entry;
  // Changes with every change of `entry` (under `mu`), to a value no cache has
  // had before, so that the serving threads' copies can tell they are current.
  std::atomic<std::uint64_t> version{runtime::unique_stamp()};

  // Call with `mu` held, after the change to `entry`. The release store pairs with the acquire
  // load in cached_now().
  void changed() { version.store(runtime::unique_stamp(), std::memory_order_release); }

  RefreshGate gate;

  runtime::WatchSender<std::uint64_t> generation = runtime::watch_channel<std::uint64_t>(0).first;
};

TokenCache::TokenCache(std::shared_ptr<runtime::Runtime> runtime, Loader loader, Options options)
    : runtime_(std::move(runtime)),
      loader_(std::move(loader)),
      options_(std::move(options)),
      latch_(options_.capture),
      impl_(std::make_unique<Impl>()) {}

TokenCache::~TokenCache() = default;

std::shared_ptr<TokenCache> TokenCache::default_for_runtime(
    std::shared_ptr<runtime::Runtime> runtime, std::string session_id,
    std::shared_ptr<const gateway::http::Client> http,
    std::shared_ptr<config::runtime::SharedRuntimeConfig> runtime_config, std::function<void()> gateway_moved) {
  // The gateway URL is read from the snapshot at each load, so a load that follows a gateway move
  // already asks the new gateway. The pointer is copied here because it is moved into the options
  // below.
  Loader loader = [session_id, http, runtime_config](std::uint64_t min_ttl) {
    return load_bearer(session_id, http, runtime_config->snapshot()->gateway_url, min_ttl);
  };
  Options options;
  options.runtime_config = std::move(runtime_config);
  options.gateway_moved = std::move(gateway_moved);
  return std::make_shared<TokenCache>(std::move(runtime), std::move(loader), std::move(options));
}

ForwardError TokenCache::sign_in_required_error() {
  return forward::error::AuthUnavailable{"no JWT available — sign in via " + std::string(brand::get().app_name) +
                                         " GUI"};
}

// Captures the stamp on the blocking pool, since it may read files and would hold up the serving
// thread. An exception from the task comes back as a StampTask error, so callers have one way to
// fail.
Task<std::expected<Binding, ForwardError>> TokenCache::capture_on_pool() {
  // Named, not a temporary inside co_await: g++ 12 destroys such
  // temporaries twice.
  auto capture = [fn = options_.capture] { return fn(); };
  std::optional<std::string> failure;
  std::expected<Binding, ForwardError> out = std::unexpected(ForwardError(forward::error::StampTask{"not run"}));
  try {
    out = co_await runtime::spawn_blocking(*runtime_, std::move(capture));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return std::unexpected(ForwardError(forward::error::StampTask{*failure}));
  co_return out;
}

Task<std::expected<void, ForwardError>> TokenCache::follow_gateway(const std::string& gateway) {
  if (!options_.runtime_config) co_return std::expected<void, ForwardError>{};
  auto follow = [shared = options_.runtime_config, gateway] { return point_at(*shared, gateway); };
  std::optional<std::string> failure;
  std::expected<bool, ForwardError> moved = false;
  try {
    moved = co_await runtime::spawn_blocking(*runtime_, std::move(follow));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return std::unexpected(ForwardError(forward::error::StampTask{*failure}));
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  if (*moved) {
    // The new configuration is already stored at this point, so the callback and the generation's
    // watchers find the new gateway when they read it.
    if (options_.gateway_moved) options_.gateway_moved();
    // The comms stream reconnects to the new gateway.
    impl_->generation.send_if_modified([](std::uint64_t& g) {
      ++g;
      return true;
    });
  }
  co_return std::expected<void, ForwardError>{};
}

// Says nothing about freshness: peek_fresh() leaves an entry that is merely too old in place for a
// refresh to replace.
bool TokenCache::has_entry() const {
  std::lock_guard lock(impl_->mu);
  return impl_->entry.has_value();
}

std::shared_ptr<const HelperOutput> TokenCache::cached_now(std::uint64_t min_ttl) const {
  // Each thread keeps a copy of its own, taken again only when the entry
  // changed: a request then takes no lock and writes no memory that the other
  // serving threads share (not even a reference count).
  struct Local {
    std::uint64_t version = 0;
    std::shared_ptr<const HelperOutput> output;
    Instant issued_at;
    Instant checked_at;
  };
  // One slot per thread, used by every TokenCache on it. Versions are unique across caches, so a
  // copy taken from another cache does not match and is taken again.
  thread_local Local local;
  if (local.version != impl_->version.load(std::memory_order_acquire)) {
    std::lock_guard lock(impl_->mu);
    // Read again under the lock, since the entry may have changed after the check above; version
    // and copy must belong together.
    local.version = impl_->version.load(std::memory_order_relaxed);
    local.output.reset();
    if (impl_->entry) {
      // Copies the output itself; copying the pointer would make the threads share its reference
      // count.
      local.output = std::make_shared<const HelperOutput>(*impl_->entry->output);
      local.issued_at = impl_->entry->issued_at;
      local.checked_at = impl_->entry->checked_at;
    }
  }
  if (!local.output) return nullptr;
  const Instant now = options_.now();
  // With a ttl of 3600 and a min_ttl of 300, an age of 3299 s is served and one of 3300 s is not.
  if (saturating_add(whole_secs(now - local.issued_at), min_ttl) >= local.output->ttl) return nullptr;
  if (now - local.checked_at >= kStampRecheck) return nullptr;
  return local.output;
}

Task<std::optional<HelperOutput>> TokenCache::peek_fresh(std::uint64_t min_ttl) {
  if (auto hit = cached_now(min_ttl)) co_return *hit;
  std::shared_ptr<const HelperOutput> copy;
  std::uint64_t age = 0;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->entry) co_return std::nullopt;
    const Instant now = options_.now();
    age = whole_secs(now - impl_->entry->issued_at);
    if (saturating_add(age, min_ttl) >= impl_->entry->output->ttl) co_return std::nullopt;
    copy = impl_->entry->output;
  }
  // The mutex is not held across this wait, so the entry is looked up again afterwards. If
  // invalidate() cleared it meanwhile, `copy` is not served.
  auto stamp = co_await capture_on_pool();
  std::lock_guard lock(impl_->mu);
  if (!impl_->entry) co_return std::nullopt;
  if (!stamp) {
    obs::warn(kTarget, "credential identity unreadable; cached token discarded", {{"error", stamp.error().message()}});
    impl_->entry.reset();
    impl_->changed();
    co_return std::nullopt;
  }
  if (*stamp != impl_->entry->stamp) {
    obs::info(kTarget, "credentials changed on disk; discarding cached token");
    impl_->entry.reset();
    impl_->changed();
    co_return std::nullopt;
  }
  // The threads' copies include checked_at, so the version moves although the bearer is the same.
  // Otherwise they would keep the old time and every request would come back here after five
  // seconds.
  impl_->entry->checked_at = options_.now();
  impl_->changed();
  obs::debug(kTarget, "token cache hit", {obs::Field::number("cached_age_secs", age)});
  co_return *copy;
}

Task<std::expected<HelperOutput, ForwardError>> TokenCache::current(std::uint64_t min_ttl) {
  if (auto hit = co_await peek_fresh(min_ttl)) co_return std::move(*hit);
  // Checked before the gate, so callers fail at once and do not queue for a refresh that needs a
  // sign-in first.
  if (latch_.engaged()) co_return std::unexpected(sign_in_required_error());

  // Single flight: wait for the gate, then look again, since the caller
  // that held it may have stored a fresh bearer meanwhile.
  GateGuard guard;
  for (auto& gate = impl_->gate;;) {
    // Read before `held` is tested, so that a release between the test and the wait comes after
    // `seen` and is not missed.
    const auto seen = gate.notify.epoch();
    {
      std::lock_guard lock(gate.mu);
      if (!gate.held) {
        gate.held = true;
        guard.gate = &gate;
        break;
      }
    }
    co_await gate.notify.async_wait(seen, boost::asio::use_awaitable);
  }
  if (auto hit = co_await peek_fresh(min_ttl)) co_return std::move(*hit);
  // The previous holder may have engaged the latch, and its waiters then stop here. After a mere
  // deferral each waiter goes on to try its own refresh.
  if (latch_.engaged()) co_return std::unexpected(sign_in_required_error());
  co_return co_await refresh(min_ttl);
}

// Runs with the gate held by current(). The entry is replaced only at the end, so each early
// return leaves it as it was.
Task<std::expected<HelperOutput, ForwardError>> TokenCache::refresh(std::uint64_t min_ttl) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto before = co_await capture_on_pool();
  if (!before) co_return std::unexpected(before.error());
  // A bearer for the credential on disk is one for the gateway it names.
  if (auto followed = co_await follow_gateway(before->gateway); !followed)
    co_return std::unexpected(std::move(followed.error()));

  boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, options_.loader_timeout);
  // The first to finish cancels the other, and index 1 is the timer. The limit covers the load
  // alone, not the stamp captures, and running into it neither defers nor engages the latch.
  auto raced = co_await (loader_(min_ttl) || limit.async_wait(boost::asio::use_awaitable));
  if (raced.index() == 1) co_return std::unexpected(ForwardError(forward::error::AuthTimedOut{}));
  auto loaded = std::move(std::get<0>(raced));
  if (!loaded) {
    const ForwardError& err = loaded.error();
    // A failure that may pass by itself is only noted, so the next caller tries again. Any other
    // loader error engages the latch, and later calls fail without a load until it is released.
    if (const auto* retrying = err.get<forward::error::AuthRetrying>()) {
      latch_.defer(retrying->message);
    } else if (err.is_retryable_auth()) {
      latch_.defer(err.message());
    } else {
      latch_.engage(err.message());
    }
    co_return std::unexpected(err);
  }
  auto after = co_await capture_on_pool();
  if (!after) co_return std::unexpected(after.error());
  // After a sign-in during the load, nobody can tell which credential the bearer belongs to, so it
  // is neither stored nor returned.
  if (*after != *before)
    co_return std::unexpected(
        ForwardError(forward::error::AuthUnavailable{"credentials changed during token refresh"}));

  obs::info(kTarget, "token cache refresh");
  latch_.clear_deferral();
  latch_.release();
  const Instant now = options_.now();
  std::lock_guard lock(impl_->mu);
  impl_->entry = Impl::Entry{std::make_shared<const HelperOutput>(*loaded), std::move(*before), now, now};
  impl_->changed();
  co_return std::move(*loaded);
}

bool TokenCache::reject_upstream(std::string_view endpoint) {
  std::optional<Impl::Entry> taken;
  {
    std::lock_guard lock(impl_->mu);
    // Several requests can be refused with the same bearer. The first takes the entry out; those
    // that find none get false and leave the latch alone.
    taken = std::exchange(impl_->entry, std::nullopt);
    impl_->changed();
  }
  if (!taken) return false;
  const auto age = options_.now() - taken->issued_at;
  // The full duration counts: exactly 120 s is still young, 120.5 s is not. A bearer refused this
  // early suggests the credential itself is refused, so another refresh would not help.
  if (age <= kYoungCredential) {
    latch_.engage(std::string(endpoint) + " rejected a credential issued " + std::to_string(whole_secs(age)) + "s ago");
    return false;
  }
  obs::info(kTarget, "token cache invalidated (upstream rejected JWT)", {{"endpoint", std::string(endpoint)}});
  return true;
}

// Leaves latch and generation alone, so the next current() goes to a refresh unless a sign-in is
// required.
void TokenCache::invalidate() {
  std::lock_guard lock(impl_->mu);
  impl_->entry.reset();
  impl_->changed();
}

void TokenCache::reset() {
  invalidate();
  latch_.release();
  // Advanced last, so a watcher it wakes finds the old entry gone and the latch released.
  impl_->generation.send_if_modified([](std::uint64_t& g) {
    ++g;
    return true;
  });
}

std::uint64_t TokenCache::generation() const { return impl_->generation.borrow(); }

runtime::WatchReceiver<std::uint64_t> TokenCache::watch_generation() const { return impl_->generation.subscribe(); }

}  // namespace veltranquist_bridge::proxy::token_cache
