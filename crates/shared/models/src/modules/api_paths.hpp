#pragma once
// Gateway routes that carry a variable part, and the classifiers of the request
// paths the local proxy receives. Route texts live here so that the gateway
// client, the drive, the updater and the proxy agree on them.
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_identifiers/plugin.hpp>

namespace veltranquist_models::modules::api_paths {

inline constexpr std::string_view kMcp = "/mcp";
inline constexpr std::string_view kOtel = "/otel";
inline constexpr std::string_view kPublicHooks = "/api/public/hooks";
inline constexpr std::string_view kBridgeDownload = "/v1/bridge/download";
inline constexpr std::string_view kBridgeDriveBlob = "/v1/bridge/drive/blob";
inline constexpr std::string_view kBridgePlugins = "/v1/bridge/plugins";

// True when `path` is `route` itself or lies below it ("/mcp", "/mcp/x", not "/mcpx").
bool path_is_or_under(std::string_view path, std::string_view route);

// `left` and `right` joined by exactly one "/", whatever slashes they bring along,
// so that a caller's leading or trailing "/" never yields "//".
std::string join(std::string_view left, std::string_view right);

// `text` with every byte other than an ASCII letter, an ASCII digit, one of "-._~"
// or one of `also_kept` written as "%" and two upper-case hex digits.
std::string percent_encoded(std::string_view text, std::string_view also_kept = {});

// `text` as one path segment: every byte that a segment cannot carry as itself
// ("/", "?", "#", "%", space, control and non-ASCII bytes among them) becomes "%"
// and two upper-case hex digits, so a "#" in a name cannot cut the path short and
// a "%2F" cannot turn into a separator at the gateway. A name of letters, digits
// and "-._~" comes out unchanged.
std::string path_segment(std::string_view text);

struct ApiPaths {
  // The gateway base without its trailing "/"s, followed by "/otel".
  static std::string otel_under(std::string_view gateway_base);
  static std::string bridge_download(std::string_view platform);
  static std::string bridge_drive_blob(std::string_view digest);
  // The plugin id is one segment; the relative path keeps its "/"s, each piece
  // between them encoded as a segment.
  static std::string bridge_plugin_file(const veltranquist_identifiers::PluginId& plugin, std::string_view rel_path);
  static std::string bridge_plugin_archive(const veltranquist_identifiers::PluginId& plugin, std::string_view digest);
  // "/api/public/hooks/<route>?plugin_id=<id>", the id percent-encoded so that
  // one holding "&", "#" or a blank stays one query value.
  static std::string public_hook(std::string_view route, const veltranquist_identifiers::PluginId& plugin);

  // Classifiers take a request path without its query.
  static bool is_mcp(std::string_view path);
  static bool is_otel(std::string_view path);
  static bool is_public_hook(std::string_view path);
  // The first segment after "/mcp/", when it is not empty.
  static std::optional<std::string> mcp_server_slug(std::string_view path);
};

}  // namespace veltranquist_models::modules::api_paths

namespace veltranquist_models {
using modules::api_paths::ApiPaths;
}  // namespace veltranquist_models
