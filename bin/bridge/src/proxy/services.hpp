#pragma once
// What the shared context hands the proxy when it serves or attaches, apart
// from the served proxy's per-request context, so a holder of the proxy's
// handle needs nothing of the serving machinery.
#include <memory>

#include <veltranquist_bridge/mcp_registry/slot.hpp>
#include <veltranquist_bridge/proxy/identity.hpp>

namespace veltranquist_bridge::activity {
class ActivityLog;
}

namespace veltranquist_bridge::gateway::http {
class Client;
}

namespace veltranquist_bridge::auth::plugin_oauth {
class PluginTokenCache;
}

namespace veltranquist_bridge::update::automatic {
class UpdateGate;
}

namespace veltranquist_bridge::proxy {

namespace drive_signal {
class DriveSignals;
}

struct ProxyServices {
  identity::InstallId install_id;
  mcp_registry::Slot mcp_registry;
  std::shared_ptr<activity::ActivityLog> activity;
  // The process's gateway HTTP client (the token cache signs in through it).
  std::shared_ptr<const gateway::http::Client> gateway_http;
  // Hook tokens minted for plugins (none: hook routes answer 503).
  std::shared_ptr<auth::plugin_oauth::PluginTokenCache> plugin_tokens;
  // Files agents report writing, for the drive loop (none: not sent).
  std::shared_ptr<const drive_signal::DriveSignals> drive_signals;
  // Admits the staging of a required release (none: this build's gate).
  std::shared_ptr<update::automatic::UpdateGate> update_gate;
};

}  // namespace veltranquist_bridge::proxy
