/*
 * Gathers the facts shared by the generated host profiles and derives one host's inputs from them.
 * persisted_overrides yields the model-protocol overrides in the form that load takes, and load
 * reads the secret, the servers and the cached profile, the last two through the functions in
 * FactSources. inputs_for then works from the loaded facts alone, so one load can serve several
 * hosts. Each failure is wrapped in the ProfileFactsError case that names the step it came from.
 */
#include <veltranquist_bridge/install/profile_inputs.hpp>

#include <veltranquist_bridge/auth/profile_cache.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/gateway/manifest.hpp>
#include <veltranquist_bridge/gateway/model_view.hpp>
#include <veltranquist_bridge/mcp_registry/envelope.hpp>
#include <veltranquist_bridge/proxy/scoped_token.hpp>

namespace veltranquist_bridge::install::profile_inputs {

FactSources FactSources::for_bridge() {
  FactSources s;
  // The profile the sign-in flow and every sync run cached for the configured
  // gateway and the signed-in user; none before the first fetch.
  s.cached_profile = []() -> CachedProfile {
    // The configuration is loaded again on every call, so a gateway changed since the last call is
    // picked up.
    auto config = config::Config::load();
    if (!config) return std::unexpected(ProfileFactsError::Config{std::move(config.error())});
    auto cached = auth::profile_cache::load(*config);
    if (!cached) {
      // Only the text of the cache's error is carried on, with no second value beside it.
      return std::unexpected(
          ProfileFactsError::ProfileCache{host_sync::error::CarriedError{cached.error().message(), std::nullopt}});
    }
    return std::move(*cached);
  };
  s.managed_servers = [](const proxy::LoopbackEndpoint& endpoint, const mcp_registry::McpRegistry& registry) {
    return mdm::policy_mcp::mcp_entries(endpoint, registry);
  };
  s.servers_file_exists = [] { return mcp_registry::fragment_exists(); };
  return s;
}

std::expected<ProfileFacts, ProfileFactsError> ProfileFacts::load(const proxy::LoopbackEndpoint& endpoint,
                                                                  const mcp_registry::McpRegistry& registry,
                                                                  HostModelProtocols overrides,
                                                                  const FactSources& sources) {
  ProfileFacts facts;
  auto secret = endpoint.secret();
  if (!secret) return std::unexpected(ProfileFactsError::LoopbackSecret{secret.error()});
  facts.secret = std::move(*secret);
  // Without the servers file the resolver is not called and `servers` stays nullopt, which remains
  // distinct from a list that is present but empty.
  if (sources.servers_file_exists()) {
    auto servers = sources.managed_servers(endpoint, registry);
    if (!servers) return std::unexpected(ProfileFactsError::ManagedServers{servers.error()});
    facts.servers = std::move(*servers);
  }
  facts.origin = endpoint.origin();
  // A profile that was never cached is not a failure: `profile` stays empty and load succeeds.
  // Only a reader that returns an error stops it.
  auto profile = sources.cached_profile();
  if (!profile) return std::unexpected(std::move(profile.error()));
  facts.profile = std::move(*profile);
  facts.overrides = std::move(overrides);
  return facts;
}

std::expected<HostModelProtocols, ProfileFactsError> ProfileFacts::persisted_overrides_in(
    const config::ConfigLoad& config, const std::optional<std::filesystem::path>& metadata_dir) {
  if (!metadata_dir) return HostModelProtocols{};
  auto record = mcp_registry::read_envelope_in(*metadata_dir);
  if (!record) return std::unexpected(ProfileFactsError::StoredManifest{record.error()});
  if (!*record) return HostModelProtocols{};
  // The configuration is checked after the stored record, so one that cannot be read matters only
  // when there is an envelope to compare it with.
  if (!config) return std::unexpected(ProfileFactsError::Config{config.error()});
  // An envelope stored for another gateway counts as no overrides rather than as an error, and its
  // payload is not decoded.
  if (!mcp_registry::same_origin((*record)->gateway.as_str(), config->gateway())) return HostModelProtocols{};
  auto manifest = gateway::manifest::decode_payload((*record)->envelope);
  if (!manifest) return std::unexpected(ProfileFactsError::ManifestDecode{manifest.error()});
  return std::move(manifest->host_model_protocols);
}

std::expected<HostModelProtocols, ProfileFactsError> ProfileFacts::persisted_overrides(
    const config::ConfigLoad& config) {
  return persisted_overrides_in(config, config::paths::dirs::bridge_metadata_dir());
}

HostProfileInputs ProfileFacts::inputs_for(HostKind host) const {
  namespace mv = gateway::model_view;
  HostProfileInputs in;
  const auto clients = mv::HostClients::for_host(overrides, host);
  if (!clients.families.empty()) {
    std::string joined;
    // The separator is added only once something has been joined, so tags "a" and "b" give "a,b"
    // without a leading comma.
    for (const auto& tag : clients.tags()) joined += (joined.empty() ? "" : ",") + tag;
    in.inference_headers["x-inference-protocol"] = joined;
  }
  // Without a cached profile the model fields and the organization stay at their defaults, but the
  // address, token and servers below are still filled in.
  if (profile) {
    in.models = mv::host_model_view(profile->providers, clients.families).models;
    in.default_model = profile->default_model;
    in.organization_uuid = profile->organization_uuid;
    in.model_limits = profile->model_limits;
    in.model_names = profile->model_names;
  }
  in.base_url = origin;
  in.api_key = proxy::scoped_token::host_token(secret, host);
  in.servers = servers;
  return in;
}

ProfileFacts::ProfileFacts() = default;
ProfileFacts::ProfileFacts(ProfileFacts&&) noexcept = default;
ProfileFacts& ProfileFacts::operator=(ProfileFacts&&) noexcept = default;
ProfileFacts::~ProfileFacts() = default;

}  // namespace veltranquist_bridge::install::profile_inputs
