/*
 * Turns a URL into a host and port, resolves these to one socket address, and carries raw bytes
 * over a TCP connection to it; it also picks the status number out of a response. URL and status
 * failures come back as a ProbeError, resolver failures as text, and socket failures as error
 * codes for the caller to wrap. The usual path is parse_url, resolve_first, connect, then the two
 * time-outs before any write or read, because connect's own limit covers only the handshake.
 */
#include <veltranquist_bridge/proxy_probe/http.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::proxy_probe::http {

namespace {

// Call this straight after the system call that failed, before another one can change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Visitor with an overload for each alternative of ProbeError::v; a new alternative needs one here
// too, or std::visit in message() does not compile.
struct Text {
  std::string operator()(const WriteFailed& e) const { return "write probe: " + e.error.message(); }
  std::string operator()(const ReadFailed& e) const { return "read probe: " + e.error.message(); }
  std::string operator()(const IdentityStatusNot200&) const { return "identity endpoint did not return 200"; }
  std::string operator()(const IdentityBodyMissing&) const { return "no body in identity response"; }
  std::string operator()(const ShortResponse& e) const {
    return "short response: " + std::to_string(e.bytes) + " bytes";
  }
  std::string operator()(const StatusNotUtf8& e) const { return "non-utf8 status: " + e.error; }
  std::string operator()(const NoStatusCode&) const { return "missing status code"; }
  std::string operator()(const BadStatusCode& e) const { return "bad status code '" + e.token + "': " + e.error; }
  std::string operator()(const PortNotNumber& e) const { return "port '" + e.port + "' is not a number: " + e.error; }
  std::string operator()(const NoScheme& e) const { return "missing scheme in " + e.url; }
  std::string operator()(const UnsupportedScheme& e) const { return "unsupported scheme: " + e.scheme; }
  std::string operator()(const NoHost&) const { return "missing host"; }
};

[[nodiscard]] std::expected<std::uint16_t, std::string> parse_u16(std::string_view text) {
  std::uint16_t out = 0;
  if (text.empty()) return std::unexpected(number_error(text));
  // For an unsigned type from_chars takes no sign or leading space. It stops quietly at the first
  // non-digit, so the end check is what refuses "80a"; "70000" fails as out of range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(number_error(text));
  return out;
}

using veltranquist_identifiers::ascii::is_white_space;

}  // namespace

std::string ProbeError::message() const { return std::visit(Text{}, v); }

// Works the reason out from the text alone, so it fits only text that has already failed to parse:
// "12x" holds a non-digit, while "65536" is all digits and so can only have been too large for 16
// bits.
std::string number_error(std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  for (char c : text)
    if (c < '0' || c > '9') return "invalid digit found in string";
  return "number too large to fit in target type";
}

std::expected<ParsedUrl, ProbeError> parse_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(ProbeError{NoScheme{std::string(url)}});
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::uint16_t default_port = 0;
  if (scheme == "http")
    default_port = 80;
  else if (scheme == "https")
    default_port = 443;
  else
    return std::unexpected(ProbeError{UnsupportedScheme{scheme}});
  std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::unexpected(ProbeError{NoHost{}});
  // The last colon is the one before the port, even after an IPv6 literal: "[::1]:8080" splits
  // into "[::1]" and "8080".
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return ParsedUrl{std::string(authority), default_port};
  const std::string_view before = authority.substr(0, colon);
  if (before.ends_with(']') && !before.starts_with('[')) return ParsedUrl{std::string(authority), default_port};
  const std::string_view port_text = authority.substr(colon + 1);
  // "[::1]" alone has its last colon inside the brackets.
  if (authority.starts_with('[') && authority.ends_with(']')) return ParsedUrl{std::string(authority), default_port};
  auto port = parse_u16(port_text);
  if (!port) return std::unexpected(ProbeError{PortNotNumber{std::string(port_text), port.error()}});
  return ParsedUrl{std::string(before), *port};
}

std::expected<std::uint16_t, ProbeError> status_code(std::string_view text) {
  std::size_t i = 0;
  // The position i lives outside the lambda, so each call goes on where the last one stopped: for
  // "HTTP/1.1 200 OK" the first call yields "HTTP/1.1" and the second "200". At the end of the
  // text the word is empty.
  auto next_word = [&]() -> std::string_view {
    while (i < text.size() && is_white_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_white_space(text[i])) ++i;
    return text.substr(start, i - start);
  };
  next_word();
  const std::string_view code = next_word();
  if (code.empty()) return std::unexpected(ProbeError{NoStatusCode{}});
  auto n = parse_u16(code);
  if (!n) return std::unexpected(ProbeError{BadStatusCode{std::string(code), n.error()}});
  return *n;
}

std::expected<Address, std::string> resolve_first(std::string_view host, std::uint16_t port) {
  std::string name(host);
  // getaddrinfo knows IPv6 literals only without the brackets that parse_url leaves on.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  // Without a socket type the resolver may list the same address once per type. The family stays
  // unset, so IPv4 and IPv6 are both accepted.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) return std::unexpected(std::string(::gai_strerror(rc)));
  Address out;
  // Copied out because freeaddrinfo releases the whole list; sockaddr_storage has room for either
  // family.
  std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
  out.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return out;
}

std::expected<Connection, std::error_code> Connection::connect(const Address& to, std::chrono::milliseconds timeout) {
  const int fd = ::socket(to.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  // From here conn owns the descriptor, and every early return below closes it.
  Connection conn(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(last_error());
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(last_error());
    if (ready == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    // A failed handshake also makes the socket writable, so the real result has to be fetched from
    // SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(last_error());
    if (err != 0) return std::unexpected(std::error_code(err, std::system_category()));
  }
  // Back to blocking mode, which the read and write time-outs depend on: on a non-blocking socket
  // recv would give EAGAIN at once, and read_some would report that as a time-out.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return conn;
}

Connection::~Connection() {
  // A moved-from connection holds -1, so the descriptor is closed once, by its last owner.
  if (fd_ >= 0) ::close(fd_);
}

namespace {
[[nodiscard]] std::expected<void, std::error_code> set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. Zero means no
  // time-out at all to the socket.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(last_error());
  return {};
}
}  // namespace

std::expected<void, std::error_code> Connection::set_read_timeout(std::chrono::milliseconds t) {
  return set_timeout(fd_, SO_RCVTIMEO, t);
}

std::expected<void, std::error_code> Connection::set_write_timeout(std::chrono::milliseconds t) {
  return set_timeout(fd_, SO_SNDTIMEO, t);
}

std::expected<void, std::error_code> Connection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an EPIPE error instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An expired SO_SNDTIMEO shows up as EAGAIN; it is renamed so that is_timeout recognises it.
      // The limit applies to each send, not to the whole text.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::timed_out));
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, std::error_code> Connection::read_some(char* into, std::size_t max) {
  for (;;) {
    const ssize_t n = ::recv(fd_, into, max, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::timed_out));
    return std::unexpected(last_error());
  }
}

// Comparing with std::errc matches by meaning, so codes of the system category and those made by
// make_error_code both fit.
bool is_refused(const std::error_code& e) { return e == std::errc::connection_refused; }
bool is_timeout(const std::error_code& e) { return e == std::errc::timed_out; }

}  // namespace veltranquist_bridge::proxy_probe::http
