/*
 * Asks whatever listens on a loopback port who it is, with one small HTTP request, and sorts the
 * outcome into four identities. attempt carries out a single exchange on an open connection, and
 * probe_identity runs it up to twice, then decodes the body and compares install ids. Failures
 * reach the caller only as NoListener or Unidentified; the cause of a failed exchange goes to the
 * debug log.
 */
#include <veltranquist_bridge/proxy/peer.hpp>

#include <charconv>
#include <optional>

#include <veltranquist_bridge/gateway/http/headers.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy_probe/http.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_bridge::proxy::peer {

namespace {

namespace ph = proxy_probe::http;
constexpr std::string_view kTarget = "veltranquist_bridge::proxy::peer";
// Checked before each read, not after: with 8191 bytes held, one more read of up to 1024 is made,
// so the buffer can reach 9215 bytes.
constexpr std::size_t kMaxBuffer = 8191;

using veltranquist_identifiers::unicode::trim;

// Returns the first Content-Length that is a whole number. A value such as "12a" is passed over
// and the search goes on. With none found, attempt keeps reading until the stream ends or the
// buffer limit is reached.
std::optional<std::uint64_t> content_length(std::string_view head) {
  std::size_t at = 0;
  while (at <= head.size()) {
    const auto end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      if (gateway::http::iequals(trim(line.substr(0, colon)), "content-length")) {
        const auto value = trim(line.substr(colon + 1));
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && p == value.data() + value.size()) return n;
      }
    }
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return std::nullopt;
}

// One exchange: the trimmed body of a 200 answer, or why there is none.
[[nodiscard]] std::expected<std::string, ph::ProbeError> attempt(ph::Connection& conn, const ProbeTimeouts& t) {
  if (auto r = conn.set_read_timeout(t.read); !r) return std::unexpected(ph::ProbeError{ph::ReadFailed{r.error()}});
  if (auto r = conn.set_write_timeout(t.write); !r) return std::unexpected(ph::ProbeError{ph::WriteFailed{r.error()}});
  const std::string request =
      "GET /__bridge/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: application/json\r\n"
      "User-Agent: veltranquist-bridge-probe\r\n\r\n";
  if (auto r = conn.write_all(request); !r) return std::unexpected(ph::ProbeError{ph::WriteFailed{r.error()}});
  std::string buf;
  char chunk[1024];
  while (buf.size() <= kMaxBuffer) {
    auto n = conn.read_some(chunk, sizeof chunk);
    if (!n) return std::unexpected(ph::ProbeError{ph::ReadFailed{n.error()}});
    if (*n == 0) break;
    buf.append(chunk, *n);
    if (const auto blank = buf.find("\r\n\r\n"); blank != std::string::npos) {
      const auto length = content_length(sysproc::utf8_lossy(std::string_view(buf).substr(0, blank)));
      // The 4 is the length of the blank-line marker. With 100 bytes of head and a length of 50,
      // reading stops once 154 bytes are held, without waiting for the peer to close.
      if (length && buf.size() - (blank + 4) >= *length) break;
    }
  }
  // The conversion can change the length of the text, so the blank line is looked up again below
  // instead of reusing an offset into `buf`.
  const std::string text = sysproc::utf8_lossy(buf);
  auto status = ph::status_code(text.substr(0, text.find("\r\n")));
  if (!status) return std::unexpected(status.error());
  if (*status != 200) return std::unexpected(ph::ProbeError{ph::IdentityStatusNot200{}});
  const auto blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return std::unexpected(ph::ProbeError{ph::IdentityBodyMissing{}});
  return std::string(trim(std::string_view(text).substr(blank + 4)));
}

}  // namespace

PeerIdentity probe_identity(std::uint16_t port, const identity::InstallId& ours, const ProbeTimeouts& timeouts) {
  auto address = ph::resolve_first("127.0.0.1", port);
  if (!address) return NoListener{};
  std::optional<std::string> body;
  // Each round opens a new connection, as the request asks for the old one to be closed. A failed
  // connect ends the probe at once as NoListener, even in the second round. An empty body still
  // counts as an answer and stops the loop; it then fails to decode and gives Unidentified.
  for (int round = 0; round < 2 && !body; ++round) {
    auto conn = ph::Connection::connect(*address, timeouts.connect);
    if (!conn) return NoListener{};
    auto got = attempt(*conn, timeouts);
    if (got) {
      body = std::move(*got);
    } else {
      obs::debug(kTarget, "whoami probe attempt failed",
                 {obs::Field::number("port", port), {"error", got.error().message()}});
    }
  }
  if (!body) return Unidentified{};
  auto who = veltranquist_json::from_str<identity::WhoAmI>(*body);
  // The decode check must come first, since the other two read fields of `who`.
  if (!who || who->product != identity::kProduct || !identity::InstallId(who->install_id).is_known())
    return Unidentified{};
  if (who->is_ours(ours)) return OurInstall{std::move(*who)};
  return OtherInstall{std::move(*who)};
}

std::string_view kind_name(const PeerIdentity& p) {
  // Indexed by the variant's position, so the names must stay in the order of the alternatives in
  // PeerIdentity.
  static constexpr std::string_view names[] = {"OurInstall", "OtherInstall", "Unidentified", "NoListener"};
  return names[p.index()];
}

}  // namespace veltranquist_bridge::proxy::peer
