// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gateway/identity.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gateway/call.hpp>
#include <veltranquist_models/api/cloud/usage.hpp>
#include <veltranquist_models/bridge/gateway.hpp>
#include <veltranquist_models/bridge/profile.hpp>

namespace veltranquist_bridge::gateway {

namespace identity_source {

// Asked for on each call, unlike the other endpoints' paths, which are literals in the methods
// below.
std::string_view whoami_path() { return identity_source_path(); }

}  // namespace identity_source

namespace {

using Kind = GatewayError::Kind;
namespace models = veltranquist_models;

}  // namespace

// The pattern of the reading calls here: open a span, send a GET with the bearer, pass a send
// error on unchanged, else decode the JSON body. Failing to get an answer and failing to decode it
// carry different kinds, WhoamiFetch and WhoamiDecode, so a caller can tell them apart. The bearer
// is taken by value so that the coroutine frame owns it across suspensions; the client is reached
// through `this` and must outlive the task.
runtime::Task<std::expected<models::bridge::gateway::WhoamiResponse, GatewayError>> GatewayClient::fetch_whoami(
    std::string bearer) const {
  CallSpan span("fetch_whoami", {{"endpoint", "whoami"}});
  auto ok = co_await call::send(*this, call::request(*this, http::Method::Get, identity_source::whoami_path(), bearer),
                                span, Kind::WhoamiFetch, "whoami");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await call::read_json<models::bridge::gateway::WhoamiResponse>(std::move(*ok), Kind::WhoamiDecode);
}

// Posts the enrolment and decodes the answer. A failed send is reported as PostRequest, the kind
// all the POST calls here share, so only the "device" label tells which endpoint it was; an
// unreadable answer has its own kind, DeviceEnrollDecode.
runtime::Task<std::expected<models::bridge::gateway::SelfEnrollResponse, GatewayError>> GatewayClient::enroll_device(
    std::string bearer, models::bridge::gateway::SelfEnrollRequest body) const {
  CallSpan span("enroll_device", {{"endpoint", "device"}});
  auto request = call::request(*this, http::Method::Post, "/v1/bridge/device", bearer);
  // The body has to be attached before the request is moved into send.
  call::json_body(request, body);
  auto ok = co_await call::send(*this, std::move(request), span, Kind::PostRequest, "device");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await call::read_json<models::bridge::gateway::SelfEnrollResponse>(std::move(*ok),
                                                                                  Kind::DeviceEnrollDecode);
}

// Success means only that send returned no error: the answer's body is not decoded, so nothing the
// gateway says in it reaches the caller.
runtime::Task<std::expected<void, GatewayError>> GatewayClient::set_host_enabled(identity::HostKind host, bool enabled,
                                                                                 std::string bearer) const {
  CallSpan span("set_host_enabled", {{"endpoint", "enabled-hosts"},
                                     {"host_id", std::string(models::bridge::host::as_str(host))},
                                     {"enabled", enabled ? "true" : "false"}});
  auto request = call::request(*this, http::Method::Post, "/v1/bridge/profile/enabled_hosts", bearer);
  call::json_body(request, identity::HostEnabledRequest{host, enabled});
  auto ok = co_await call::send(*this, std::move(request), span, Kind::PostRequest, "enabled-hosts");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::expected<void, GatewayError>{};
}

// An absent list and an empty one are different requests: nullopt goes out as a JSON null, an
// empty vector as an empty array. As with set_host_enabled, the answer's body is not decoded.
runtime::Task<std::expected<void, GatewayError>> GatewayClient::set_host_model_filter(
    identity::HostKind host, std::optional<std::vector<std::string>> protocols, std::string bearer) const {
  // Text for the span only, built now because the list is moved into the request body further
  // down. Protocols "a" and "b" show as "a,b", an absent list as "null" and an empty one as an
  // empty string.
  std::string shown = "null";
  if (protocols) {
    shown.clear();
    for (const auto& p : *protocols) shown += (shown.empty() ? "" : ",") + p;
  }
  CallSpan span("set_host_model_filter", {{"endpoint", "host-model-filter"},
                                          {"host_id", std::string(models::bridge::host::as_str(host))},
                                          {"protocols", shown}});
  auto request = call::request(*this, http::Method::Post, "/v1/bridge/profile/host-model-filter", bearer);
  call::json_body(request, identity::HostModelFilterRequest{host, std::move(protocols)});
  auto ok = co_await call::send(*this, std::move(request), span, Kind::PostRequest, "host-model-filter");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::expected<void, GatewayError>{};
}

// Same steps as fetch_whoami, with the kinds ProfileUsageFetch and ProfileUsageDecode.
runtime::Task<std::expected<models::api::cloud::usage::BridgeProfileUsage, GatewayError>>
GatewayClient::fetch_profile_usage(std::string bearer) const {
  CallSpan span("fetch_profile_usage", {{"endpoint", "profile_usage"}});
  auto ok = co_await call::send(*this, call::request(*this, http::Method::Get, "/v1/bridge/profile/usage", bearer),
                                span, Kind::ProfileUsageFetch, "profile_usage");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await call::read_json<models::api::cloud::usage::BridgeProfileUsage>(std::move(*ok),
                                                                                    Kind::ProfileUsageDecode);
}

// Reads the profile itself, where fetch_profile_usage reads its usage figures; the two paths share
// a prefix, but the error kinds are separate.
runtime::Task<std::expected<models::bridge::profile::BridgeProfileResponse, GatewayError>>
GatewayClient::fetch_bridge_profile(std::string bearer) const {
  CallSpan span("fetch_bridge_profile", {{"endpoint", "profile"}});
  auto ok = co_await call::send(*this, call::request(*this, http::Method::Get, "/v1/bridge/profile", bearer), span,
                                Kind::ProfileFetch, "profile");
  // The error is moved out of `ok`, which is not used again on this path.
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await call::read_json<models::bridge::profile::BridgeProfileResponse>(std::move(*ok),
                                                                                     Kind::ProfileDecode);
}

}  // namespace veltranquist_bridge::gateway
