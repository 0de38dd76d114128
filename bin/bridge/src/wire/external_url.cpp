/*
 * Decides whether a text may be opened as an external address. ExternalUrl::parse first refuses
 * control characters, then parse_url splits off the scheme and passes the host part to parse_host,
 * which reads a domain, an IPv4 or an IPv6 address by the web's lenient rules. Only https, or http
 * to a host that is_loopback accepts, yields an ExternalUrl. That object keeps the original text,
 * so the host read here has to be the one a browser would reach from the same text.
 */
#include <veltranquist_bridge/wire/external_url.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::wire::external_url {

namespace {

bool has_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up are negative where char is signed, and non-ASCII text
    // would count as below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string lower(std::string_view s) { return veltranquist_identifiers::ascii::to_lower(s); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands, and parse_host then
    // refuses the host because of it. "%41" becomes "A", while "%4" stays "%4".
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One part of a WHATWG IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    // A bare "0x" leaves nothing to read, so the loop below is skipped and the part counts as 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = base == 16 ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    // The base check is what refuses 8 and 9 in octal parts: "010" gives 8, "08" gives none.
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checked after each digit, so value is at most 32 bits before the next multiplication and the
    // 64-bit arithmetic cannot wrap, however long the part is.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return value;
}

struct Host {
  enum class Kind { Domain, Ipv4, Ipv6 } kind = Kind::Domain;
  std::string domain;                    // Domain: lower-cased
  std::uint32_t ipv4 = 0;                // Ipv4
  std::array<unsigned char, 16> ipv6{};  // Ipv6
};

// The host as a WHATWG parser reads it; none when it is not a valid host.
std::optional<Host> parse_host(std::string_view text) {
  Host host;
  if (!text.empty() && text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    // inet_pton needs a terminated string, which a view into the middle of the text is not.
    const std::string inner(text.substr(1, text.size() - 2));
    if (::inet_pton(AF_INET6, inner.c_str(), host.ipv6.data()) != 1) return std::nullopt;
    host.kind = Host::Kind::Ipv6;
    return host;
  }
  // Decoding comes before lower-casing and before the character check, so "%4C" ends as "l" and an
  // encoded slash, "%2F", is refused like a plain one. It runs once: "%2541" becomes "%41", whose
  // percent sign is then refused.
  std::string domain = lower(percent_decode(text));
  if (domain.empty()) return std::nullopt;
  for (unsigned char c : domain) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
    switch (c) {
      case '#':
      case '%':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '^':
      case '|': return std::nullopt;
      default: break;
    }
  }
  // A host whose last label is a number is an IPv4 address (or invalid).
  std::string_view rest = domain;
  // These views point into domain, so domain may be moved from only once they are no longer
  // needed.
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // One trailing dot is allowed: "127.0.0.1." still has four parts. The size check keeps at least
  // one part for back() below.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const auto last = parts.back();
  const bool numeric_last =
      !last.empty() && (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                        ((last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) &&
                         std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_digit(c) >= 0; })));
  if (!numeric_last) {
    host.domain = std::move(domain);
    return host;
  }
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier parts leave. In "127.1" there are two numbers,
  // so the 1 may use three bytes and must be below 2^24.
  const std::size_t free_bytes = 5 - numbers.size();
  if (numbers.back() >= (1ULL << (8 * free_bytes))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Earlier parts go in from the top byte down: for "127.1", 1 + (127 << 24) gives 0x7f000001, the
  // same as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  host.kind = Host::Kind::Ipv4;
  host.ipv4 = static_cast<std::uint32_t>(address);
  return host;
}

struct Parsed {
  std::string scheme;
  std::optional<Host> host;  // special schemes only
};

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The scheme and, for the web's special schemes, the host; none when a URL
// parser would refuse the text.
std::optional<Parsed> parse_url(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty() || !veltranquist_identifiers::ascii::is_alpha(text.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() &&
         (veltranquist_identifiers::ascii::is_alnum(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  Parsed parsed{lower(text.substr(0, i)), std::nullopt};
  if (!is_special(parsed.scheme)) return parsed;
  std::string_view rest = text.substr(i + 1);
  // A file URL leaves without a host, so ExternalUrl::parse refuses it as not secure.
  if (parsed.scheme == "file") return parsed;
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host_text = authority;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // Colons inside the brackets belong to the IPv6 address. In "[::1]" the last colon stands before
  // the bracket, so there is no port; in "[::1]:80" it stands after.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const auto port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
    host_text = authority.substr(0, colon);
  }
  parsed.host = parse_host(host_text);
  if (!parsed.host) return std::nullopt;
  return parsed;
}

bool is_loopback(const Host& host) {
  switch (host.kind) {
    // Only the exact name counts; "localhost." and names below localhost do not.
    case Host::Kind::Domain: return host.domain == "localhost";
    case Host::Kind::Ipv4: return (host.ipv4 >> 24) == 127;
    case Host::Kind::Ipv6: {
      std::array<unsigned char, 16> one{};
      one[15] = 1;
      return host.ipv6 == one;
    }
  }
  return false;
}

}  // namespace

std::string ExternalUrlRejected::message() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, NotSecure>)
          return "refusing to open non-https url: " + c.url;
        else if constexpr (std::is_same_v<T, Unparseable>)
          return "refusing to open unparseable url: " + c.url;
        else
          return "refusing to open url with control characters";
      },
      cause_);
}

std::expected<ExternalUrl, ExternalUrlRejected> ExternalUrl::parse(std::string_view text) {
  // This looks at the untrimmed text, so a trailing line break is refused too. The error carries
  // no text, which keeps the control characters out of the message.
  if (has_control_characters(text)) return std::unexpected(ExternalUrlRejected::ControlCharacters{});
  const auto parsed = parse_url(text);
  if (!parsed) return std::unexpected(ExternalUrlRejected::Unparseable{std::string(text)});
  if (parsed->scheme == "https" && parsed->host) return ExternalUrl(std::string(text));
  if (parsed->scheme == "http" && parsed->host && is_loopback(*parsed->host)) return ExternalUrl(std::string(text));
  // Schemes without a parsed host, such as mailto, end here along with ftp, ws and http to other
  // machines.
  return std::unexpected(ExternalUrlRejected::NotSecure{std::string(text)});
}

}  // namespace veltranquist_bridge::wire::external_url
