#pragma once
// Credentials narrower than the loopback secret, derived from it: one token
// per agent kind (model, MCP and telemetry routes) and one per plugin (its
// hook routes). A new secret invalidates all of them.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_bridge/ids.hpp>
#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::proxy::scoped_token {

struct HostScope {
  veltranquist_models::HostKind host;
};
struct HookScope {
  veltranquist_identifiers::PluginId plugin;
};
using Scope = std::variant<HostScope, HookScope>;

// URL-safe Base64 (no padding) of HMAC-SHA-256("host:{kind}" or "hook:{plugin}")
// keyed with the SHA-256 of the secret text: 43 characters.
std::string host_token(const ids::LoopbackSecret& secret, veltranquist_models::HostKind host);
std::string hook_token(const ids::LoopbackSecret& secret, const veltranquist_identifiers::PluginId& plugin);
std::string token_for(std::string_view secret_text, const Scope& scope);

// Derives the scope's token and compares in constant time.
bool verify(std::string_view presented, std::string_view secret_text, const Scope& scope);

// Every host token of one secret, derived once. Each comparison takes the
// same time wherever the texts differ, so no part of a token can be learnt
// from it; the search stops at the first token that is the presented one,
// which tells a client only what the answer does.
class HostTokens {
 public:
  explicit HostTokens(std::string_view secret_text);
  ~HostTokens();
  HostTokens(const HostTokens&) = delete;
  HostTokens& operator=(const HostTokens&) = delete;

  // The first host kind whose token is the presented one.
  std::optional<veltranquist_models::HostKind> match(std::string_view presented) const;

 private:
  std::array<std::string, veltranquist_models::bridge::host::kAllHostKinds.size()> tokens_;
};

}  // namespace veltranquist_bridge::proxy::scoped_token
