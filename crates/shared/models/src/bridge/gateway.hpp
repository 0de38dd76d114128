#pragma once
// Small bodies exchanged with the gateway: identity, self-enrolment, the device
// token and the newest release.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_identifiers/auth/device.hpp>
#include <veltranquist_identifiers/tenant.hpp>
#include <veltranquist_identifiers/user.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/release.hpp>

namespace veltranquist_models::bridge::gateway {

// Unknown members of an answer, ordered by key.
using ExtraMembers = std::map<std::string, boost::json::value>;

}  // namespace veltranquist_models::bridge::gateway

namespace veltranquist_json::detail {
template <>
inline void extras_insert<veltranquist_models::bridge::gateway::ExtraMembers>(
    veltranquist_models::bridge::gateway::ExtraMembers& m, std::string_view key, const Value& v) {
  m.insert_or_assign(std::string(key), to_boost(v));
}
}  // namespace veltranquist_json::detail

namespace veltranquist_models::bridge::gateway {

// Who the current credential belongs to. Keys the gateway adds later are kept and
// shown, so that the `whoami` output never hides what the gateway said.
struct WhoamiResponse {
  std::optional<veltranquist_identifiers::UserId> user_id;
  std::optional<veltranquist_identifiers::TenantId> tenant_id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> provider;
  std::vector<std::string> roles;
  ExtraMembers extra;

  friend bool operator==(const WhoamiResponse&, const WhoamiResponse&) = default;
};
VQ_JSON_RECORD(WhoamiResponse, opt("user_id", &WhoamiResponse::user_id), opt("tenant_id", &WhoamiResponse::tenant_id),
               opt("email", &WhoamiResponse::email), opt("display_name", &WhoamiResponse::display_name),
               opt("provider", &WhoamiResponse::provider), def("roles", &WhoamiResponse::roles),
               extras(&WhoamiResponse::extra))

struct SelfEnrollRequest {
  std::string fingerprint;
  std::string label;
};
VQ_JSON_RECORD(SelfEnrollRequest, req("fingerprint", &SelfEnrollRequest::fingerprint),
               req("label", &SelfEnrollRequest::label))

struct SelfEnrollResponse {
  veltranquist_identifiers::DeviceId device_id;
  veltranquist_identifiers::UserId consumer_id;
  std::string credential;  // secret
};
VQ_JSON_RECORD(SelfEnrollResponse, req("device_id", &SelfEnrollResponse::device_id),
               req("consumer_id", &SelfEnrollResponse::consumer_id), req("credential", &SelfEnrollResponse::credential))

struct DevicePatResponse {
  std::string pat;  // secret
};
VQ_JSON_RECORD(DevicePatResponse, req("pat", &DevicePatResponse::pat))

}  // namespace veltranquist_models::bridge::gateway
