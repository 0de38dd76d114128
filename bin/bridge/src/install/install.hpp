#pragma once
// `install`: the org-plugins and metadata folders (handed back to the user
// who ran sudo), the install record, the gateway and pinned key when given,
// Claude Desktop's policy (a snippet, a configuration profile or managed
// preferences) and the sync job. Each finished step is recorded; a later
// failure carries the list. Re-running is safe: folders are created when
// missing, the record and the key are overwritten, the agent is unloaded
// before it is loaded again.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/install/error.hpp>
#include <veltranquist_bridge/install/mdm/prefs_platform.hpp>
#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/install/schedule/types.hpp>
#include <veltranquist_bridge/install/summary.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::install {

using config::store::tools::ToolRunner;

// What install and uninstall need of the operating system.
struct Platform {
  // The system whose mechanisms are used (tests pick either).
  Os os = kRunningOs;
  // id, chown, open, launchctl, profiles and systemctl.
  std::shared_ptr<ToolRunner> tools;
  std::function<fsutil::IoResult<Path>()> executable;
  mdm::desktop_prefs::PrefsPlatform prefs;
  std::function<std::chrono::system_clock::time_point()> now;
  // SUDO_USER, as the environment gave it.
  std::optional<std::string> sudo_user;
  // That user's home in the user database (when SUDO_UID agrees): nothing
  // outside it is handed back.
  std::optional<Path> sudo_home;

  static Platform current();
};

struct InstallOptions {
  std::optional<std::string> gateway;  // already validated
  std::optional<std::string> pubkey;
  std::optional<std::vector<std::string>> egress_allowed_hosts;
  bool apply = false;
  bool apply_mobileconfig = false;
  bool apply_schedule = false;
  std::optional<Os> print_mdm;
  std::optional<Os> emit_schedule_template;
};

// What install takes from the shared context.
struct InstallInputs {
  std::shared_ptr<const mcp_registry::McpRegistry> registry;
  proxy::LoopbackEndpoint endpoint;
  schedule::StatusCache* cache = nullptr;

  static InstallInputs of(BridgeContext& ctx);
};

[[nodiscard]] InstallResult<InstallReport> install(const InstallOptions& options, const InstallInputs& inputs,
                                                   const Platform& platform = Platform::current());

// Gives a folder tree just created under sudo to the user who ran sudo, when
// it lies in that user's home; anything else (root's home, a system folder)
// stays root's, unless `made_here`: a folder this run created itself (the
// system org plugins folder, which later syncs run as the user write into).
[[nodiscard]] fsutil::IoResult<> hand_back_to_sudo_user(const Path& path, const Platform& platform,
                                                        bool made_here = false);
// Every entry below `path` (symbolic links not followed) has this owner and
// group; the walk stops, answering true, after 4,096 matching entries.
[[nodiscard]] fsutil::IoResult<bool> tree_owned_by(const Path& path, unsigned uid, unsigned gid);

}  // namespace veltranquist_bridge::install
