/*
 * Settles whether this launch runs the application or hands over to the instance already running.
 * desktop_launch tries the lock first: the holder runs the GUI and clears the sidecar record
 * afterwards, while a launch that finds the lock taken reads the port and token from that record
 * and passes them to launch.focus. By default that ends in request_focus, which sends one HTTP
 * request over a socket from connect_loopback. A missing or unreadable record and an unanswered
 * request all lead to the same alert and status 1.
 */
#include <veltranquist_bridge/single_instance/desktop_launch.hpp>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/single_instance/lock.hpp>
#include <veltranquist_bridge/single_instance/sidecar.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace veltranquist_bridge::single_instance {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::single_instance";

// tv_usec has to stay below one million, so whole seconds are split off first: 2250 ms becomes 2 s
// and 250000 us.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

fsutil::File connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  fsutil::File sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.is_open()) return sock;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = sock.fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return {};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS means the connection is still being made; any other error, such as a refusal, is
    // final.
    if (errno != EINPROGRESS) return {};
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return {};
    // poll also reports the socket ready when the connection attempt failed, so only SO_ERROR
    // tells success from failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  // Back to the original flags: on a non-blocking socket the send and receive timeouts set by
  // request_focus would have no effect.
  if (::fcntl(fd, F_SETFL, flags) != 0) return {};
  return sock;
}

bool request_focus(std::uint16_t port, std::string_view token, FocusTimeouts timeouts) {
  fsutil::File sock = connect_loopback(port, timeouts.connect);
  if (!sock.is_open()) return false;
  const timeval wt = to_timeval(timeouts.write), rt = to_timeval(timeouts.read);
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt) != 0 ||
      ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt) != 0) {
    return false;
  }

  const std::string request = "POST /api/focus_window?t=" + std::string(token) +
                              " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string_view rest = request;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // could end the process.
    const ssize_t n = ::send(sock.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  // The status prefix compared below is 12 bytes long, so 16 are enough, and the rest of the
  // answer is left unread. The loop is needed because TCP may deliver even these few bytes in
  // pieces.
  char answer[16];
  std::size_t got = 0;
  while (got < sizeof answer) {
    const ssize_t n = ::recv(sock.fd(), answer + got, sizeof answer - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(answer, got).starts_with("HTTP/1.1 204");
}

int desktop_launch(const DesktopLaunch& launch) {
  auto taken = acquire(launch.lock_path);
  const auto record = sidecar_path(launch.lock_path);
  if (!taken) {
    launch.diag("gui: singleton check failed: " + taken.error().message() +
                "; refusing to start a second instance blind");
    return 70;
  }
  if (taken->has_value()) {
    int status = launch.run_gui();
    // The record goes while the lock is still held; after the release, a new instance could have
    // written its own and would lose it here.
    if (auto removed = remove_sidecar(record); !removed) {
      launch.diag("clear bridge sidecar: " + removed.error().message());
      status = 1;
    }
    (*taken)->close();
    return status;
  }

  auto read = read_sidecar(record);
  if (!read) {
    const bool unreadable = read.error().kind == SidecarReadError::Kind::Unreadable;
    obs::warn(kTarget, unreadable ? "running-instance sidecar unreadable" : "running-instance sidecar malformed",
              {{"path", record.string()}, {"error", read.error().message()}});
  } else if (read->has_value()) {
    const RunningSidecar& running = **read;
    if (launch.focus(running.port, running.token)) {
      launch.diag("gui: another bridge instance is already running; focused its window");
      return 0;
    }
    // With the record gone, the next launch that finds the lock taken skips the focus request and
    // goes straight to the alert.
    if (auto removed = remove_sidecar(record); !removed) {
      launch.diag("remove stale bridge sidecar: " + removed.error().message());
    }
  }
  launch.diag("gui: another bridge instance holds the lock but did not answer the focus request; exiting");
  launch.alert(launch.app_name + " is already running",
               "It is not responding, so its window could not be opened. Quit it from the menu bar, then try again.");
  return 1;
}

}  // namespace veltranquist_bridge::single_instance
