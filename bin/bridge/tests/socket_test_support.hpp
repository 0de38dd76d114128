#pragma once
// Finds this process's own TCP connection to a local port and reads its
// keep-alive settings, so that a test can check what a client armed on a
// socket it never hands out.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace veltranquist_bridge::socket_test {

struct Keepalive {
  bool on = false;
  int idle = 0;
  int interval = 0;
  int count = 0;
};

// The settings of the first descriptor whose peer is 127.0.0.1:`port`.
inline std::optional<Keepalive> keepalive_of_connection_to(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != port) continue;
    Keepalive k;
    int on = 0;
    socklen_t n = sizeof on;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &n);
    k.on = on != 0;
    n = sizeof k.idle;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &n);
    n = sizeof k.interval;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &n);
    n = sizeof k.count;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, &n);
    return k;
  }
  return std::nullopt;
}

}  // namespace veltranquist_bridge::socket_test
