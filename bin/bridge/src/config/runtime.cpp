#include <veltranquist_bridge/config/runtime.hpp>

namespace veltranquist_bridge::config::runtime {

std::shared_ptr<const RuntimeConfig> RuntimeConfig::from_config(const Config& cfg) {
  return std::make_shared<const RuntimeConfig>(RuntimeConfig{cfg.gateway()});
}

std::expected<std::shared_ptr<const RuntimeConfig>, ConfigReadError> RuntimeConfig::from_loaded() {
  auto cfg = Config::load();
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  return from_config(*cfg);
}

SharedRuntime shared_from_config(const Config& cfg) {
  return std::make_shared<SharedRuntimeConfig>(RuntimeConfig::from_config(cfg));
}

std::expected<SharedRuntime, ConfigReadError> shared_from_loaded() {
  auto value = RuntimeConfig::from_loaded();
  if (!value) return std::unexpected(std::move(value.error()));
  return std::make_shared<SharedRuntimeConfig>(std::move(*value));
}

}  // namespace veltranquist_bridge::config::runtime
