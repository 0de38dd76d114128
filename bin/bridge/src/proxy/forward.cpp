#include <veltranquist_bridge/proxy/forward.hpp>

#include <veltranquist_bridge/proxy/proxy_context.hpp>
#include <veltranquist_bridge/proxy/token_cache.hpp>

namespace veltranquist_bridge::proxy::forward {

namespace {

class BearerOnly final : public Forwarder {
 public:
  message::Task<std::expected<message::Response, ForwardError>> forward(message::RequestHead&, message::RequestBody&,
                                                                        const PresentedCredential&,
                                                                        const ProxyContext& ctx,
                                                                        message::RequestInfo&) const override {
    auto bearer = co_await ctx.token_cache->current(token_cache::kMinTtlSecs);
    if (!bearer) co_return std::unexpected(bearer.error());
    co_return std::unexpected(ForwardError(
        error::RoutingUnavailable{"requests are not carried upstream by this build of the proxy"}));
  }
};

}  // namespace

std::shared_ptr<const Forwarder> bearer_only_forwarder() {
  static const auto forwarder = std::make_shared<const BearerOnly>();
  return forwarder;
}

}  // namespace veltranquist_bridge::proxy::forward
