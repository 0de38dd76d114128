#pragma once
// The part of the configuration long-running code must see change without a
// restart: the gateway base URL, behind an atomically swappable pointer.
#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include <veltranquist_bridge/config/config.hpp>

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
  explicit SharedRuntimeConfig(std::shared_ptr<const RuntimeConfig> initial) : slot_(std::move(initial)) {}
  std::shared_ptr<const RuntimeConfig> snapshot() const { return slot_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const RuntimeConfig> next) { slot_.store(std::move(next), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const RuntimeConfig>> slot_;
};

using SharedRuntime = std::shared_ptr<SharedRuntimeConfig>;

SharedRuntime shared_from_config(const Config& cfg);
[[nodiscard]] std::expected<SharedRuntime, ConfigReadError> shared_from_loaded();

}  // namespace veltranquist_bridge::config::runtime
