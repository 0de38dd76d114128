#pragma once
// The marketplace page's listing of what the organisation put on this machine:
// its plugins with their components, the managed MCP servers the proxy routes,
// the Cowork artifact library, what the last sync changed, and the items the
// build's registered sources contribute. Built in one call from files and
// in-memory registries; nothing is fetched and nothing is written.
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gui/server_marketplace/components.hpp>
#include <veltranquist_bridge/gui/server_marketplace/source.hpp>
#include <veltranquist_bridge/gui/server_marketplace/types.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>

namespace veltranquist_bridge::gui::server_marketplace {

using Path = std::filesystem::path;
using components::ArtifactsDir;
using proxy::mcp_probe::McpServerAuth;
using source::ListingSection;
using source::Registrations;
using source::SourceContext;

// The listing from the organisation plugins folder and the metadata folder in
// effect, the Cowork target's artifact library and the build's registered
// sources. Fails only when the metadata folder is unknown or a folder that
// exists cannot be read; everything else shows as error items or empty lists.
[[nodiscard]] fsutil::IoResult<MarketplaceListing> build_listing(const proxy::LoopbackEndpoint& endpoint,
                                                                 const mcp_registry::McpRegistry& registry,
                                                                 std::span<const McpServerAuth> mcp_auth);

// What `build_listing` resolves before it reads anything.
struct ListingRoots {
  std::optional<Path> plugins_dir;
  std::optional<Path> metadata_dir;
  ArtifactsDir artifacts_dir;
  Registrations registrations;
};
[[nodiscard]] fsutil::IoResult<MarketplaceListing> build_listing_in(const ListingRoots& roots,
                                                                    const proxy::LoopbackEndpoint& endpoint,
                                                                    const mcp_registry::McpRegistry& registry,
                                                                    std::span<const McpServerAuth> mcp_auth);

// The registered items of `section` (highest priority first, equal priorities
// in registration order) ahead of `local`; the first item of each id is kept,
// then the list is sorted by name.
std::vector<MarketplaceItem> merge_external(ListingSection section, std::vector<MarketplaceItem> local,
                                            const SourceContext& context, Registrations registrations);

}  // namespace veltranquist_bridge::gui::server_marketplace
