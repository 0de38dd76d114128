#include <veltranquist_bridge/proxy/loopback.hpp>

#include <veltranquist_bridge/proxy/scoped_token.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>

namespace veltranquist_bridge::proxy::loopback {

std::string LoopbackEndpoint::origin() const { return "http://127.0.0.1:" + std::to_string(port); }

// The server id goes into the path as given, without escaping.
std::string LoopbackEndpoint::mcp_url(std::string_view server_id) const {
  return origin() + "/mcp/" + std::string(server_id);
}

fsutil::IoResult<ids::LoopbackSecret> LoopbackEndpoint::secret() const {
  if (secret_copy) return *secret_copy;
  return secret::for_profile();
}

fsutil::IoResult<ids::LoopbackSecret> LoopbackEndpoint::secret_or_mint() const {
  if (secret_copy) return *secret_copy;
  return secret::proxy_init();
}

// Nothing is minted for a fingerprint: a secret that cannot be read gives nullopt, and the error
// is dropped.
std::optional<std::string> LoopbackEndpoint::secret_fingerprint() const {
  auto s = secret();
  if (!s) return std::nullopt;
  return secret::fingerprint(s->expose());
}

fsutil::IoResult<std::string> LoopbackEndpoint::bearer() const {
  auto s = secret_or_mint();
  if (!s) return std::unexpected(s.error());
  return "Bearer " + s->expose();
}

fsutil::IoResult<std::string> LoopbackEndpoint::host_bearer(veltranquist_models::HostKind host) const {
  auto s = secret_or_mint();
  if (!s) return std::unexpected(s.error());
  return "Bearer " + scoped_token::host_token(*s, host);
}

fsutil::IoResult<std::string> LoopbackEndpoint::hook_bearer(const veltranquist_identifiers::PluginId& plugin) const {
  auto s = secret_or_mint();
  if (!s) return std::unexpected(s.error());
  return "Bearer " + scoped_token::hook_token(*s, plugin);
}

std::string LoopbackEndpoint::debug() const {
  return "LoopbackEndpoint { port: " + std::to_string(port) +
         ", secret: " + (secret_copy ? "Some(<redacted>)" : "None") + " }";
}

}  // namespace veltranquist_bridge::proxy::loopback
