#pragma once
// Brings only the managed MCP server list up to date from a freshly fetched
// manifest, for a host profile about to be written: no plugins, no host
// files, no last-sync record. It runs the sync run's own lock, retrieval,
// verification and acceptance, so a refresh and a run exclude each other.
#include <cstddef>
#include <expected>

#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/sync/error.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::sync::registry_refresh {

// The number of managed MCP servers published. A refresh that fails leaves the
// registry and its fragments as they were.
[[nodiscard]] runtime::Task<std::expected<std::size_t, SyncError>> refresh_registry(BridgeContext& ctx);

}  // namespace veltranquist_bridge::sync::registry_refresh
