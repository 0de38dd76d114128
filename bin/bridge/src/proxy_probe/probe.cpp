/*
 * Finds out whether an HTTP server answers at the proxy URL, and whether a URL or Host value
 * points at this machine. The probe goes through parsing, resolving, connecting and one HEAD
 * exchange in that order, and the first step to fail sets the state and ends it. The port
 * classification shares the probe's URL parser and adds the loopback test, without touching the
 * network.
 */
#include <veltranquist_bridge/proxy_probe/probe.hpp>

#include <boost/url/parse.hpp>

#include <arpa/inet.h>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/proxy_probe/http.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::proxy_probe {

namespace {

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

ProxyHealth probe(const std::optional<std::string>& url, const ProbeTimeouts& timeouts) {
  ProxyHealth out;
  out.probed_at_unix = activity::now_unix();
  if (!url || url->empty()) {
    out.state = ProxyProbeState::Unconfigured;
    return out;
  }
  out.url = *url;
  // Taken before the name lookup, so a reported latency includes the time spent resolving.
  const auto start = std::chrono::steady_clock::now();
  // Fills the shared result and returns it. Failures before the connect attempt pass false and
  // leave the latency unset.
  auto fail = [&](ProxyProbeState state, std::string error, bool with_latency) {
    out.state = state;
    out.error = std::move(error);
    if (with_latency) out.latency_ms = millis_since(start);
    return out;
  };
  auto parsed = http::parse_url(*url);
  if (!parsed) return fail(ProxyProbeState::HttpError, parsed.error().message(), false);
  auto address = http::resolve_first(parsed->host, parsed->port);
  if (!address)
    return fail(ProxyProbeState::HttpError, "cannot resolve " + parsed->host + ":" + std::to_string(parsed->port),
                false);
  auto conn = http::Connection::connect(*address, timeouts.connect);
  if (!conn) {
    // Only a failed connect can give Refused or Timeout; a time-out during the exchange below ends
    // as HttpError.
    const auto state = http::is_refused(conn.error())   ? ProxyProbeState::Refused
                       : http::is_timeout(conn.error()) ? ProxyProbeState::Timeout
                                                        : ProxyProbeState::HttpError;
    return fail(state, conn.error().message(), true);
  }
  // Called on the spot, so each step can return its own error and a single place below turns it
  // into a result.
  auto exchange = [&]() -> std::expected<std::uint16_t, http::ProbeError> {
    if (auto r = conn->set_read_timeout(timeouts.read); !r)
      return std::unexpected(http::ProbeError{http::ReadFailed{r.error()}});
    if (auto r = conn->set_write_timeout(timeouts.write); !r)
      return std::unexpected(http::ProbeError{http::WriteFailed{r.error()}});
    const std::string request = "HEAD /healthz HTTP/1.1\r\nHost: " + parsed->host +
                                "\r\nConnection: close\r\nUser-Agent: veltranquist-bridge-probe\r\n\r\n";
    if (auto r = conn->write_all(request); !r) return std::unexpected(http::ProbeError{http::WriteFailed{r.error()}});
    char buf[64];
    auto n = conn->read_some(buf, sizeof buf);
    if (!n) return std::unexpected(http::ProbeError{http::ReadFailed{n.error()}});
    // "HTTP/1.1 200" is exactly 12 bytes, so anything shorter cannot hold a full status. A peer
    // that closes without answering gives 0 and ends here too.
    if (*n < 12) return std::unexpected(http::ProbeError{http::ShortResponse{*n}});
    const std::string_view got(buf, *n);
    if (!sysproc::is_valid_utf8(got))
      return std::unexpected(http::ProbeError{http::StatusNotUtf8{"invalid utf-8 sequence"}});
    return http::status_code(got);
  }();
  if (!exchange) return fail(ProxyProbeState::HttpError, exchange.error().message(), true);
  // The status number is not judged: a 404 or 503 counts as listening just like a 200.
  out.state = ProxyProbeState::Listening;
  out.http_status = *exchange;
  out.latency_ms = millis_since(start);
  return out;
}

bool host_is_loopback(std::string_view text) {
  // Agents name the proxy as 127.0.0.1 or localhost, with the port: every
  // request's Host field is checked, so those are told without a parse.
  for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (!text.starts_with(name)) continue;
    // The name must be followed by nothing or by a colon and digits, so "localhost:8080" passes,
    // while "localhost.example" goes on to the full parse.
    const auto rest = text.substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() == ':' && rest.find_first_not_of("0123456789", 1) == std::string_view::npos) return true;
  }
  auto authority = boost::urls::parse_authority(text);
  if (!authority) return false;
  std::string host(authority->host_address());
  // Boost.URL hands IP literals back without their brackets, but strip any
  // that remain the way a Host value may carry them.
  while (!host.empty() && host.front() == '[') host.erase(host.begin());
  while (!host.empty() && host.back() == ']') host.pop_back();
  // Nine is the length of "localhost"; other lengths need no lowered copy. Spellings such as
  // "LOCALHOST", which the exact match above lets through, are caught here.
  if (host.size() == 9) {
    std::string lower = host;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "localhost") return true;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

ConfiguredPort classify_configured_port(std::string_view url, std::uint16_t bound_port) {
  auto parsed = http::parse_url(url);
  if (!parsed) return {ConfiguredPort::Kind::UrlUnparseable, 0};
  if (!host_is_loopback(parsed->host)) return {ConfiguredPort::Kind::HostNotLoopback, parsed->port};
  return {parsed->port == bound_port ? ConfiguredPort::Kind::SamePort : ConfiguredPort::Kind::OtherPort, parsed->port};
}

}  // namespace veltranquist_bridge::proxy_probe
