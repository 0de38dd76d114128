#pragma once
// Records and paths of the identity, device and profile endpoints; the calls
// themselves are `GatewayClient` members (gateway.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::gateway::identity {

using veltranquist_models::bridge::host::HostKind;

struct HostEnabledRequest {
  HostKind host_id = HostKind::ClaudeCode;
  bool enabled = false;
};
VQ_JSON_RECORD(HostEnabledRequest, req("host_id", &HostEnabledRequest::host_id),
               req("enabled", &HostEnabledRequest::enabled))

struct HostModelFilterRequest {
  HostKind host_id = HostKind::ClaudeCode;
  std::optional<std::vector<std::string>> model_protocols;  // null when the caller passes none
};
VQ_JSON_RECORD(HostModelFilterRequest, req("host_id", &HostModelFilterRequest::host_id),
               opt("model_protocols", &HostModelFilterRequest::model_protocols).with_null())

}  // namespace veltranquist_bridge::gateway::identity

namespace veltranquist_bridge::gateway::identity_source {

// The identity endpoint the build registered, else "/v1/bridge/whoami".
std::string_view whoami_path();

}  // namespace veltranquist_bridge::gateway::identity_source
