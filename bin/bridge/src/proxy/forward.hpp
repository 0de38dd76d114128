#pragma once
// Where an accepted request goes: the forwarder carries it upstream with the
// gateway bearer and hands back a streaming response, or a ForwardError for
// the request service to answer with.
#include <expected>
#include <memory>

#include <veltranquist_bridge/proxy/credential.hpp>
#include <veltranquist_bridge/proxy/forward/error.hpp>
#include <veltranquist_bridge/proxy/message.hpp>

namespace veltranquist_bridge::proxy {
struct ProxyContext;
}

namespace veltranquist_bridge::proxy::forward {

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual message::Task<std::expected<message::Response, ForwardError>> forward(
      message::RequestHead& head, message::RequestBody& body, const PresentedCredential& credential,
      const ProxyContext& ctx, message::RequestInfo& info) const = 0;
};

// Takes the gateway bearer from the token cache first, as every forward
// does, so authentication failures answer as they will with forwarding;
// then refuses with "routing unavailable: ...", as this build does not
// carry requests upstream yet.
std::shared_ptr<const Forwarder> bearer_only_forwarder();

}  // namespace veltranquist_bridge::proxy::forward
