#pragma once
// The facts every generated host profile is computed from (where the local
// proxy listens, its secret, the cached bridge profile, the managed MCP
// servers, the per-host model-protocol overrides), gathered once, and the
// inputs of one host's profile. Only reads.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/ids.hpp>
#include <veltranquist_bridge/install/mdm/policy_mcp.hpp>
#include <veltranquist_bridge/install/profile_inputs/error.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_models/bridge/host.hpp>
#include <veltranquist_models/bridge/manifest/host_model_protocols.hpp>
#include <veltranquist_models/bridge/profile.hpp>

namespace veltranquist_bridge::install::profile_inputs {

using mdm::policy_mcp::McpServerEntry;
using veltranquist_identifiers::ModelId;
using veltranquist_models::HostKind;
using veltranquist_models::bridge::manifest::HostModelProtocols;
using veltranquist_models::bridge::profile::AdvertisedLimits;
using veltranquist_models::bridge::profile::BridgeProfileResponse;

// What one host's profile is generated from.
struct HostProfileInputs {
  std::string base_url;
  std::string api_key;  // the host-scoped token, never the loopback secret itself
  std::vector<std::string> models;
  std::optional<std::string> default_model;
  std::optional<std::string> organization_uuid;
  std::optional<std::vector<McpServerEntry>> servers;
  std::map<ModelId, AdvertisedLimits> model_limits;
  std::map<ModelId, std::string> model_names;
  std::map<std::string, std::string> inference_headers;  // "x-inference-protocol" when the host speaks a family
};

// The readers of facts that other subsystems own, so a caller (or a test) can
// hand in its own.
struct FactSources {
  // A configuration that cannot be read is its own case; the cache's own
  // failure is `ProfileCache`.
  using CachedProfile = std::expected<std::optional<BridgeProfileResponse>, ProfileFactsError>;
  using ManagedServers = fsutil::IoResult<std::optional<std::vector<McpServerEntry>>>;

  std::function<CachedProfile()> cached_profile;
  std::function<ManagedServers(const proxy::LoopbackEndpoint&, const mcp_registry::McpRegistry&)> managed_servers;
  std::function<bool()> servers_file_exists;

  // This build's readers.
  static FactSources for_bridge();
};

class ProfileFacts {
 public:
  std::string origin;
  ids::LoopbackSecret secret;
  std::optional<BridgeProfileResponse> profile;
  std::optional<std::vector<McpServerEntry>> servers;  // only when the managed MCP servers file exists
  HostModelProtocols overrides;

  // Stops at the first source that fails; nothing is cached.
  [[nodiscard]] static std::expected<ProfileFacts, ProfileFactsError> load(
      const proxy::LoopbackEndpoint& endpoint, const mcp_registry::McpRegistry& registry, HostModelProtocols overrides,
      const FactSources& sources = FactSources::for_bridge());

  // The stored manifest's per-host model protocols, when the stored envelope
  // belongs to the configured gateway (its signature is not checked here).
  [[nodiscard]] static std::expected<HostModelProtocols, ProfileFactsError> persisted_overrides(
      const config::ConfigLoad& config);
  [[nodiscard]] static std::expected<HostModelProtocols, ProfileFactsError> persisted_overrides_in(
      const config::ConfigLoad& config, const std::optional<std::filesystem::path>& metadata_dir);

  HostProfileInputs inputs_for(HostKind host) const;

  // Moves and destruction are compiled once, in profile_inputs.cpp: the facts
  // hold the gateway's profile and the managed servers, and every job that
  // gathers them moved and destroyed them itself. Copies are rare and stay
  // where they are made.
  ProfileFacts();
  ProfileFacts(const ProfileFacts&) = default;
  ProfileFacts(ProfileFacts&&) noexcept;
  ProfileFacts& operator=(const ProfileFacts&) = default;
  ProfileFacts& operator=(ProfileFacts&&) noexcept;
  ~ProfileFacts();
};

}  // namespace veltranquist_bridge::install::profile_inputs
