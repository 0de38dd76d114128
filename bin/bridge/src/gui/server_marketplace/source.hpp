#pragma once
// Items a build contributes to the marketplace listing. A build registers its
// sources at link time (the per-brand entry does); the listing asks each source
// of a section once per listing, highest priority first, and a contributed item
// shadows a local one with the same id.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gui/server_marketplace/types.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>

namespace veltranquist_bridge::gui::server_marketplace::source {

// The seven lists of a listing, in the order of its fields.
enum class ListingSection : std::uint8_t {
  Plugins = 0,
  Skills = 1,
  Hooks = 2,
  Mcp = 3,
  Agents = 4,
  Artifacts = 5,
  Rules = 6
};

// What a source may read.
struct SourceContext {
  std::span<const proxy::mcp_probe::McpServerAuth> mcp_auth;  // the latest MCP authentication results
  std::optional<std::filesystem::path> plugins_dir;           // the organisation plugins folder, when resolved
};

class MarketplaceSource {
 public:
  virtual ~MarketplaceSource() = default;
  virtual ListingSection kind() const = 0;
  virtual std::vector<MarketplaceItem> items(const SourceContext& context) const = 0;
};

// Registered with `Registered<MarketplaceSourceRegistration>`; `source` is a static object.
struct MarketplaceSourceRegistration {
  const MarketplaceSource* source = nullptr;
  std::int32_t priority = 0;
};

using Registrations = std::span<const MarketplaceSourceRegistration* const>;

// Every registration of the build, in registration order.
Registrations registered();

}  // namespace veltranquist_bridge::gui::server_marketplace::source
