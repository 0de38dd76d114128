#pragma once
// The local proxy as the rest of the process sees it: served here (the
// desktop application and the `proxy` command) or attached to the proxy that
// another process of this install serves. Asio stays out of this header.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <veltranquist_bridge/config/read_error.hpp>
#include <veltranquist_bridge/config/runtime.hpp>
#include <veltranquist_bridge/obs/startup_fault.hpp>
#include <veltranquist_bridge/proxy/auth_state.hpp>
#include <veltranquist_bridge/proxy/connection_limits.hpp>
#include <veltranquist_bridge/proxy/identity.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_bridge/proxy/mode.hpp>
#include <veltranquist_bridge/proxy/peer.hpp>
#include <veltranquist_bridge/proxy/services.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
template <class T>
class WatchReceiver;
}  // namespace veltranquist_bridge::runtime

namespace veltranquist_bridge::proxy {

namespace server {
class ServedProxy;
}
namespace heartbeat {
struct Feedback;
}
namespace forward {
class Forwarder;
}
namespace token_cache {
class TokenCache;
}

namespace role {

struct ConfigFailure {
  config::ConfigReadError error;
};
struct SecretFailure {
  fsutil::IoError error;
};
struct BindFailure {
  std::vector<std::uint16_t> tried;
  std::string last_error;
};
struct ServerFailure {
  fsutil::IoError error;
};

struct ProxyFailure {
  std::variant<ConfigFailure, SecretFailure, BindFailure, ServerFailure> v;
  std::string message() const;
};

struct Serving {
  std::shared_ptr<server::ServedProxy> proxy;
};
struct Attached {};
// This install's proxy already answers; the values are from its identity answer.
struct AlreadyRunning {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string config_dir;
};
struct Failed {
  ProxyFailure failure;
};
using ProxyRole = std::variant<Serving, Attached, AlreadyRunning, Failed>;

// "Serving", "Attached", "AlreadyRunning", "Failed"
std::string_view name(const ProxyRole& r);

}  // namespace role

using role::ProxyRole;

inline constexpr std::string_view kFaultConfig = "config";
inline constexpr std::string_view kFaultLoopbackSecret = "loopback secret";
inline constexpr std::string_view kFaultPortFile = "proxy port file";
inline constexpr std::string_view kFaultPort = "proxy port";

// Settings tests replace; the defaults are the product's.
struct ServeOptions {
  peer::ProbeTimeouts probe;
  std::chrono::milliseconds connection_grace{std::chrono::seconds(5)};
  std::chrono::milliseconds refresh_period{std::chrono::seconds(60)};
  std::chrono::milliseconds heartbeat_period{std::chrono::seconds(30)};
  std::shared_ptr<const heartbeat::Feedback> feedback;  // none: this build's
  // The comms stream's waits between connections (none: real time).
  std::function<runtime::Task<void>(std::chrono::seconds)> comms_sleep;
  std::shared_ptr<const forward::Forwarder> forwarder;  // none: this build's
  ConnectionLimits limits;
};

// The recorded port (when given) first, then 48217..48226, each once.
std::vector<std::uint16_t> candidate_ports_from(std::optional<std::uint16_t> preferred);
[[nodiscard]] fsutil::IoResult<std::vector<std::uint16_t>> candidate_ports(const ProxyServices& services);

class ProxyHandle {
 public:
  // Never fails: every problem becomes a start-up fault, a Failed role, or
  // both. `config` is the command's loaded configuration: a proxy never
  // serves against defaults, while an attached process runs on them.
  static std::shared_ptr<ProxyHandle> serve(const std::shared_ptr<runtime::Runtime>& rt, ProxyServices services,
                                            const config::ConfigLoad& config, std::vector<obs::StartupFault>& faults,
                                            const ServeOptions& options = {});
  static std::shared_ptr<ProxyHandle> attach(ProxyServices services, const config::ConfigLoad& config,
                                             std::vector<obs::StartupFault>& faults,
                                             const peer::ProbeTimeouts& probe = {});
  // An attached process finds the proxy's port again, as a new process
  // would: the proxy may have moved since. Nothing for any other role. Only
  // between runs: a run reads the endpoint without a lock.
  void reattach(const peer::ProbeTimeouts& probe = {});
  ~ProxyHandle();
  ProxyHandle(const ProxyHandle&) = delete;
  ProxyHandle& operator=(const ProxyHandle&) = delete;

  ProxyMode mode() const { return mode_; }
  const ProxyServices& services() const { return services_; }
  const identity::InstallId& install_id() const { return services_.install_id; }
  const LoopbackEndpoint& loopback() const { return loopback_; }
  const ProxyRole& role() const { return role_; }
  // The running server when this process serves.
  server::ServedProxy* served() const;
  const config::runtime::SharedRuntime& runtime_config() const { return runtime_config_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::shared_ptr<token_cache::TokenCache>& token_cache() const { return token_cache_; }

  // Watches the sign-in latch; none without a token cache.
  std::optional<runtime::WatchReceiver<AuthState>> auth_state() const;
  bool sign_in_required() const;
  // After the user proved a credential: releases the latch.
  void credential_proven() const;
  // Reloads the configuration and swaps the runtime configuration; when
  // serving, also resets the token cache for the new gateway.
  [[nodiscard]] std::expected<void, config::ConfigReadError> reload_runtime_config();
  // Who answers on the endpoint's port.
  peer::PeerIdentity peer() const;

  // "ProxyHandle { role: Serving, loopback: LoopbackEndpoint { .. }, .. }"
  std::string debug() const;

 private:
  ProxyHandle() = default;
  ProxyMode mode_ = ProxyMode::Attach;
  ProxyServices services_;
  LoopbackEndpoint loopback_;
  ProxyRole role_ = role::Attached{};
  config::runtime::SharedRuntime runtime_config_;
  std::optional<std::string> session_id_;
  std::shared_ptr<token_cache::TokenCache> token_cache_;
};

}  // namespace veltranquist_bridge::proxy
