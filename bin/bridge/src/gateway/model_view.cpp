#include <veltranquist_bridge/gateway/model_view.hpp>

#include <algorithm>
#include <set>

namespace veltranquist_bridge::gateway::model_view {

HostClients HostClients::for_host(const HostModelProtocols& overrides, HostKind host) {
  if (auto it = overrides.find(host); it != overrides.end()) {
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
      if (p.personal_key && seen_credentials.insert(p.credential).second)
        view.personal_key_providers.push_back(p.display_name.value_or(p.credential));
    }
  }
  return view;
}

}  // namespace veltranquist_bridge::gateway::model_view
