/*
 * Turns a host and port into TCP endpoints through a blocking getaddrinfo call, translating its
 * failure codes into Asio errors. The lookup keeps the system's order; putting IPv4 first is a
 * separate step on the returned list.
 */
#include <veltranquist_bridge/gateway/http/ipv4_first_resolver.hpp>

#include <boost/asio/error.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veltranquist_bridge::gateway::http {

namespace {

boost::system::error_code lookup_error(int rc) {
  namespace error = boost::asio::error;
  switch (rc) {
    case EAI_AGAIN: return error::host_not_found_try_again;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return error::host_not_found;
    case EAI_FAIL: return error::no_recovery;
    case EAI_MEMORY: return error::no_memory;
    case EAI_SERVICE: return error::service_not_found;
    case EAI_FAMILY: return error::address_family_not_supported;
    case EAI_SOCKTYPE: return error::socket_type_not_supported;
    // The real cause is in errno, so this must run before another call can overwrite it.
    case EAI_SYSTEM: return {errno, boost::system::system_category()};
    default: return error::no_recovery;
  }
}

}  // namespace

void Ipv4FirstResolver::order(std::vector<boost::asio::ip::tcp::endpoint>& endpoints) {
  // A plain partition could reorder within a family: [v6a, v4a, v6b, v4b] becomes [v4a, v4b, v6a,
  // v6b] here.
  std::stable_partition(endpoints.begin(), endpoints.end(), [](const auto& e) { return e.address().is_v4(); });
}

std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code> Ipv4FirstResolver::lookup(
    const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing type and protocol avoids one entry per socket type for the same address.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(lookup_error(rc));
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    boost::asio::ip::tcp::endpoint endpoint;
    // Checked before the copy, which would otherwise overrun the endpoint's storage.
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    // Sets the length after the raw copy; Asio rejects one above capacity.
    endpoint.resize(ai->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

}  // namespace veltranquist_bridge::gateway::http
