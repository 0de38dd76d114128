#pragma once
// Name lookup that hands the connector every IPv4 address before any IPv6
// address. Included by the client's implementation and its tests only: it
// pulls in Asio's socket headers.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace veltranquist_bridge::gateway::http {

struct Ipv4FirstResolver {
  // Stable: the system's order is kept within each family.
  static void order(std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

  // The system resolver's TCP addresses for `host`, blocking the calling
  // thread for as long as the resolver takes; errors are Asio's resolver
  // errors (host_not_found and the like).
  static std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code> lookup(
      const std::string& host, std::uint16_t port);
};

}  // namespace veltranquist_bridge::gateway::http
