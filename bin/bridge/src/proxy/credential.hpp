#pragma once
// Which credential may drive which route: the route classes of request paths
// and the check of a presented bearer against the loopback secret and the
// tokens derived from it.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::proxy::credential {

struct RouteClass {
  enum class Kind { Inference, Mcp, Otel, Other, Hook };
  Kind kind = Kind::Other;
  std::optional<veltranquist_identifiers::PluginId> plugin;  // Hook only: the plugin the request names

  // "Inference", "Mcp", "Otel", "Other", "Hook"
  std::string_view text() const;
  bool operator==(const RouteClass&) const = default;
};

// Hook, telemetry, MCP or inference; their routes are apart, so a path is in
// at most one of them.
RouteClass classify_path(std::string_view path);
// The path's class; on hook paths with the plugin named by the query.
RouteClass classify_route(std::string_view path, std::string_view query);
// The first "plugin_id" query value that is a valid plugin identifier.
std::optional<veltranquist_identifiers::PluginId> hook_plugin_id(std::string_view query);

struct LoopbackSecret {};
struct HostToken {
  veltranquist_models::HostKind host;
};
struct HookToken {
  veltranquist_identifiers::PluginId plugin;
};
using PresentedCredential = std::variant<LoopbackSecret, HostToken, HookToken>;

enum class Refusal { NoCredential, SecretMismatch, ScopeMismatch };
// "no-credential", "secret-mismatch", "scope-mismatch"
std::string_view reason(Refusal r);

// Every host token is compared on every call, whatever matched first, so the
// time taken does not tell which one did; they are derived once per secret.
std::variant<PresentedCredential, Refusal> authenticate(std::string_view token, std::string_view secret,
                                                        const RouteClass& route);

// The Authorization value without "Bearer " (or "bearer "), trimmed.
std::string_view presented_token(std::optional<std::string_view> authorization);

}  // namespace veltranquist_bridge::proxy::credential

namespace veltranquist_bridge::proxy {
using credential::PresentedCredential;
using credential::RouteClass;
}  // namespace veltranquist_bridge::proxy
