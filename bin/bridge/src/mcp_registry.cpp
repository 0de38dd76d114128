/*
 * Turns manifest servers into an immutable map and swaps it whole into the shared slot, so a map
 * that a reader has loaded does not change under it. A refill from disk ends in the same publish
 * call, once the fragment has parsed and its gateway has the same origin as the one asked for. The
 * envelope fragment is only read and written as a file and does not touch the slot. Both
 * same_origin and url_origin rest on origin_of.
 */
#include <veltranquist_bridge/mcp_registry.hpp>

#include <boost/url/parse.hpp>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/mcp_registry/envelope.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::mcp_registry {

namespace {

constexpr std::string_view kTarget = "bridge::proxy";

std::string lower(std::string_view s) { return veltranquist_identifiers::ascii::to_lower(s); }

struct Origin {
  std::string scheme;
  std::string host;
  std::uint32_t port = 0;
  bool opaque = false;
};

// Also decides which schemes have a comparable origin: one without a default port here becomes
// opaque in origin_of.
std::optional<std::uint32_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// None when the text is no URL.
std::optional<Origin> origin_of(std::string_view text) {
  // A scheme is required, so "host/x" is no URL, while "localhost:8080" parses with the scheme
  // "localhost" and ends up opaque.
  auto u = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!u) return std::nullopt;
  Origin o;
  o.scheme = lower(u->scheme());
  auto def = default_port(o.scheme);
  if (!def) {
    o.opaque = true;
    return o;
  }
  // A special scheme without a host is not a URL in the browser sense.
  if (!u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  o.host = lower(u->encoded_host());
  if (u->has_port() && !u->port().empty()) {
    std::uint32_t p = 0;
    for (char c : u->port()) {
      p = p * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the 32-bit value cannot overflow however long the port is:
      // "65536" goes from 6553 to 65536 and is refused.
      if (p > 65535) return std::nullopt;
    }
    o.port = p;
  } else {
    o.port = *def;
  }
  return o;
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

McpUpstream upstream_of(const ManagedMcpServer& s) {
  McpUpstream u;
  u.url = s.url.as_str();
  u.name = s.name.as_str();
  u.transport = s.transport;
  if (s.headers) u.headers = *s.headers;
  if (s.tool_policy)
    for (const auto& [tool, policy] : *s.tool_policy) u.tool_policy.insert_or_assign(tool.as_str(), policy);
  return u;
}

}  // namespace

// Starts with an empty map rather than a null pointer, so a reader can look up keys at once.
Slot empty_slot() { return std::make_shared<std::atomic<Snapshot>>(std::make_shared<const McpRegistry>()); }

std::string normalize_key(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  // Starting as true drops leading separators. " My Tool (v2)!" becomes "my-tool-v2-" in the loop
  // and "my-tool-v2" once the trailing dash is cut.
  bool after_separator = true;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      key.push_back(veltranquist_identifiers::ascii::to_lower(ch));
      after_separator = false;
    } else if ((c >= '0' && c <= '9') || c == '_') {
      key.push_back(ch);
      after_separator = false;
    } else if (!after_separator) {
      key.push_back('-');
      after_separator = true;
    }
  }
  while (!key.empty() && key.back() == '-') key.pop_back();
  if (key.empty()) key = "mcp-server";
  return key;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto oa = origin_of(a);
  auto ob = origin_of(b);
  if (!oa || !ob) return trim_trailing_slashes(a) == trim_trailing_slashes(b);
  if (oa->opaque || ob->opaque) return false;
  return oa->scheme == ob->scheme && oa->host == ob->host && oa->port == ob->port;
}

McpRegistry from_servers(const std::vector<ManagedMcpServer>& servers) {
  McpRegistry map;
  // Names that normalise alike, such as "My Tool" and "my-tool", share a key, and the later server
  // wins.
  for (const auto& s : servers) map.insert_or_assign(normalize_key(s.name.as_str()), upstream_of(s));
  return map;
}

void publish(const Slot& slot, const std::vector<ManagedMcpServer>& servers) {
  slot->store(std::make_shared<const McpRegistry>(from_servers(servers)));
  // Counts the servers passed in, which is more than the map holds when keys collide.
  obs::info(kTarget, "managed MCP server registry updated", {obs::Field::number("count", servers.size())});
}

void clear(const Slot& slot) {
  auto current = slot->load();
  if (!current || current->empty()) return;
  slot->store(std::make_shared<const McpRegistry>());
  obs::info(kTarget, "managed MCP server registry cleared");
}

// The slot changes only in the final publish; a read or parse error leaves the current map in
// service.
std::expected<void, fsutil::IoError> rehydrate_from_dir(const Slot& slot, const std::filesystem::path& metadata_dir,
                                                        std::string_view gateway) {
  auto path = metadata_dir / kServersFile;
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  auto fragment = veltranquist_json::from_str<McpServersFragment>(**text);
  if (!fragment)
    return std::unexpected(fsutil::io_context(
        "parse " + path.string(),
        fsutil::IoError(std::make_error_code(std::errc::invalid_argument), fragment.error().message())));
  if (!same_origin(fragment->gateway.as_str(), gateway)) {
    obs::info(kTarget, "MCP registry fragment belongs to another gateway; waiting for a sync",
              {{"fragment_gateway", std::string(fragment->gateway.as_str())}, {"gateway", std::string(gateway)}});
    return {};
  }
  publish(slot, fragment->servers);
  return {};
}

std::expected<void, std::string> rehydrate_from_disk(const Slot& slot, const std::string& gateway) {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::unexpected(std::string("MCP registry metadata path unresolvable"));
  auto r = rehydrate_from_dir(slot, *dir, gateway);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

bool fragment_exists() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return false;
  std::error_code ec;
  // The error-code form makes a path that cannot be examined count as absent. True does not mean
  // that the file parses or belongs to the current gateway.
  return std::filesystem::is_regular_file(*dir / kServersFile, ec);
}

fsutil::IoResult<std::optional<EnvelopeFragment>> read_envelope_in(const std::filesystem::path& metadata_dir) {
  auto path = metadata_dir / kEnvelopeFile;
  auto bytes = fsutil::read_optional(path);
  // The file's path with the cause: the read helpers name none.
  if (!bytes) return std::unexpected(fsutil::io_context("read " + path.string(), bytes.error()));
  if (!*bytes) return std::optional<EnvelopeFragment>{};
  auto fragment = veltranquist_json::from_str<EnvelopeFragment>(**bytes);
  if (!fragment)
    return std::unexpected(fsutil::IoError(std::make_error_code(std::errc::invalid_argument),
                                           "parse " + path.string() + ": " + fragment.error().message()));
  return std::optional<EnvelopeFragment>(std::move(*fragment));
}

fsutil::IoResult<std::optional<EnvelopeFragment>> read_envelope() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  // An unresolvable folder counts as no envelope here, whereas rehydrate_from_disk reports it as
  // an error.
  if (!dir) return std::optional<EnvelopeFragment>{};
  return read_envelope_in(*dir);
}

// Succeeds only when both the write and the verify_contents call on the same text succeed; a
// failed write returns at once.
fsutil::IoResult<> write_envelope(const std::filesystem::path& metadata_dir, const EnvelopeFragment& fragment) {
  auto path = metadata_dir / kEnvelopeFile;
  auto text = veltranquist_json::to_string_pretty(fragment);
  // The manifest may carry upstream credentials in its MCP server headers.
  if (auto r = fsutil::atomic_write_0600(path, text); !r) return r;
  return fsutil::verify_contents(path, text);
}

std::string url_origin(std::string_view url) {
  auto o = origin_of(url);
  if (!o || o->opaque) return std::string(url);
  auto def = default_port(o->scheme);
  return o->scheme + "://" + o->host + (def && *def == o->port ? "" : ":" + std::to_string(o->port));
}

}  // namespace veltranquist_bridge::mcp_registry
