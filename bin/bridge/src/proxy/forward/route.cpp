/*
 * Turns a request target into the place it is sent: a plugin hook, a managed MCP server, the
 * gateway, or a refusal. resolve_route classifies the path and query first. Hook and MCP targets
 * are worked out afresh on each call, while the remaining ones go through a small per-thread cache
 * of gateway results. Hook and gateway URLs are both built by upstream_url, and the finished
 * gateway URL is then compared with the base by same_origin_as.
 */
#include <veltranquist_bridge/proxy/forward/route.hpp>

#include <boost/url/parse.hpp>

#include <array>

#include <veltranquist_bridge/proxy/credential.hpp>
#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_bridge::proxy::forward::route {

namespace {

// An empty slot, a map not yet loaded and an unknown slug all give nullopt, so the caller sees one
// kind of miss.
std::optional<ManagedMcp> find(const mcp_registry::Slot& registry, const std::string& slug) {
  if (!registry) return std::nullopt;
  auto map = registry->load();
  if (!map) return std::nullopt;
  auto it = map->find(slug);
  if (it == map->end()) return std::nullopt;
  return ManagedMcp{it->second.url, it->second.headers};
}

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u || !u->has_authority()) return std::nullopt;
  Origin o;
  o.scheme = veltranquist_identifiers::ascii::to_lower(u->scheme());
  o.host = veltranquist_identifiers::ascii::to_lower(u->encoded_host());
  // Filling in the default port makes an https URL without a port equal to one that names 443.
  // Another scheme without a port keeps 0.
  if (u->has_port()) {
    o.port = u->port_number();
  } else if (o.scheme == "https") {
    o.port = 443;
  } else if (o.scheme == "http") {
    o.port = 80;
  }
  return o;
}

// The gateway routes of the last targets resolved on this thread.
class GatewayRoutes {
 public:
  Gateway route(std::string_view target, std::string_view gateway_base) {
    // The base is part of the key, so a changed gateway misses here and gets a fresh route.
    for (const auto& hit : hits_)
      if (hit.target == target && hit.base == gateway_base) return hit.route;
    Gateway made{upstream_url(gateway_base, target), false};
    made.same_origin = same_origin_as(made.url, gateway_base);
    // Slots are overwritten in rotation, whatever their use: the 17th miss replaces the entry of
    // the first.
    hits_[next_++ % hits_.size()] = Hit{std::string(target), std::string(gateway_base), made};
    return made;
  }

 private:
  struct Hit {
    std::string target, base;
    Gateway route;
  };
  std::array<Hit, 16> hits_;
  std::size_t next_ = 0;
};

}  // namespace

UpstreamRoute resolve_route(std::string_view target, std::string_view gateway_base,
                            const mcp_registry::Slot& registry) {
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  const auto cls = credential::classify_route(path, query);
  if (cls.kind == credential::RouteClass::Kind::Hook && cls.plugin)
    return Hook{upstream_url(gateway_base, target), *cls.plugin};
  if (cls.kind == credential::RouteClass::Kind::Mcp) {
    auto slug = veltranquist_models::ApiPaths::mcp_server_slug(path);
    if (!slug) return UnknownMcpServer{};
    // The disk is read only after a miss, and the lookup is then repeated once. A failed reload
    // gives Unavailable, which keeps "could not look" apart from "no such server".
    if (auto hit = find(registry, *slug)) return std::move(*hit);
    if (auto reloaded = mcp_registry::rehydrate_from_disk(registry, std::string(gateway_base)); !reloaded)
      return Unavailable{reloaded.error()};
    if (auto hit = find(registry, *slug)) return std::move(*hit);
    return UnknownMcpServer{std::move(*slug)};
  }
  thread_local GatewayRoutes recent;
  return recent.route(target, gateway_base);
}

bool same_origin_as(std::string_view url, std::string_view gateway_base) {
  auto a = origin_of(url);
  auto b = origin_of(gateway_base);
  return a && b && *a == *b;
}

std::string upstream_url(std::string_view gateway_base, std::string_view target) {
  std::string t = target.empty() ? std::string("/") : std::string(target);
  const std::string_view sep = t.starts_with('/') ? "" : "/";
  const auto q = t.find('?');
  const std::string path = t.substr(0, q);
  // Only the path is tested and prefixed; the query is put back unchanged behind it.
  if (veltranquist_models::ApiPaths::is_otel(path)) {
    std::string rewritten = "/v1" + path;
    if (q != std::string::npos) rewritten += t.substr(q);
    t = std::move(rewritten);
  }
  while (gateway_base.ends_with('/')) gateway_base.remove_suffix(1);
  return std::string(gateway_base) + std::string(sep) + t;
}

}  // namespace veltranquist_bridge::proxy::forward::route
