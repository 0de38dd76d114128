/*
 * Gives MCP servers on this machine the scheme, host and port of the gateway URL and leaves the
 * rest of their address alone. The gateway is parsed once, then each server is parsed, tested,
 * edited and validated on a working copy before the result list changes. A step that fails
 * therefore leaves that server's original address in place. The second public function puts a
 * server list into a copy of a manifest, so the caller's manifest stays unchanged.
 */
#include <veltranquist_bridge/sync/apply/loopback.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::sync::apply::loopback {

namespace {

constexpr std::string_view kTarget = "bridge::sync";

using veltranquist_identifiers::ascii::iequals;

bool is_loopback(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::name: return iequals(std::string(u.host()), "localhost");
    case boost::urls::host_type::ipv4: return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return u.host_ipv6_address().is_loopback();
    default: return false;
  }
}

// parse_uri needs a scheme, so a relative reference gives nullopt. The returned url owns its text
// and can be edited.
std::optional<boost::urls::url> parse(std::string_view text) {
  auto r = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!r) return std::nullopt;
  return boost::urls::url(*r);
}

}  // namespace

std::vector<ManagedMcpServer> rewrite_loopback_urls(const std::vector<ManagedMcpServer>& servers,
                                                    std::string_view gateway) {
  auto gw = parse(gateway);
  // Without a usable gateway host there is nothing to point at, so the whole list goes back
  // unchanged.
  if (!gw || !gw->has_authority() || gw->host().empty()) return servers;
  // The host as the URL writes it: an IPv6 address keeps its brackets.
  std::string host = std::string(gw->encoded_host());
  if (iequals(host, "localhost")) host = "127.0.0.1";
  const std::string scheme(gw->scheme());
  const std::optional<std::string> port =
      gw->has_port() ? std::optional<std::string>(std::string(gw->port())) : std::nullopt;

  std::vector<ManagedMcpServer> out;
  out.reserve(servers.size());
  for (const auto& server : servers) {
    // The copy is added first, so each continue below keeps the original entry, its place and the
    // count.
    out.push_back(server);
    const std::string& original = server.url.as_str();
    auto u = parse(original);
    if (!u || !u->has_authority() || !is_loopback(*u)) continue;
    try {
      u->set_scheme(scheme);
      u->set_encoded_host(host);
      // With a gateway of scheme https, host gw and no port, a server on localhost port 3000 with
      // path /mcp ends as https, gw, /mcp. Without the removal, 3000 would stay.
      if (port)
        u->set_port(*port);
      else
        u->remove_port();
    } catch (const std::exception&) {
      // The setters throw on text they reject. Only the working copy was half edited, and it is
      // dropped.
      continue;
    }
    const std::string rewritten(u->buffer());
    auto valid = veltranquist_identifiers::ValidatedUrl::try_new(rewritten);
    if (!valid) {
      obs::warn(kTarget, "loopback rewrite produced invalid URL; keeping original",
                {{"original", original}, {"rewritten", rewritten}, {"error", valid.error().message()}});
      continue;
    }
    obs::info(kTarget, "rewrote loopback MCP URL to gateway host", {{"original", original}, {"rewritten", rewritten}});
    out.back().url = std::move(*valid);
  }
  return out;
}

SignedManifest manifest_with_servers(const SignedManifest& manifest, std::vector<ManagedMcpServer> servers) {
  SignedManifest copy = manifest;
  copy.managed_mcp_servers = std::move(servers);
  return copy;
}

}  // namespace veltranquist_bridge::sync::apply::loopback
