#pragma once
// The raw HTTP exchanges of the proxy probes: a URL parser of their own, the
// error they share, and a blocking TCP connection with time-outs (no HTTP
// client and no runtime: these probes must work when nothing else does).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <sys/socket.h>

namespace veltranquist_bridge::proxy_probe::http {

struct WriteFailed {
  std::error_code error;
};
struct ReadFailed {
  std::error_code error;
};
struct IdentityStatusNot200 {};
struct IdentityBodyMissing {};
struct ShortResponse {
  std::size_t bytes;
};
struct StatusNotUtf8 {
  std::string error;
};
struct NoStatusCode {};
struct BadStatusCode {
  std::string token;
  std::string error;
};
struct PortNotNumber {
  std::string port;
  std::string error;
};
struct NoScheme {
  std::string url;
};
struct UnsupportedScheme {
  std::string scheme;
};
struct NoHost {};

struct ProbeError {
  std::variant<WriteFailed, ReadFailed, IdentityStatusNot200, IdentityBodyMissing, ShortResponse, StatusNotUtf8,
               NoStatusCode, BadStatusCode, PortNotNumber, NoScheme, UnsupportedScheme, NoHost>
      v;
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(v);
  }
  std::string message() const;
};

struct ParsedUrl {
  std::string host;  // a bracketed IPv6 literal keeps its brackets
  std::uint16_t port = 0;
  bool operator==(const ParsedUrl&) const = default;
};

// "http" (port 80) and "https" (443), any letter case; the path is ignored.
[[nodiscard]] std::expected<ParsedUrl, ProbeError> parse_url(std::string_view url);

// The numeric status of a status line ("HTTP/1.1 200 OK"): its second word.
[[nodiscard]] std::expected<std::uint16_t, ProbeError> status_code(std::string_view text);

// The number parser's complaint, in the words the probes show.
std::string number_error(std::string_view text);

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The first address the system resolver gives for host and port; brackets
// around an IPv6 literal are taken off first.
[[nodiscard]] std::expected<Address, std::string> resolve_first(std::string_view host, std::uint16_t port);

// One blocking TCP connection, closed when dropped.
class Connection {
 public:
  [[nodiscard]] static std::expected<Connection, std::error_code> connect(const Address& to,
                                                                          std::chrono::milliseconds timeout);
  Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  [[nodiscard]] std::expected<void, std::error_code> set_read_timeout(std::chrono::milliseconds t);
  [[nodiscard]] std::expected<void, std::error_code> set_write_timeout(std::chrono::milliseconds t);
  [[nodiscard]] std::expected<void, std::error_code> write_all(std::string_view bytes);
  // Up to `max` bytes; 0 at the end of the stream.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read_some(char* into, std::size_t max);

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The connect error's kind, as the probes sort it.
bool is_refused(const std::error_code& e);
bool is_timeout(const std::error_code& e);

}  // namespace veltranquist_bridge::proxy_probe::http
