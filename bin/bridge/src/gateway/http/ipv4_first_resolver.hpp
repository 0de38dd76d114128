#pragma once
// Name lookup that hands the connector every IPv4 address before any IPv6
// address. Included by the client's implementation and its tests only: it
// pulls in Asio's socket headers.
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

namespace veltranquist_bridge::gateway::http {

struct Ipv4FirstResolver {
  // Stable: the system's order is kept within each family.
  static void order(std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
};

}  // namespace veltranquist_bridge::gateway::http
