#pragma once
// Assembles each changed plugin in the staging folder, verified file by file:
// from the gateway's archive of the plugin version, or file by file when the
// gateway serves no archives.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/sync/sync.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
}

namespace veltranquist_bridge::sync::apply::stage {

using host_sync::ApplyError;
using veltranquist_models::bridge::manifest::entries::PluginEntry;

inline constexpr std::size_t kPluginsAtOnce = 4;
inline constexpr std::size_t kFilesAtOnce = 8;

struct StageInputs {
  runtime::Runtime& rt;
  gateway::GatewayClient client;
  std::string bearer;
  std::filesystem::path staging_dir;
  std::filesystem::path plugins_dir;
};

// One plugin into staging_dir/<id>; its id on success.
runtime::Task<std::expected<std::string, ApplyError>> stage_one(StageInputs in, PluginEntry plugin);

// Every changed plugin, at most kPluginsAtOnce at a time; `staged` hears of each
// as it completes. True when all were staged, false when the token fired first.
runtime::Task<std::expected<bool, ApplyError>> stage_changed(const StageInputs& in, std::vector<PluginEntry> changed,
                                                             const CancelToken& cancel,
                                                             std::function<void(const std::string&)> staged);

}  // namespace veltranquist_bridge::sync::apply::stage
