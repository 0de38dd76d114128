#pragma once
// Fixtures of the proxy tests: a private network namespace (so the product's
// fixed ports 48217..48226 are free and nothing else on the machine sees
// them), a raw TCP listener with a scripted answer, and a port holder.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <veltranquist_bridge/proxy_probe/http.hpp>

#include <gtest/gtest.h>

namespace veltranquist_bridge::proxy_test {

// Moves the calling thread (and every thread it starts from now on) into a
// fresh network namespace with its loopback interface up. Needs root, which
// CI has; elsewhere the test is skipped (it fails when CI is set).
inline bool enter_private_network(std::string& why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (up) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  if (!up) why = std::string("bringing lo up: ") + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return up;
}

#define VQ_ENTER_PRIVATE_NETWORK()                                                          \
  do {                                                                                      \
    std::string vq_why;                                                                     \
    if (!::veltranquist_bridge::proxy_test::enter_private_network(vq_why)) {                \
      if (std::getenv("CI")) FAIL() << "a private network namespace is needed: " << vq_why; \
      GTEST_SKIP() << "no private network namespace: " << vq_why;                           \
    }                                                                                       \
  } while (0)

// A listener on 127.0.0.1 that hands each accepted connection to `serve`
// (on its own thread) and closes it afterwards.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> serve, std::uint16_t port = 0) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error(std::string("raw server: ") + std::strerror(errno));
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (stop_) {
          ::close(c);
          return;
        }
        accepted_.fetch_add(1);
        serve_(c);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // Reads what the client sent up to the blank line.
  static std::string read_head(int fd) {
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  static void send_all(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A port nothing listens on right now (bound, then released).
inline std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; the last of a repeated one
  std::string body;                            // chunked framing removed
  std::optional<std::string> header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// The data of a chunked body; the text itself when it is not one.
inline std::string dechunk(const std::string& raw) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return raw;
    const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (size == 0) return out;
    out.append(raw, eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

// What the connection gives until it closes.
inline std::string read_rest(veltranquist_bridge::proxy_probe::http::Connection& conn) {
  std::string raw;
  char buf[16384];
  for (;;) {
    auto n = conn.read_some(buf, sizeof buf);
    if (!n || *n == 0) break;
    raw.append(buf, *n);
  }
  return raw;
}

// What comes back for `requests`, written as given in one write over a fresh
// connection, read to the close.
inline std::string read_to_close(std::uint16_t port, const std::string& requests) {
  using namespace std::chrono_literals;
  namespace ph = veltranquist_bridge::proxy_probe::http;
  auto conn = ph::Connection::connect(*ph::resolve_first("127.0.0.1", port), 2s);
  if (!conn || !conn->set_read_timeout(30s) || !conn->write_all(requests)) return {};
  return read_rest(*conn);
}

// An answer as read to the close.
inline Answer parse_answer(const std::string& raw) {
  Answer a;
  const auto blank = raw.find("\r\n\r\n");
  if (blank == std::string::npos) return a;
  a.status = static_cast<unsigned>(std::stoi(raw.substr(9, 3)));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < blank) {
    const auto end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, end - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = line.substr(colon + 2);
    at = end + 2;
  }
  a.body = raw.substr(blank + 4);
  if (a.header("transfer-encoding") == "chunked") a.body = dechunk(a.body);
  return a;
}

// One request over a fresh connection, written as given, read to the close.
inline Answer exchange(std::uint16_t port, const std::string& request) {
  return parse_answer(read_to_close(port, request));
}

inline std::string request(const std::string& method, const std::string& target, const std::string& extra = "",
                           const std::string& host = "127.0.0.1") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra + "\r\n";
}

}  // namespace veltranquist_bridge::proxy_test
