#include <veltranquist_bridge/proxy/message.hpp>

namespace veltranquist_bridge::proxy::message {

Task<std::expected<std::optional<std::string>, std::string>> EmptyBody::next() { co_return std::nullopt; }

Response owned_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain");
  r.headers.set("connection", "close");
  r.body = std::move(body);
  return r;
}

}  // namespace veltranquist_bridge::proxy::message
