#pragma once
// Managed MCP servers addressed to the local machine are re-pointed at the
// gateway's own scheme, host and port before hosts see them.
#include <string_view>
#include <vector>

#include <veltranquist_models/bridge/manifest.hpp>
#include <veltranquist_models/bridge/manifest/managed_mcp.hpp>

namespace veltranquist_bridge::sync::apply::loopback {

using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer;

// Same order and count; a server that cannot be rewritten keeps its address.
std::vector<ManagedMcpServer> rewrite_loopback_urls(const std::vector<ManagedMcpServer>& servers,
                                                    std::string_view gateway);
SignedManifest manifest_with_servers(const SignedManifest& manifest, std::vector<ManagedMcpServer> servers);

}  // namespace veltranquist_bridge::sync::apply::loopback
