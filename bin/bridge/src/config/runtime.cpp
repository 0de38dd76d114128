/*
 * Publishes the current gateway settings to many reader threads and lets a writer swap them whole.
 * The factories build an immutable value from a given or freshly loaded configuration and wrap it
 * in a shared holder. Storing changes the value and then the version, and a snapshot returns to
 * the shared slot only when that version differs from the thread's own.
 */
#include <veltranquist_bridge/config/runtime.hpp>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/runtime/unique_stamp.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::config::runtime {

using veltranquist_bridge::runtime::unique_stamp;

SharedRuntimeConfig::SharedRuntimeConfig(std::shared_ptr<const RuntimeConfig> initial)
    : slot_(std::move(initial)), version_(unique_stamp()) {}

void SharedRuntimeConfig::store(std::shared_ptr<const RuntimeConfig> next) {
  slot_.store(std::move(next), std::memory_order_release);
  // After the value: a reader that sees the new version finds the new value.
  version_.store(unique_stamp(), std::memory_order_release);
}

std::shared_ptr<const RuntimeConfig> SharedRuntimeConfig::snapshot() const {
  struct Local {
    std::uint64_t version = 0;
    std::shared_ptr<const RuntimeConfig> handle;
  };
  // One handle per thread serves all instances, so a thread alternating between two of them
  // reloads at each change.
  thread_local Local local;
  const std::uint64_t version = version_.load(std::memory_order_acquire);
  if (local.version != version) {
    // A store landing between the two loads pairs the newer value with the older version; the next
    // call sees the mismatch and loads again.
    auto value = slot_.load(std::memory_order_acquire);
    // The handle counts its copies on an owner of this thread's; the owner
    // holds the value itself.
    auto owner = std::make_shared<std::shared_ptr<const RuntimeConfig>>(value);
    local.handle = std::shared_ptr<const RuntimeConfig>(owner, value.get());
    local.version = version;
  }
  return local.handle;
}

std::shared_ptr<const RuntimeConfig> RuntimeConfig::from_config(const Config& cfg) {
  return std::make_shared<const RuntimeConfig>(RuntimeConfig{cfg.gateway()});
}

std::expected<std::shared_ptr<const RuntimeConfig>, ConfigReadError> RuntimeConfig::from_loaded() {
  auto cfg = VQ_TRY(Config::load());
  return from_config(cfg);
}

SharedRuntime shared_from_config(const Config& cfg) {
  return std::make_shared<SharedRuntimeConfig>(RuntimeConfig::from_config(cfg));
}

std::expected<SharedRuntime, ConfigReadError> shared_from_loaded() {
  auto value = VQ_TRY(RuntimeConfig::from_loaded());
  return std::make_shared<SharedRuntimeConfig>(std::move(value));
}

}  // namespace veltranquist_bridge::config::runtime
