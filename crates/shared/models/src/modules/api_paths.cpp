/*
 * Builds gateway addresses from fixed route texts plus variable parts, and tests incoming request
 * paths against the same texts. Builders encode plugin ids and relative file paths first and then
 * join the pieces, so a slash inside an id cannot be taken for a separator. Classifiers compare
 * whole segments and are case-sensitive.
 */
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_models::modules::api_paths {

bool path_is_or_under(std::string_view path, std::string_view route) {
  if (path == route) return true;
  // The character after the route must be "/", which is what keeps "/mcpx" from matching "/mcp".
  return path.starts_with(route) && path.substr(route.size()).starts_with('/');
}

// "a//" and "/b" give "a/b". An empty right side still leaves the slash, so "a" and "" give "a/".
std::string join(std::string_view left, std::string_view right) {
  while (left.ends_with('/')) left.remove_suffix(1);
  while (right.starts_with('/')) right.remove_prefix(1);
  std::string out;
  out.reserve(left.size() + 1 + right.size());
  out.append(left).append("/").append(right);
  return out;
}

std::string percent_encoded(std::string_view text, std::string_view also_kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: a negative char would make c >> 4 a negative index into kHex. Byte
  // 0xC3 gives indexes 12 and 3, hence "%C3".
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' ||
                      also_kept.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// What a segment may carry as itself besides the unreserved characters.
std::string path_segment(std::string_view text) { return percent_encoded(text, "!$&'()*+,;=:@"); }

namespace {

// Splits at "/" before encoding, because path_segment would turn the slash into "%2F". "docs/a
// b.md" becomes "docs/a%20b.md", and empty pieces between slashes are kept.
std::string path_segments(std::string_view path) {
  std::string out;
  for (;;) {
    const auto slash = path.find('/');
    out += path_segment(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string ApiPaths::otel_under(std::string_view gateway_base) {
  while (gateway_base.ends_with('/')) gateway_base.remove_suffix(1);
  std::string out(gateway_base);
  out.append(kOtel);
  return out;
}

std::string ApiPaths::bridge_download(std::string_view platform) { return join(kBridgeDownload, platform); }

std::string ApiPaths::bridge_drive_blob(std::string_view digest) { return join(kBridgeDriveBlob, digest); }

std::string ApiPaths::bridge_plugin_file(const veltranquist_identifiers::PluginId& plugin, std::string_view rel_path) {
  return join(join(kBridgePlugins, path_segment(plugin.as_str())), path_segments(rel_path));
}

std::string ApiPaths::bridge_plugin_archive(const veltranquist_identifiers::PluginId& plugin, std::string_view digest) {
  return join(join(join(kBridgePlugins, path_segment(plugin.as_str())), "archive"), digest);
}

std::string ApiPaths::public_hook(std::string_view route, const veltranquist_identifiers::PluginId& plugin) {
  // Uses the strict set rather than path_segment, which would leave "&", "=" and "+" as they are
  // and so alter the query.
  return join(kPublicHooks, route) + "?plugin_id=" + percent_encoded(plugin.as_str());
}

bool ApiPaths::is_mcp(std::string_view path) { return path_is_or_under(path, kMcp); }

bool ApiPaths::is_otel(std::string_view path) { return path_is_or_under(path, kOtel); }

bool ApiPaths::is_public_hook(std::string_view path) {
  // The bare route and the route with a lone "/" are not hook addresses.
  return path.size() >= kPublicHooks.size() + 2 && path_is_or_under(path, kPublicHooks);
}

// "/mcp/files/tools" gives "files", while "/mcp", "/mcpx" and "/mcp//x" give nothing. The segment
// is returned as it stands in the path, without percent-decoding.
std::optional<std::string> ApiPaths::mcp_server_slug(std::string_view path) {
  if (!path.starts_with(kMcp)) return std::nullopt;
  path.remove_prefix(kMcp.size());
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  auto segment = path.substr(0, path.find('/'));
  if (segment.empty()) return std::nullopt;
  return std::string(segment);
}

}  // namespace veltranquist_models::modules::api_paths
