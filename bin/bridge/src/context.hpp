#pragma once
// The one process-wide context, built before any command body runs and shared
// by everything that follows. Asio stays out of this header: async code
// includes runtime/async.hpp and calls block_on with runtime().
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <veltranquist_bridge/config/read_error.hpp>
#include <veltranquist_bridge/mcp_registry/slot.hpp>
#include <veltranquist_bridge/obs/startup_fault.hpp>
#include <veltranquist_bridge/progress.hpp>
#include <veltranquist_bridge/proxy/mode.hpp>
#include <veltranquist_bridge/runtime/runtime.hpp>

// The members below are reached through references and shared handles, so
// this header names them only: a file that uses one includes its header
// (activity.hpp, config/config.hpp, config/store.hpp, proxy/handle.hpp).
namespace veltranquist_bridge::activity {
class ActivityLog;
}

namespace veltranquist_bridge::config::store {
class ConfigStore;
}

namespace veltranquist_bridge::proxy {
class ProxyHandle;
namespace identity {
class InstallId;
}
}  // namespace veltranquist_bridge::proxy

namespace veltranquist_bridge::tasks {
class TaskOwner;
}

namespace veltranquist_bridge::gateway::http {
class Client;
}

namespace veltranquist_bridge::auth::plugin_oauth {
class PluginTokenCache;
}

namespace veltranquist_bridge::proxy::drive_signal {
struct DriveQueue;
}

namespace veltranquist_bridge::drive::status {
class DriveHandle;
}

namespace veltranquist_bridge {

using proxy::ProxyMode;

class BridgeContext {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<BridgeContext>, runtime::RuntimeError> start(ProxyMode mode);
  [[nodiscard]] static std::expected<std::shared_ptr<BridgeContext>, runtime::RuntimeError> start_with_policy_store(
      ProxyMode mode, std::shared_ptr<config::store::ConfigStore> store);

  // A served proxy goes first (its connections get their grace period), then
  // the task owner, so every background task is aborted before the runtime
  // shuts down; the HTTPS client follows, as it must not outlive the
  // runtime's I/O context.
  ~BridgeContext();
  BridgeContext(const BridgeContext&) = delete;
  BridgeContext& operator=(const BridgeContext&) = delete;

  runtime::Runtime& runtime() const { return *runtime_; }
  tasks::TaskOwner& tasks() const { return *tasks_; }
  proxy::ProxyHandle& proxy() const { return *proxy_; }
  // The process's one HTTPS client; copy it into every GatewayClient so that
  // all gateway calls share its connection pool.
  const gateway::http::Client& http_client() const { return *http_client_; }
  activity::ActivityLog& activity() const { return *activity_; }
  const std::vector<obs::StartupFault>& startup_faults() const { return faults_; }
  config::store::ConfigStore& policy_store() const { return *policy_store_; }
  progress::SyncProgressSink& progress_sink() { return progress_sink_; }
  bool install_id_established() const { return install_id_established_; }
  // The configuration this command loaded while the context was built. A step
  // that must see a change made since (the superseded-gateway check) reads the
  // file again itself.
  [[nodiscard]] const config::ConfigLoad& config() const;
  ProxyMode mode() const { return mode_; }

  // The current managed MCP server map; a later swap does not change it.
  std::shared_ptr<const mcp_registry::McpRegistry> mcp_registry() const { return mcp_slot_->load(); }
  const mcp_registry::Slot& mcp_slot() const { return mcp_slot_; }

  // Hook tokens minted for plugins, with the store of the OAuth client's secret.
  auth::plugin_oauth::PluginTokenCache& plugin_tokens() const { return *plugin_tokens_; }
  // The drive signals: the proxy sends, the drive loop receives.
  proxy::drive_signal::DriveQueue& drive_queue() const { return *drive_queue_; }
  // The drive's live status, its touched paths and wake-up; made in every
  // mode, whether or not this process runs the drive loop.
  drive::status::DriveHandle& drive() const { return *drive_handle_; }
  const std::shared_ptr<drive::status::DriveHandle>& drive_handle() const { return drive_handle_; }

 private:
  BridgeContext() = default;
  static void start_drive(BridgeContext& ctx, const proxy::identity::InstallId& install_id);

  ProxyMode mode_ = ProxyMode::Attach;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<tasks::TaskOwner> tasks_;
  std::shared_ptr<const gateway::http::Client> http_client_;
  std::shared_ptr<proxy::ProxyHandle> proxy_;
  mcp_registry::Slot mcp_slot_;
  std::shared_ptr<activity::ActivityLog> activity_;
  std::shared_ptr<auth::plugin_oauth::PluginTokenCache> plugin_tokens_;
  std::unique_ptr<proxy::drive_signal::DriveQueue> drive_queue_;
  std::shared_ptr<drive::status::DriveHandle> drive_handle_;
  std::vector<obs::StartupFault> faults_;
  std::shared_ptr<config::store::ConfigStore> policy_store_;
  progress::SyncProgressSink progress_sink_;
  bool install_id_established_ = false;
  // Boxed so that this header needs nothing of the configuration's record.
  std::unique_ptr<const config::ConfigLoad> config_;
};

}  // namespace veltranquist_bridge
