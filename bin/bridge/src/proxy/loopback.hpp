#pragma once
// How agents reach the local proxy: its origin, MCP URLs and the bearer texts
// written into their configuration. Only the serving process holds the
// secret; every other process reads it from its file when asked.
#include <cstdint>
#include <optional>
#include <string>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/ids.hpp>
#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::proxy::loopback {

struct LoopbackEndpoint {
  std::uint16_t port = 0;
  std::optional<ids::LoopbackSecret> secret_copy;  // present only where the proxy is served

  // "http://127.0.0.1:{port}"
  std::string origin() const;
  // "{origin}/mcp/{server}"
  std::string mcp_url(std::string_view server_id) const;

  // The endpoint's copy, else the stored secret (never minted).
  [[nodiscard]] fsutil::IoResult<ids::LoopbackSecret> secret() const;
  // The endpoint's copy, else the stored secret, minted when there is none.
  [[nodiscard]] fsutil::IoResult<ids::LoopbackSecret> secret_or_mint() const;
  std::optional<std::string> secret_fingerprint() const;

  // "Bearer {}" with the secret, a host token or a hook token.
  [[nodiscard]] fsutil::IoResult<std::string> bearer() const;
  [[nodiscard]] fsutil::IoResult<std::string> host_bearer(veltranquist_models::HostKind host) const;
  [[nodiscard]] fsutil::IoResult<std::string> hook_bearer(const veltranquist_identifiers::PluginId& plugin) const;

  // "LoopbackEndpoint { port: 48217, secret: Some(<redacted>) }"; the secret never shows.
  std::string debug() const;
};

}  // namespace veltranquist_bridge::proxy::loopback

namespace veltranquist_bridge::proxy {
using loopback::LoopbackEndpoint;
}
