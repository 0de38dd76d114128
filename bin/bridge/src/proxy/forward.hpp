#pragma once
// Where an accepted request goes: the forwarder carries it upstream with the
// gateway bearer (or a plugin's hook token) and hands back a streaming
// response, or a ForwardError for the request service to answer with.
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <veltranquist_bridge/proxy/credential.hpp>
#include <veltranquist_bridge/proxy/forward/error.hpp>
#include <veltranquist_bridge/proxy/message.hpp>

namespace veltranquist_bridge::auth::plugin_oauth {
class PluginTokenCache;
}

namespace veltranquist_bridge::proxy {
struct ProxyContext;
}

namespace veltranquist_bridge::proxy::forward {

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual message::Task<std::expected<message::Response, ForwardError>> forward(message::RequestHead& head,
                                                                                message::RequestBody& body,
                                                                                const PresentedCredential& credential,
                                                                                const ProxyContext& ctx,
                                                                                message::RequestInfo& info) const = 0;
};

// The forwarder of the served proxy: gateway, managed MCP servers and plugin
// hook routes, the answer streamed back through the usage tap.
std::shared_ptr<const Forwarder> upstream_forwarder();

// After an upstream 401: a hook token is dropped so the next request mints
// anew; a 401 from a non-gateway upstream leaves the gateway bearer alone.
void note_unauthorized(auth::plugin_oauth::PluginTokenCache* hook_tokens, std::string_view gateway_base,
                       const std::optional<veltranquist_identifiers::PluginId>& hook_plugin, bool is_gateway,
                       std::string_view upstream_url);

}  // namespace veltranquist_bridge::proxy::forward
