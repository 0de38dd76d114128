#pragma once
// The part of the configuration long-running code must see change without a
// restart: the gateway base URL, behind an atomically swappable pointer.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <veltranquist_bridge/config/read_error.hpp>

namespace veltranquist_bridge::config::runtime {

struct RuntimeConfig {
  std::string gateway_url;

  static std::shared_ptr<const RuntimeConfig> from_config(const Config& cfg);
  [[nodiscard]] static std::expected<std::shared_ptr<const RuntimeConfig>, ConfigReadError> from_loaded();
};

// Readers take snapshots; a writer replaces the whole value in one store. A
// request that took a snapshot keeps its value across a swap.
class SharedRuntimeConfig {
 public:
  explicit SharedRuntimeConfig(std::shared_ptr<const RuntimeConfig> initial);
  // Every request takes one: each thread keeps its own handle on the value and
  // takes it again only after a store, so that readers on many threads share
  // no lock or reference count.
  std::shared_ptr<const RuntimeConfig> snapshot() const;
  void store(std::shared_ptr<const RuntimeConfig> next);

 private:
  std::atomic<std::shared_ptr<const RuntimeConfig>> slot_;
  // Unique among all instances: a thread's handle names the value it holds by it.
  std::atomic<std::uint64_t> version_;
};

using SharedRuntime = std::shared_ptr<SharedRuntimeConfig>;

SharedRuntime shared_from_config(const Config& cfg);
[[nodiscard]] std::expected<SharedRuntime, ConfigReadError> shared_from_loaded();

}  // namespace veltranquist_bridge::config::runtime
