#pragma once
// The user's personal provider keys: the rows the settings pane shows, joined
// from the gateway's key list and the providers of the bridge profile. The
// calls are `GatewayClient` members (gateway.hpp). Key material only passes
// through; it is never logged or kept.
#include <string>
#include <vector>

#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/bridge/profile.hpp>

namespace veltranquist_bridge::gateway::personal_keys {

using veltranquist_models::bridge::profile::ProviderCredentialStatus;
using veltranquist_models::bridge::profile::ProviderHealth;

struct PersonalKeyRow {
  ProviderCredentialStatus status;  // written flattened into the row
  std::vector<std::string> endpoints;

  friend bool operator==(const PersonalKeyRow&, const PersonalKeyRow&) = default;
};
void vq_json_write(veltranquist_json::Writer& w, const PersonalKeyRow& row);
// Rows are only written for the UI; reading one is refused.
void vq_json_read(veltranquist_json::tag<PersonalKeyRow>, const veltranquist_json::Value& v, PersonalKeyRow& out);
inline constexpr std::string_view vq_json_expected(veltranquist_json::tag<PersonalKeyRow>) {
  return "a personal key row";
}

// One row per credential (the first status wins), with the names of the
// providers that take a personal key under it, in profile order, each once.
std::vector<PersonalKeyRow> personal_key_rows(const std::vector<ProviderCredentialStatus>& statuses,
                                              const std::vector<ProviderHealth>& providers);

// "/v1/me/provider-credentials/{id}", the id percent-encoded as one path segment.
std::string credential_path(std::string_view credential);

}  // namespace veltranquist_bridge::gateway::personal_keys
