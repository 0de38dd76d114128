#include <veltranquist_bridge/mcp_registry.hpp>

#include <boost/url/parse.hpp>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::mcp_registry {

Slot empty_slot() {
  return std::make_shared<std::atomic<std::shared_ptr<const McpRegistry>>>(std::make_shared<const McpRegistry>());
}

std::string url_origin(std::string_view url) {
  auto u = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  if (!u) return std::string(url);
  std::string scheme(u->scheme());
  std::string host(u->encoded_host());
  for (auto* s : {&scheme, &host})
    for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port(u->port());
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::expected<void, std::string> rehydrate_from_disk(const Slot& slot, const std::string& gateway) {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::unexpected(std::string("bridge metadata dir unresolvable"));
  auto path = *dir / "mcp-servers.json";
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected("read " + path.string() + ": " + text.error().message());
  if (!*text) return {};
  auto fragment = veltranquist_json::from_str<McpServersFragment>(**text);
  if (!fragment) return std::unexpected("parse " + path.string() + ": " + fragment.error().message());
  if (url_origin(fragment->gateway) != url_origin(gateway)) {
    obs::info("veltranquist_bridge::mcp_registry", "MCP registry fragment belongs to another gateway; waiting for a sync");
    return {};
  }
  auto map = std::make_shared<McpRegistry>();
  for (auto& s : fragment->servers) map->insert_or_assign(s.id.as_str(), std::move(s));
  slot->store(std::move(map));
  return {};
}

}  // namespace veltranquist_bridge::mcp_registry
