/*
 * Opens plain TCP connections to a loopback port and picks HTTP answers apart as text, so tests
 * control the exact bytes they send. A connection collects all it receives in one buffer, and its
 * read methods differ only in the condition that ends the wait. Since the buffer outlives each
 * read, a test that reuses a connection has to remove an answer before it waits for the next. The
 * free functions cover the one-request case and extract status, body and headers from the returned
 * text.
 */
#pragma once
// A blocking HTTP/1.1 client of the desktop's loopback listeners for tests:
// raw bytes out, raw bytes back, every wait bounded.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/single_instance/desktop_launch.hpp>

namespace veltranquist_bridge::gui_test {

using namespace std::chrono_literals;

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : sock_(single_instance::connect_loopback(port, 1s)) {}
  bool connected() const { return sock_.is_open(); }

  // Loops because the socket may accept only part of the bytes. MSG_NOSIGNAL turns a write to a
  // closed peer into a false result; otherwise SIGPIPE could end the test process.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(sock_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `done` holds for what has arrived, the peer closes, or the
  // time is up; everything received so far.
  std::string read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // `done` is asked before any wait, so bytes left from an earlier read can satisfy it at once.
    while (!done(received_) && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{sock_.fd(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the remaining time is
      // computed afresh, so retries never extend the limit.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(sock_.fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
  }
  std::string read_all(std::chrono::milliseconds limit = 5s) {
    return read_until([](const std::string&) { return false; }, limit);
  }
  // Until the response head and the Content-Length body have arrived.
  std::string read_response(std::chrono::milliseconds limit = 5s) {
    return read_until(
        [](const std::string& r) {
          const auto end = r.find("\r\n\r\n");
          if (end == std::string::npos) return false;
          std::size_t length = 0;
          for (std::string_view name : {"Content-Length: ", "content-length: "}) {
            if (auto at = r.find(name); at != std::string::npos && at < end) {
              length = std::stoul(r.substr(at + name.size()));
            }
          }
          // The 4 is the blank line's "\r\n\r\n". With the head ending at 40 and a length of 5, 49
          // bytes are needed. Without a Content-Length the head alone is enough.
          return r.size() >= end + 4 + length;
        },
        limit);
  }
  bool closed() const { return closed_; }
  void take(std::size_t n) { received_.erase(0, n); }

 private:
  fsutil::File sock_;
  std::string received_;
  bool closed_ = false;
};

// One request on a new connection; the whole answer once the server closes.
inline std::string http_exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit = 5s) {
  RawConnection c(port);
  if (!c.connected() || !c.send(request)) return {};
  // Returns early only when the server closes; on a connection kept open it waits for the full
  // limit.
  return c.read_all(limit);
}

inline int status_of(std::string_view response) {
  // The prefix has 9 characters and the code 3, hence 12: "HTTP/1.1 404 Not Found" gives 404.
  // Anything else gives 0.
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return std::stoi(std::string(response.substr(9, 3)));
}

inline std::string body_of(std::string_view response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

// The value of the first header of that name (case-insensitive).
inline std::optional<std::string> header_of(std::string_view response, std::string_view name) {
  const auto end = response.find("\r\n\r\n");
  std::string_view head = response.substr(0, end);
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    const auto colon = line.find(':');
    // Equal lengths keep the index into `name` within range below, and a line without a colon
    // gives npos and is skipped.
    if (colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
        same = false;
    }
    if (!same) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace veltranquist_bridge::gui_test
