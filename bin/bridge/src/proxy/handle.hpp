#pragma once
// The local proxy as the rest of the process sees it. This build carries the
// handle's shared state (install identity, runtime configuration); the loopback
// listener is started by the proxy subsystem.
#include <memory>
#include <string>
#include <vector>

#include <veltranquist_bridge/config/runtime.hpp>
#include <veltranquist_bridge/obs/startup_fault.hpp>
#include <veltranquist_bridge/proxy/identity.hpp>

namespace veltranquist_bridge::proxy {

enum class ProxyMode { Serve, Attach };
inline std::string_view debug(ProxyMode m) { return m == ProxyMode::Serve ? "Serve" : "Attach"; }

class ProxyHandle {
 public:
  // The runtime configuration starts from the command's loaded configuration
  // (the defaults when it did not load).
  static std::shared_ptr<ProxyHandle> serve(identity::InstallId id, const config::ConfigLoad& config,
                                            std::vector<obs::StartupFault>& faults);
  static std::shared_ptr<ProxyHandle> attach(identity::InstallId id, const config::ConfigLoad& config,
                                             std::vector<obs::StartupFault>& faults);

  ProxyMode mode() const { return mode_; }
  const identity::InstallId& install_id() const { return install_id_; }
  const config::runtime::SharedRuntime& runtime_config() const { return runtime_config_; }

  // Rebuilds the runtime configuration from a fresh load; the current value
  // stays when the file cannot be read.
  std::expected<void, config::ConfigReadError> reload_runtime_config();

 private:
  ProxyHandle(ProxyMode mode, identity::InstallId id, config::runtime::SharedRuntime rc)
      : mode_(mode), install_id_(std::move(id)), runtime_config_(std::move(rc)) {}
  ProxyMode mode_;
  identity::InstallId install_id_;
  config::runtime::SharedRuntime runtime_config_;
};

}  // namespace veltranquist_bridge::proxy
