/*
 * Opens a TCP connection to a port on the loopback address and drops it unused, enough to make a
 * blocked accept return. A call keeps no state beyond the port: it makes its own socket, starts
 * the handshake, waits for the outcome against one deadline, and returns success or the error that
 * stopped it.
 */
#include <veltranquist_bridge/proxy/wake.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::proxy::wake {

namespace {

std::error_code errno_code(int err) { return {err, std::system_category()}; }

}  // namespace

std::expected<void, std::error_code> LoopbackListenerWake::operator()() const {
  // Non-blocking connect, then a wait for writability: the only portable way
  // to bound the time the handshake may take.
  fsutil::File sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.is_open()) return std::unexpected(errno_code(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {};
  if (errno != EINPROGRESS) return std::unexpected(errno_code(errno));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectLimitMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline stays put when a signal interrupts poll: after 200 ms and an EINTR, 300 ms are
    // left. This check also keeps a negative time from poll, which would wait forever.
    if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    pollfd p{sock.fd(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_code(errno));
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    // Writable only means that the handshake has ended; SO_ERROR tells whether it worked.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(errno_code(errno));
    if (err != 0) return std::unexpected(errno_code(err));
    return {};  // the File closes the connection: nothing written, no shutdown
  }
}

}  // namespace veltranquist_bridge::proxy::wake
