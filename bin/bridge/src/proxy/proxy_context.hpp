#pragma once
// What every connection and request of the served proxy shares: the services
// of the process, the counters, the secret, the token cache and the session.
// All members are shared handles; copies are cheap.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/config/runtime.hpp>
#include <veltranquist_bridge/feedback/sessions.hpp>
#include <veltranquist_bridge/ids.hpp>
#include <veltranquist_bridge/mcp_registry/slot.hpp>
#include <veltranquist_bridge/proxy/identity.hpp>
#include <veltranquist_bridge/proxy/services.hpp>

namespace veltranquist_bridge::gateway::http {
class Client;
}

namespace veltranquist_bridge::proxy {

namespace token_cache {
class TokenCache;
}
namespace session {
class SessionContext;
}
namespace forward {
class Forwarder;
}

using activity::now_unix;

// Read by the heartbeat and the desktop; each value on its own, no lock.
// A total every serving thread adds to on each request. One shared word would
// move between their cores on every add; here each thread adds on a line of
// its own and a reader sums the lines.
class SpreadCounter {
 public:
  void add(std::uint64_t n) noexcept { slots_[slot_index()].value.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t load() const noexcept {
    std::uint64_t sum = 0;
    for (const auto& s : slots_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  static std::size_t slot_index() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return mine;
  }
  std::array<Slot, kSlots> slots_{};
};

struct ProxyStats {
  SpreadCounter forwarded_total;
  SpreadCounter tokens_in_total;
  SpreadCounter tokens_out_total;
  // Each usage line carries the running count, so this one stays a single word,
  // on a line of its own.
  alignas(64) std::atomic<std::uint64_t> messages_total{0};
  // Written only when they change: read far more often than written.
  alignas(64) std::atomic<std::uint64_t> last_forwarded_at_unix{0};
  std::atomic<std::uint64_t> last_status{0};
  std::atomic<std::uint64_t> last_latency_ms{0};
};

struct ProxyContext {
  ProxyServices services;
  config::runtime::SharedRuntime runtime_config;
  ids::ProxySecret secret;
  std::shared_ptr<ProxyStats> stats;
  // The "upstream" client: forwarding's connection pool.
  std::shared_ptr<const gateway::http::Client> upstream;
  std::shared_ptr<token_cache::TokenCache> token_cache;
  std::shared_ptr<session::SessionContext> session;
  // Carries accepted requests upstream.
  std::shared_ptr<const forward::Forwarder> forwarder;
  std::uint64_t started_at_unix = 0;
  std::uint16_t port = 0;
  // Agent sessions seen in forwarded requests, until the heartbeat queues them.
  std::shared_ptr<feedback::sessions::NativeSessionLedger> native_sessions =
      std::make_shared<feedback::sessions::NativeSessionLedger>();

  // The runtime configuration published now; a request keeps the one it took.
  std::shared_ptr<const config::runtime::RuntimeConfig> snapshot() const { return runtime_config->snapshot(); }
};

}  // namespace veltranquist_bridge::proxy
