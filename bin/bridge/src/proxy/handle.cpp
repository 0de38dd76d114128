#include <veltranquist_bridge/proxy/handle.hpp>

#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::proxy {

namespace {
config::runtime::SharedRuntime initial_runtime_config(const config::ConfigLoad& config) {
  // An unreadable file runs on the defaults until the next reload.
  return config::runtime::shared_from_config(config ? *config : config::Config{});
}
}  // namespace

std::shared_ptr<ProxyHandle> ProxyHandle::serve(identity::InstallId id, const config::ConfigLoad& config,
                                                std::vector<obs::StartupFault>&) {
  return std::shared_ptr<ProxyHandle>(new ProxyHandle(ProxyMode::Serve, std::move(id), initial_runtime_config(config)));
}

std::shared_ptr<ProxyHandle> ProxyHandle::attach(identity::InstallId id, const config::ConfigLoad& config,
                                                 std::vector<obs::StartupFault>&) {
  return std::shared_ptr<ProxyHandle>(new ProxyHandle(ProxyMode::Attach, std::move(id), initial_runtime_config(config)));
}

std::expected<void, config::ConfigReadError> ProxyHandle::reload_runtime_config() {
  auto next = config::runtime::RuntimeConfig::from_loaded();
  if (!next) return std::unexpected(std::move(next.error()));
  runtime_config_->store(std::move(*next));
  obs::info("veltranquist_bridge::proxy", "runtime config swapped");
  return {};
}

}  // namespace veltranquist_bridge::proxy
