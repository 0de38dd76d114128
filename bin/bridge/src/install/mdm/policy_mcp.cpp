/*
 * Turns the registry of managed MCP servers into entries for Claude Desktop's policy, and an entry
 * into its JSON object. mcp_entries loads the stored tool catalogue and passes it to
 * mcp_entries_with, which picks the servers and works out their tool words. Entries hold no
 * credential; the bearer key joins only in mcp_value. unlisted_servers repeats the selection to
 * name the servers still lacking catalogue names, so the skip tests in both loops have to stay
 * alike.
 */
#include <veltranquist_bridge/install/mdm/policy_mcp.hpp>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/install/mdm/desktop_tool_policy.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::install::mdm::policy_mcp {

namespace {

namespace dtp = desktop_tool_policy;

constexpr std::string_view kTarget = "bridge::mdm";

// Returns a reference, so a missing id needs the static empty vector to refer to. Callers cannot
// tell an id that is absent from one stored with no names.
const std::vector<std::string>& names_of(const tool_catalog::Catalog& catalog, const std::string& id) {
  static const std::vector<std::string> none;
  const auto it = catalog.find(id);
  return it == catalog.end() ? none : it->second;
}

}  // namespace

fsutil::IoResult<std::optional<std::vector<McpServerEntry>>> mcp_entries(const proxy::LoopbackEndpoint& endpoint,
                                                                         const mcp_registry::McpRegistry& registry) {
  // With no servers the catalogue is not read, so an unreadable one cannot fail this case.
  if (registry.empty()) return std::vector<McpServerEntry>{};
  auto catalog = tool_catalog::read();
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  return mcp_entries_with(endpoint, registry, *catalog);
}

std::optional<std::vector<McpServerEntry>> mcp_entries_with(const proxy::LoopbackEndpoint& endpoint,
                                                            const mcp_registry::McpRegistry& registry,
                                                            const tool_catalog::Catalog& catalog) {
  std::vector<McpServerEntry> entries;
  bool withheld = false;
  // The registry is a std::map: its ids are already in order.
  for (const auto& [id, server] : registry) {
    if (server.tool_policy.empty()) continue;
    if (dtp::denied_outright(server)) continue;
    // An empty optional means withheld, whereas an empty map still yields an entry, which
    // mcp_value writes without "toolPolicy".
    auto tools = dtp::desktop_tool_policy_map(server, names_of(catalog, id));
    if (!tools) {
      obs::warn(kTarget,
                "tool catalog has no names for a wildcard tool policy; this server skipped, the rest still written",
                {{"slug", id}});
      withheld = true;
      continue;
    }
    entries.push_back(McpServerEntry{id, endpoint.mcp_url(id), std::move(*tools)});
  }
  // Only withheld servers lead to none: one denied server alone gives an empty list, but one
  // denied and one withheld give none. One withheld beside one listed gives a list of one.
  if (withheld && entries.empty()) return std::nullopt;
  return entries;
}

void warn_withheld_without_policy(const mcp_registry::McpRegistry& registry) {
  for (const auto& [id, server] : registry) {
    if (server.tool_policy.empty())
      obs::warn(kTarget, "managed MCP server has no tool policy; withheld from the desktop policy", {{"slug", id}});
  }
}

std::vector<std::string> unlisted_servers(const mcp_registry::McpRegistry& registry,
                                          const tool_catalog::Catalog& catalog) {
  std::vector<std::string> ids;
  for (const auto& [id, server] : registry) {
    if (server.tool_policy.empty() || dtp::denied_outright(server)) continue;
    if (!dtp::desktop_tool_policy_map(server, names_of(catalog, id))) ids.push_back(id);
  }
  return ids;
}

boost::json::object mcp_value(const McpServerEntry& entry, std::string_view api_key) {
  boost::json::object value;
  value["name"] = entry.name;
  value["url"] = entry.url;
  value["transport"] = "http";
  boost::json::object headers;
  headers["Authorization"] = std::string("Bearer ") + std::string(api_key);
  value["headers"] = std::move(headers);
  if (!entry.tools.empty()) {
    boost::json::object tools;
    for (const auto& [tool, word] : entry.tools) tools[tool] = word;
    value["toolPolicy"] = std::move(tools);
  }
  return value;
}

}  // namespace veltranquist_bridge::install::mdm::policy_mcp
