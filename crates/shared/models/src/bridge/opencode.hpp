/*
 * Models the document as value types paired with tables that map members to JSON keys, so encoding
 * follows those tables from OpenCodeConfig down. McpOAuth and McpServer have their own read and
 * write functions instead, because a bare false and a tagged choice of forms do not fit a key
 * table. A caller starts from defaults(), chains the with_ methods, fills mcp directly and hands
 * the result to to_json.
 */
#pragma once
// The part of OpenCode's configuration document that the bridge writes: its own
// provider pointing at the gateway, the default model, permission policies, MCP
// servers, and OpenCode's own updating and sharing switched off.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_models::bridge::opencode {

inline constexpr std::string_view kSchemaUrl = "https://opencode.ai/config.json";
// The name gateway_provider stores inside the provider; the id it is filed under is the caller's
// argument to with_provider.
inline constexpr std::string_view kGatewayProviderName = "veltranquist";
inline constexpr std::string_view kGatewayProviderPackage = "aisdk:@ai-sdk/openai-compatible";

using TextMap = std::map<std::string, std::string>;

struct ModelLimit {
  std::uint64_t context = 0;
  std::uint64_t output = 0;
  friend bool operator==(const ModelLimit&, const ModelLimit&) = default;
};
// Both keys are required, so a limit giving just one of them is refused on reading.
VQ_JSON_RECORD(ModelLimit, req("context", &ModelLimit::context), req("output", &ModelLimit::output))

struct ModelEntry {
  std::string model_id;
  std::optional<std::string> name;
  std::optional<ModelLimit> limit;
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};
// The quoted texts are the document's keys. A member can be renamed freely, but changing "modelID"
// changes what is written.
VQ_JSON_RECORD(ModelEntry, req("modelID", &ModelEntry::model_id), opt("name", &ModelEntry::name),
               opt("limit", &ModelEntry::limit))

struct ProviderSettings {
  std::string base_url;
  std::string api_key;  // a rendered ApiKeyRef, never the key itself
  // TextMap is sorted, so headers are written in key order whatever order they were added in.
  TextMap headers;
  friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};
// An empty headers map is left out of the document, and an absent key reads back as an empty map.
VQ_JSON_RECORD(ProviderSettings, req("baseURL", &ProviderSettings::base_url), req("apiKey", &ProviderSettings::api_key),
               def("headers", &ProviderSettings::headers).skip_empty())

struct Provider {
  std::string name;
  std::string package;
  ProviderSettings settings;
  std::map<std::string, ModelEntry> models;
  friend bool operator==(const Provider&, const Provider&) = default;
};
VQ_JSON_RECORD(Provider, req("name", &Provider::name), req("package", &Provider::package),
               req("settings", &Provider::settings), def("models", &Provider::models).skip_empty())

// OAuth of a remote server; the only form is "off", written as false.
struct McpOAuth {
  // Has no state, so two values always compare equal; what matters is whether the optional holding
  // one is set.
  friend bool operator==(const McpOAuth&, const McpOAuth&) = default;
};
void vq_json_read(veltranquist_json::tag<McpOAuth>, const veltranquist_json::Value& v, McpOAuth& out);
void vq_json_write(veltranquist_json::Writer& w, const McpOAuth& oauth);

struct RemoteMcpServer {
  std::string url;
  TextMap headers;
  // Three states: unset leaves the key out, while true and false are both written.
  std::optional<bool> codemode;
  // Unset says nothing about OAuth; set writes false. True cannot be expressed.
  std::optional<McpOAuth> oauth;
  friend bool operator==(const RemoteMcpServer&, const RemoteMcpServer&) = default;
};
VQ_JSON_RECORD(RemoteMcpServer, req("url", &RemoteMcpServer::url),
               def("headers", &RemoteMcpServer::headers).skip_empty(), opt("codemode", &RemoteMcpServer::codemode),
               opt("oauth", &RemoteMcpServer::oauth))

struct LocalMcpServer {
  std::vector<std::string> command;
  TextMap environment;
  friend bool operator==(const LocalMcpServer&, const LocalMcpServer&) = default;
};
// "command" is written even when the list is empty, unlike "environment".
VQ_JSON_RECORD(LocalMcpServer, req("command", &LocalMcpServer::command),
               def("environment", &LocalMcpServer::environment).skip_empty())

// Written as an object whose first key "type" ("remote" or "local") names the form.
struct McpServer {
  // A default-constructed server holds the remote form with an empty url, because that alternative
  // is listed first.
  std::variant<RemoteMcpServer, LocalMcpServer> form;

  static McpServer remote(RemoteMcpServer server) { return {std::move(server)}; }
  static McpServer local(LocalMcpServer server) { return {std::move(server)}; }
  friend bool operator==(const McpServer&, const McpServer&) = default;
};
// Reading refuses any "type" other than the two known ones, so a new form needs a branch in both
// functions as well as an alternative above.
void vq_json_read(veltranquist_json::tag<McpServer>, const veltranquist_json::Value& v, McpServer& out);
void vq_json_write(veltranquist_json::Writer& w, const McpServer& server);
inline std::string_view vq_json_expected(veltranquist_json::tag<McpServer>) { return "struct McpServer"; }

struct McpBlock {
  std::map<std::string, McpServer> servers;
  friend bool operator==(const McpBlock&, const McpBlock&) = default;
};
// There is no skip here, so an empty block written by itself still carries "servers".
// OpenCodeConfig avoids that by dropping the whole "mcp" key when no server is listed.
VQ_JSON_RECORD(McpBlock, def("servers", &McpBlock::servers))

enum class PolicyEffect : std::uint8_t { Allow, Deny };
enum class PolicyAction : std::uint8_t { ToolUse, ProviderUse, IntegrationUse };
// These texts are what the document contains; the numeric values of the enumerators are not
// written, so their order is free.
VQ_JSON_ENUM(PolicyEffect, P{PolicyEffect::Allow, "allow"}, P{PolicyEffect::Deny, "deny"})
VQ_JSON_ENUM(PolicyAction, P{PolicyAction::ToolUse, "tool.use"}, P{PolicyAction::ProviderUse, "provider.use"},
             P{PolicyAction::IntegrationUse, "integration.use"})

struct Policy {
  // Policy{} denies tool use with an empty resource. These defaults matter only for values built
  // in code, since reading requires all three keys.
  PolicyEffect effect = PolicyEffect::Deny;
  PolicyAction action = PolicyAction::ToolUse;
  std::string resource;

  static Policy allow(PolicyAction action, std::string resource) {
    // Filled by position, so this must follow the member order. The two enums are distinct types,
    // so swapping them does not compile.
    return {PolicyEffect::Allow, action, std::move(resource)};
  }
  static Policy deny(PolicyAction action, std::string resource) {
    return {PolicyEffect::Deny, action, std::move(resource)};
  }
  friend bool operator==(const Policy&, const Policy&) = default;
};
VQ_JSON_RECORD(Policy, req("effect", &Policy::effect), req("action", &Policy::action),
               req("resource", &Policy::resource))

// Where OpenCode finds a provider's key, so the key never appears in the document.
class ApiKeyRef {
 public:
  // render() treats whatever is not Env as a file, so a further kind needs its own case there.
  enum class Kind : std::uint8_t { Env, File };

  static ApiKeyRef env(std::string variable) { return ApiKeyRef(Kind::Env, std::move(variable)); }
  static ApiKeyRef file(std::string path) { return ApiKeyRef(Kind::File, std::move(path)); }

  Kind kind() const { return kind_; }
  // The variable name or the file path.
  const std::string& target() const { return target_; }
  // "{env:NAME}" or "{file:PATH}".
  std::string render() const;

  friend bool operator==(const ApiKeyRef&, const ApiKeyRef&) = default;

 private:
  // Private, so callers have to choose the kind by going through env() or file().
  ApiKeyRef(Kind kind, std::string target) : kind_(kind), target_(std::move(target)) {}
  Kind kind_;
  std::string target_;
};

struct OpenCodeConfig {
  std::string schema{kSchemaUrl};
  // Left unset, the key is absent from the document and no default model is named.
  std::optional<std::string> model;
  // This and share start out set. Clearing either one drops its key, which is different from
  // writing the off value.
  std::optional<std::string> update{"disable"};
  std::optional<std::string> share{"disabled"};
  std::map<std::string, Provider> providers;
  // A list, not a map: the order given is the order written, and duplicates are kept.
  std::vector<Policy> policies;
  // Has no with_ method; callers add to mcp.servers themselves.
  McpBlock mcp;

  // The schema address, updating and sharing off, nothing else.
  static OpenCodeConfig defaults() { return {}; }

  // "model" becomes "{provider}/{model}".
  OpenCodeConfig& with_model(std::string_view provider_id, std::string_view model_id);
  // The setters return a reference to the same object. A chain begun on the temporary from
  // defaults() must therefore be copied into a value, not bound to a reference.
  OpenCodeConfig& with_provider(std::string provider_id, Provider provider);
  OpenCodeConfig& with_policies(std::vector<Policy> policies);

  friend bool operator==(const OpenCodeConfig&, const OpenCodeConfig&) = default;
};
// With the empty parts skipped, defaults() writes just "$schema", "update" and "share".
VQ_JSON_RECORD(OpenCodeConfig, def("$schema", &OpenCodeConfig::schema), opt("model", &OpenCodeConfig::model),
               opt("update", &OpenCodeConfig::update), opt("share", &OpenCodeConfig::share),
               def("providers", &OpenCodeConfig::providers).skip_empty(),
               def("policies", &OpenCodeConfig::policies).skip_empty(),
               def("mcp", &OpenCodeConfig::mcp).skip_if([](const McpBlock& b) { return b.servers.empty(); }))

// The provider through which OpenCode reaches the gateway.
Provider gateway_provider(std::string_view gateway_base_url, const ApiKeyRef& api_key, TextMap headers,
                          std::map<std::string, ModelEntry> models);

// The document as a JSON value; pretty printing and writing it out are the caller's.
boost::json::value to_json(const OpenCodeConfig& config);

}  // namespace veltranquist_models::bridge::opencode
