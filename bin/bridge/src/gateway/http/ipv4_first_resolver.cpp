#include <veltranquist_bridge/gateway/http/ipv4_first_resolver.hpp>

#include <algorithm>

namespace veltranquist_bridge::gateway::http {

void Ipv4FirstResolver::order(std::vector<boost::asio::ip::tcp::endpoint>& endpoints) {
  std::stable_partition(endpoints.begin(), endpoints.end(), [](const auto& e) { return e.address().is_v4(); });
}

}  // namespace veltranquist_bridge::gateway::http
