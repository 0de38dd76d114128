/*
 * Works out which models a host is offered from the provider list. HostClients::for_host picks the
 * client families, and host_model_view keeps the providers that share one of them. Separately,
 * catalog_models groups the providers for display, claude_models filters those groups, and
 * with_context_variants derives the long-context ids from a model list. The functions keep no
 * state between calls, and their results follow input order because the sets only detect repeats.
 */
#include <veltranquist_bridge/gateway/model_view.hpp>

#include <algorithm>
#include <set>

namespace veltranquist_bridge::gateway::model_view {

HostClients HostClients::for_host(const HostModelProtocols& overrides, HostKind host) {
  if (auto it = overrides.find(host); it != overrides.end()) {
    // A map entry replaces the default completely. If none of its tags is known, families stays
    // empty while from_manifest is true, which tells this case apart from a host the map does not
    // name.
    HostClients out{{}, true};
    for (const auto& tag : it->second) {
      if (auto family = ClientFamily::from_tag(tag)) out.families.push_back(*family);
    }
    return out;
  }
  const bool claude = host == HostKind::ClaudeCode || host == HostKind::ClaudeDesktop;
  return HostClients{{claude ? ClientFamily::Claude : ClientFamily::OpenAI}, false};
}

std::vector<std::string> HostClients::tags() const {
  std::vector<std::string> out;
  for (auto f : families) out.emplace_back(f.tag());
  return out;
}

HostModelView host_model_view(const std::vector<ProviderHealth>& providers, const std::vector<ClientFamily>& families) {
  HostModelView view;
  view.has_providers = !providers.empty();
  std::set<std::string> seen_models;
  std::set<std::string> seen_credentials;
  for (const auto& p : providers) {
    // One shared family is enough; with an empty families list no provider serves, so only
    // has_providers can be set.
    const bool serves = std::any_of(p.clients.begin(), p.clients.end(), [&](ClientFamily c) {
      return std::find(families.begin(), families.end(), c) != families.end();
    });
    if (!serves) continue;
    if (p.configured) {
      for (const auto& m : p.models) {
        if (seen_models.insert(m).second) view.models.push_back(m);
      }
      if (!p.models.empty()) view.has_models = true;
    } else {
      view.unconfigured_providers.push_back(p.name);
      // The personal_key test comes first, so a provider that takes no such key does not use up
      // its credential. Two providers sharing a credential give one entry, labelled after the
      // first.
      if (p.personal_key && seen_credentials.insert(p.credential).second)
        view.personal_key_providers.push_back(p.display_name.value_or(p.credential));
    }
  }
  return view;
}

std::vector<CatalogGroup> catalog_models(const std::vector<ProviderHealth>& providers) {
  std::vector<CatalogGroup> out;
  std::set<std::string> shown;
  for (const auto& p : providers) {
    if (p.clients.empty()) continue;
    CatalogGroup g{p.name, p.clients, {}, p.config_issue, p.configured};
    for (const auto& m : p.models)
      if (shown.insert(m).second) g.models.push_back(m);
    // A group is added even when earlier groups already showed all its models; its model list is
    // then empty.
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<std::string> claude_models(const std::vector<CatalogGroup>& groups) {
  std::vector<std::string> out;
  // Groups from catalog_models hold no repeats among themselves, but this function accepts any
  // groups and so checks again.
  std::set<std::string> seen;
  for (const auto& g : groups) {
    if (!g.configured || std::find(g.clients.begin(), g.clients.end(), ClientFamily::Claude) == g.clients.end())
      continue;
    for (const auto& m : g.models)
      if (seen.insert(m).second) out.push_back(m);
  }
  return out;
}

std::vector<std::string> with_context_variants(
    const std::vector<std::string>& models,
    const std::map<veltranquist_identifiers::ModelId, veltranquist_models::bridge::profile::AdvertisedLimits>& limits) {
  constexpr std::string_view kSuffix = "[1m]";
  const auto find = [&](const std::string& id) -> const veltranquist_models::bridge::profile::AdvertisedLimits* {
    auto it = limits.find(veltranquist_identifiers::ModelId(id));
    return it == limits.end() ? nullptr : &it->second;
  };
  std::vector<std::string> out;
  for (const auto& id : models) {
    // Strips the suffix so both spellings meet: "m" and "m[1m]" both have the base "m".
    const std::string base = id.ends_with(kSuffix) ? id.substr(0, id.size() - kSuffix.size()) : id;
    const auto* found = find(base);
    // Limits may be listed only under the suffixed id, so the id as given is the second try; the
    // base's own limits win when both exist.
    if (found == nullptr) found = find(id);
    if (found == nullptr || found->context_window < 1'000'000) continue;
    std::string variant = base + std::string(kSuffix);
    // With "m" and "m[1m]" both in the input, the second finds "m[1m]" already in the result and
    // adds nothing.
    if (std::find(out.begin(), out.end(), variant) == out.end()) out.push_back(std::move(variant));
  }
  return out;
}

}  // namespace veltranquist_bridge::gateway::model_view
