#pragma once
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_identifiers/url.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::config::profile {

// Claude profile values kept in the configuration (`[claude]`).
struct ClaudeConfig {
  std::optional<veltranquist_identifiers::ValidatedUrl> inference_gateway_base_url;
  std::optional<std::string> auth_scheme;
  std::optional<std::vector<std::string>> models;
  std::optional<std::string> organization_uuid;
};
VQ_JSON_RECORD(ClaudeConfig, opt("inference_gateway_base_url", &ClaudeConfig::inference_gateway_base_url),
               opt("auth_scheme", &ClaudeConfig::auth_scheme), opt("models", &ClaudeConfig::models),
               opt("organization_uuid", &ClaudeConfig::organization_uuid))

// The configured gateway, else the brand's default. A brand default that is not a
// valid URL is a fault of the build: the process reports it and aborts.
std::string gateway_url_or_default(const std::optional<veltranquist_identifiers::ValidatedUrl>& configured);

}  // namespace veltranquist_bridge::config::profile
