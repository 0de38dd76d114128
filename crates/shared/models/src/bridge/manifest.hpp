#pragma once
// The signed manifest: the envelope the gateway sends and stores, the manifest record
// decoded from its payload, and the manifest's user section.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_identifiers/auth/api_key.hpp>
#include <veltranquist_identifiers/tenant.hpp>
#include <veltranquist_identifiers/user.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/desktop_policy.hpp>
#include <veltranquist_models/bridge/host.hpp>
#include <veltranquist_models/bridge/ids.hpp>
#include <veltranquist_models/bridge/manifest/bridge_version.hpp>
#include <veltranquist_models/bridge/manifest/entries.hpp>
#include <veltranquist_models/bridge/manifest/host_model_protocols.hpp>
#include <veltranquist_models/bridge/manifest/managed_mcp.hpp>
#include <veltranquist_models/bridge/manifest/marketplace.hpp>
#include <veltranquist_models/bridge/manifest_version.hpp>
#include <veltranquist_models/bridge/update_policy.hpp>
#include <veltranquist_models/rfc3339_codec.hpp>
#include <veltranquist_models/semver_codec.hpp>

// Stand-in until the signature type carries its own JSON form: plain text, unchecked.
namespace veltranquist_models::bridge::ids {
inline void vq_json_read(veltranquist_json::tag<ManifestSignature>, const veltranquist_json::Value& v,
                         ManifestSignature& out) {
  if (!v.is_string()) v.invalid_type("a string");
  out = ManifestSignature(std::string(v.str()));
}
inline void vq_json_write(veltranquist_json::Writer& w, const ManifestSignature& s) { w.string(s.as_str()); }
}  // namespace veltranquist_models::bridge::ids

namespace veltranquist_models::bridge::manifest {

// The manifest as the gateway sends it and the bridge stores it. The payload is kept as
// the exact text that was signed, never re-encoded, so the signature verifies again
// after a round trip through the stored file.
struct SignedManifestEnvelope {
  std::string payload;
  ids::ManifestSignature signature;

  friend bool operator==(const SignedManifestEnvelope&, const SignedManifestEnvelope&) = default;
};
VQ_JSON_RECORD(SignedManifestEnvelope, req("payload", &SignedManifestEnvelope::payload),
               req("signature", &SignedManifestEnvelope::signature))

// For whom the manifest was issued. Written into the user record with every key, an
// absent display name as null.
struct UserInfo {
  veltranquist_identifiers::UserId id;
  std::string name;
  std::string email;
  std::optional<std::string> display_name;
  std::vector<std::string> roles;

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};
VQ_JSON_RECORD(UserInfo, req("id", &UserInfo::id), req("name", &UserInfo::name), req("email", &UserInfo::email),
               opt("display_name", &UserInfo::display_name).with_null(), def("roles", &UserInfo::roles))

// The manifest record. Only read: what is stored is the envelope, and every use decodes
// the stored payload again.
struct SignedManifest {
  std::uint32_t min_schema_version = 0;
  std::optional<semver::Version> min_bridge_version;
  manifest_version::ManifestVersion manifest_version;
  rfc3339::UtcInstant issued_at;
  rfc3339::UtcInstant not_before;
  veltranquist_identifiers::UserId user_id;
  std::optional<veltranquist_identifiers::TenantId> tenant_id;
  std::optional<UserInfo> user;
  std::vector<entries::PluginEntry> plugins;
  std::vector<entries::SkillEntry> skills;
  std::vector<entries::RuleEntry> rules;
  std::vector<entries::AgentEntry> agents;
  std::vector<entries::HookEntry> hooks;
  std::vector<managed_mcp::ManagedMcpServer> managed_mcp_servers;
  std::vector<veltranquist_identifiers::ApiKeyId> revocations;
  std::vector<host::HostKind> enabled_hosts;
  HostModelProtocols host_model_protocols;
  std::vector<entries::ArtifactEntry> artifacts;
  bool allow_claude_ai_connectors = false;
  // A manifest without a policy carries the empty one, distinct from a given policy
  // object without a version (which is version 1).
  desktop_policy::DesktopPolicy desktop_policy{.schema_version = 0, .settings = {}};
  update_policy::AutoUpdatePolicy auto_update = update_policy::AutoUpdatePolicy::Staged;
  std::vector<std::string> diagnostics;
  std::vector<ManifestMarketplace> marketplaces;

  friend bool operator==(const SignedManifest&, const SignedManifest&) = default;
};
VQ_JSON_RECORD(SignedManifest, def("min_schema_version", &SignedManifest::min_schema_version),
               opt("min_bridge_version", &SignedManifest::min_bridge_version),
               req("manifest_version", &SignedManifest::manifest_version), req("issued_at", &SignedManifest::issued_at),
               req("not_before", &SignedManifest::not_before), req("user_id", &SignedManifest::user_id),
               opt("tenant_id", &SignedManifest::tenant_id), opt("user", &SignedManifest::user),
               req("plugins", &SignedManifest::plugins), def("skills", &SignedManifest::skills),
               def("rules", &SignedManifest::rules), def("agents", &SignedManifest::agents),
               def("hooks", &SignedManifest::hooks), req("managed_mcp_servers", &SignedManifest::managed_mcp_servers),
               req("revocations", &SignedManifest::revocations), def("enabled_hosts", &SignedManifest::enabled_hosts),
               def("host_model_protocols", &SignedManifest::host_model_protocols),
               def("artifacts", &SignedManifest::artifacts),
               def("allow_claude_ai_connectors", &SignedManifest::allow_claude_ai_connectors),
               def("desktop_policy", &SignedManifest::desktop_policy), def("auto_update", &SignedManifest::auto_update),
               def("diagnostics", &SignedManifest::diagnostics), def("marketplaces", &SignedManifest::marketplaces))

// The newest manifest schema this bridge understands.
inline constexpr std::uint32_t kSupportedSchemaVersion = 2;

// The stored-envelope form: pretty JSON, `payload` then `signature`.
std::string write_envelope(const SignedManifestEnvelope& envelope);
// The user record form: pretty JSON with all five keys.
std::string write_user_info(const UserInfo& user);

}  // namespace veltranquist_models::bridge::manifest
