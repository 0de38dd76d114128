#pragma once
// How long a client may take and how many connections it may hold, so that
// slow or idle clients cannot starve the others.
#include <chrono>
#include <cstddef>
#include <optional>

namespace veltranquist_bridge::proxy {

struct ConnectionLimits {
  // From the connection's first byte (or its accept) to the end of a head.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // A kept-alive connection with no next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A request body that stops arriving: answered 408.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // Descriptors kept free of client connections: upstream sockets, files, and
  // the accept that lets a new client in.
  std::size_t descriptor_reserve = 128;
  // None: the open-file limit less the reserve.
  std::optional<std::size_t> max_connections;
  std::size_t max_connections_per_peer = 256;
};

}  // namespace veltranquist_bridge::proxy
