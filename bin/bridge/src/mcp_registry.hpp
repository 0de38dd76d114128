#pragma once
// The managed MCP server registry: the servers of the last applied manifest,
// keyed by their normalised name, behind an atomically swappable pointer so the
// proxy resolves routes without locks. The sync run publishes new maps; readers
// keep the map they loaded. Two fragments in the metadata folder let another
// process (or a fresh start) rebuild it without a sync; the envelope fragment,
// which holds the whole manifest, is in mcp_registry/envelope.hpp.
#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/mcp_registry/same_origin.hpp>
#include <veltranquist_bridge/mcp_registry/slot.hpp>
#include <veltranquist_identifiers/url.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/ids.hpp>
#include <veltranquist_models/bridge/manifest/managed_mcp.hpp>

namespace veltranquist_bridge::mcp_registry {

using veltranquist_identifiers::ValidatedUrl;
using veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer;

inline constexpr std::string_view kServersFile = "mcp-servers.json";

// "mcp-servers.json": the servers of the last applied manifest and its gateway.
struct McpServersFragment {
  ValidatedUrl gateway;
  std::vector<ManagedMcpServer> servers;
};
VQ_JSON_RECORD(McpServersFragment, req("gateway", &McpServersFragment::gateway),
               req("servers", &McpServersFragment::servers))

Slot empty_slot();

// The registry key and loopback route segment of a server name: ASCII letters
// lower-cased, digits and "_" kept, every run of anything else one "-", no
// leading or trailing "-"; "mcp-server" when nothing is left.
std::string normalize_key(std::string_view name);

McpRegistry from_servers(const std::vector<ManagedMcpServer>& servers);
void publish(const Slot& slot, const std::vector<ManagedMcpServer>& servers);
void clear(const Slot& slot);

// Refills the slot from "mcp-servers.json" when it names `gateway`. A missing
// file, or one of another gateway, leaves the slot as it is.
[[nodiscard]] std::expected<void, std::string> rehydrate_from_disk(const Slot& slot, const std::string& gateway);
// The same, for the fragment in `metadata_dir`.
[[nodiscard]] std::expected<void, fsutil::IoError> rehydrate_from_dir(const Slot& slot,
                                                                      const std::filesystem::path& metadata_dir,
                                                                      std::string_view gateway);

bool fragment_exists();

// scheme://host[:port], lower-cased, default ports dropped; the text itself when
// it is no URL.
std::string url_origin(std::string_view url);

}  // namespace veltranquist_bridge::mcp_registry
