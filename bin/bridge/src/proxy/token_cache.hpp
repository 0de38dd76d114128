#pragma once
// The one gateway bearer of a served proxy: handed out while it has enough
// life left, refreshed one caller at a time, tied to the credential on disk,
// dropped when the gateway refuses it. Owns the sign-in latch.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_bridge/proxy/forward/error.hpp>
#include <veltranquist_bridge/proxy/sign_in_latch.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
template <class T>
class WatchReceiver;
}  // namespace veltranquist_bridge::runtime
namespace veltranquist_bridge::gateway::http {
class Client;
}
namespace veltranquist_bridge::config::runtime {
class SharedRuntimeConfig;
}

namespace veltranquist_bridge::proxy::token_cache {

using forward::ForwardError;
using gateway::types::HelperOutput;
template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::uint64_t kMinTtlSecs = 300;
inline constexpr std::chrono::seconds kStampRecheck{5};
inline constexpr std::chrono::seconds kYoungCredential{120};

// Obtains a bearer valid for at least the given whole seconds.
using Loader = std::function<Task<std::expected<HelperOutput, ForwardError>>(std::uint64_t min_ttl)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Time since the machine booted, suspended time included. A bearer ages while
// the machine sleeps: on a clock that stops in suspend, one minted just before
// a night's sleep would still look fresh, and the gateway's rejection of it
// would look like a credential rejected when new, which latches sign-in.
std::chrono::steady_clock::time_point since_boot();

struct Options {
  std::chrono::milliseconds loader_timeout{std::chrono::seconds(10)};
  Clock now = since_boot;
  sign_in_latch::StampCapture capture = sign_in_latch::capture_stamp;
  // The proxy's runtime configuration. A refresh for a credential of another
  // gateway first points it at the gateway now configured, so that a bearer
  // goes only to the gateway it is minted for (none: nothing is followed).
  std::shared_ptr<config::runtime::SharedRuntimeConfig> runtime_config;
  // Called after the runtime configuration was pointed at another gateway.
  std::function<void()> gateway_moved;
};

class TokenCache {
 public:
  // `runtime` runs the stamp captures on its blocking pool.
  TokenCache(std::shared_ptr<runtime::Runtime> runtime, Loader loader, Options options = {});
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The proxy's cache: bearers from the credential chain, bound to the
  // proxy's session id, through the shared gateway client.
  static std::shared_ptr<TokenCache> default_for_runtime(
      std::shared_ptr<runtime::Runtime> runtime, std::string session_id,
      std::shared_ptr<const gateway::http::Client> http,
      std::shared_ptr<config::runtime::SharedRuntimeConfig> runtime_config, std::function<void()> gateway_moved = {});

  // A bearer that stays valid for at least `min_ttl` seconds, cached or fresh.
  Task<std::expected<HelperOutput, ForwardError>> current(std::uint64_t min_ttl);
  // The cached half of `current`; never refreshes.
  Task<std::optional<HelperOutput>> peek_fresh(std::uint64_t min_ttl);
  // The cached bearer when `current` would answer with it without waiting
  // (fresh, and its credentials checked moments ago); else none.
  std::shared_ptr<const HelperOutput> cached_now(std::uint64_t min_ttl) const;
  // After the gateway answered 401 to the cached bearer: true when a new
  // bearer is worth trying; a bearer refused while young engages the latch.
  bool reject_upstream(std::string_view endpoint);
  void invalidate();
  // Invalidate, release the latch, and advance the generation.
  void reset();
  bool has_entry() const;

  std::uint64_t generation() const;
  // Changes with every reset.
  runtime::WatchReceiver<std::uint64_t> watch_generation() const;
  SignInLatch& latch() { return latch_; }
  const SignInLatch& latch() const { return latch_; }

  // AuthUnavailable "no JWT available — sign in via {app} GUI".
  static ForwardError sign_in_required_error();

 private:
  struct Impl;
  std::shared_ptr<runtime::Runtime> runtime_;
  Loader loader_;
  Options options_;
  SignInLatch latch_;
  std::unique_ptr<Impl> impl_;

  Task<std::expected<sign_in_latch::CredentialBinding, ForwardError>> capture_on_pool();
  Task<std::expected<void, ForwardError>> follow_gateway(const std::string& gateway);
  Task<std::expected<HelperOutput, ForwardError>> refresh(std::uint64_t min_ttl);
};

}  // namespace veltranquist_bridge::proxy::token_cache

namespace veltranquist_bridge::proxy {
using token_cache::TokenCache;
}
