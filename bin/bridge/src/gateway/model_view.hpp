#pragma once
#include <map>
#include <optional>
// Which models of the bridge profile a host may use: the client families the
// host speaks and the models of the providers that serve those families.
#include <string>
#include <vector>

#include <veltranquist_models/bridge/host.hpp>
#include <veltranquist_models/bridge/manifest/host_model_protocols.hpp>
#include <veltranquist_models/bridge/profile.hpp>
#include <veltranquist_models/providers.hpp>

namespace veltranquist_bridge::gateway::model_view {

using veltranquist_models::HostKind;
using veltranquist_models::bridge::manifest::HostModelProtocols;
using veltranquist_models::bridge::profile::ProviderHealth;
using veltranquist_models::providers::ClientFamily;

struct HostClients {
  std::vector<ClientFamily> families;
  bool from_manifest = false;  // the manifest's per-host map named the host

  // The map's entry for the host (unknown tags dropped, possibly leaving none),
  // else "claude" for Claude Code and Claude Desktop and "openai" for the rest.
  static HostClients for_host(const HostModelProtocols& overrides, HostKind host);
  std::vector<std::string> tags() const;
};

struct HostModelView {
  std::vector<std::string> models;                  // compatible and configured, first offer wins
  std::vector<std::string> unconfigured_providers;  // names of serving providers without configuration
  std::vector<std::string> personal_key_providers;  // display names (else credentials) awaiting a personal key
  bool has_providers = false;
  bool has_models = false;
};

// Providers sharing no family with the host are ignored.
HostModelView host_model_view(const std::vector<ProviderHealth>& providers, const std::vector<ClientFamily>& families);

// One provider's group of the catalog: its models not shown by an earlier group.
struct CatalogGroup {
  std::string name;
  std::vector<ClientFamily> clients;
  std::vector<std::string> models;
  std::optional<std::string> config_issue;
  bool configured = false;

  bool operator==(const CatalogGroup&) const = default;
};

// Providers in profile order, those without clients left out; a model offered
// twice is shown under the first provider only.
std::vector<CatalogGroup> catalog_models(const std::vector<ProviderHealth>& providers);
// The model ids of configured groups that speak "claude", first occurrence only.
std::vector<std::string> claude_models(const std::vector<CatalogGroup>& groups);
// The "[1m]" variants of the models whose base id has a context window of at
// least 1,000,000 tokens; only the variants, for the caller to add.
std::vector<std::string> with_context_variants(
    const std::vector<std::string>& models,
    const std::map<veltranquist_identifiers::ModelId, veltranquist_models::bridge::profile::AdvertisedLimits>& limits);

}  // namespace veltranquist_bridge::gateway::model_view
