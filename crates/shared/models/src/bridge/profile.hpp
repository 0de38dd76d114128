#pragma once
// The bridge profile: how agents reach the gateway's inference service (base URL,
// authentication scheme, models with limits and names, provider states), and the
// records of the user's personal provider keys. Values are carried as the gateway
// sends them; nothing beyond the JSON shape and identifier rules is checked.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_identifiers/gateway_boot.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/datetime.hpp>
#include <veltranquist_models/providers.hpp>

namespace veltranquist_models::bridge::profile {

using veltranquist_identifiers::ModelId;

struct AdvertisedLimits {
  std::uint32_t context_window = 0;  // tokens
  std::uint32_t max_output_tokens = 0;

  friend bool operator==(const AdvertisedLimits&, const AdvertisedLimits&) = default;
};
VQ_JSON_RECORD(AdvertisedLimits, req("context_window", &AdvertisedLimits::context_window),
               req("max_output_tokens", &AdvertisedLimits::max_output_tokens))

struct ProviderHealth {
  std::string name;
  std::string credential;  // the provider's credential identifier
  std::vector<providers::ClientFamily> clients;
  bool configured = false;
  std::vector<std::string> models;
  std::optional<std::string> config_issue;
  std::optional<std::string> display_name;
  bool personal_key = false;

  friend bool operator==(const ProviderHealth&, const ProviderHealth&) = default;
};
VQ_JSON_RECORD(ProviderHealth, req("name", &ProviderHealth::name), req("credential", &ProviderHealth::credential),
               def("clients", &ProviderHealth::clients), req("configured", &ProviderHealth::configured),
               def("models", &ProviderHealth::models), opt("config_issue", &ProviderHealth::config_issue),
               opt("display_name", &ProviderHealth::display_name),
               def("personal_key", &ProviderHealth::personal_key).skip_if([](const bool& b) { return !b; }))

struct BridgeProfileResponse {
  std::string inference_gateway_base_url;
  std::string auth_scheme;
  std::vector<ModelId> models;
  std::optional<std::string> default_model;
  std::optional<std::string> organization_uuid;  // written as null when absent
  std::vector<ProviderHealth> providers;
  std::map<ModelId, AdvertisedLimits> model_limits;
  std::map<ModelId, std::string> model_names;  // display names

  friend bool operator==(const BridgeProfileResponse&, const BridgeProfileResponse&) = default;
};
VQ_JSON_RECORD(BridgeProfileResponse,
               req("inference_gateway_base_url", &BridgeProfileResponse::inference_gateway_base_url),
               req("auth_scheme", &BridgeProfileResponse::auth_scheme), def("models", &BridgeProfileResponse::models),
               opt("default_model", &BridgeProfileResponse::default_model),
               opt("organization_uuid", &BridgeProfileResponse::organization_uuid).with_null(),
               def("providers", &BridgeProfileResponse::providers),
               def("model_limits", &BridgeProfileResponse::model_limits).skip_empty(),
               def("model_names", &BridgeProfileResponse::model_names).skip_empty())

// One personal provider key of the signed-in user, as the gateway reports it.
struct ProviderCredentialStatus {
  std::string credential;
  std::optional<std::string> display_name;
  bool configured = false;
  std::optional<std::string> label;
  std::optional<UtcDateTime> created_at;
  std::optional<UtcDateTime> verified_at;
  std::optional<UtcDateTime> last_used_at;

  friend bool operator==(const ProviderCredentialStatus&, const ProviderCredentialStatus&) = default;
};
VQ_JSON_RECORD(ProviderCredentialStatus, req("credential", &ProviderCredentialStatus::credential),
               opt("display_name", &ProviderCredentialStatus::display_name),
               req("configured", &ProviderCredentialStatus::configured), opt("label", &ProviderCredentialStatus::label),
               opt("created_at", &ProviderCredentialStatus::created_at),
               opt("verified_at", &ProviderCredentialStatus::verified_at),
               opt("last_used_at", &ProviderCredentialStatus::last_used_at))

// Writes the status's members into the object the writer is inside of, so that a
// row that embeds the status shows them among its own members.
void write_flattened(veltranquist_json::Writer& w, const ProviderCredentialStatus& status);

// The body that stores a personal provider key; written only.
struct SetProviderCredentialRequest {
  std::string api_key;
  std::optional<std::string> label;
};
VQ_JSON_RECORD(SetProviderCredentialRequest, req("api_key", &SetProviderCredentialRequest::api_key),
               opt("label", &SetProviderCredentialRequest::label))

}  // namespace veltranquist_models::bridge::profile
