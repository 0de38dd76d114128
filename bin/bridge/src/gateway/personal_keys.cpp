// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gateway/personal_keys.hpp>

#include <algorithm>

#include <veltranquist_bridge/gateway/call.hpp>

namespace veltranquist_bridge::gateway {

namespace personal_keys {

void vq_json_write(veltranquist_json::Writer& w, const PersonalKeyRow& row) {
  w.begin_object();
  // Writes the status members straight into the object opened above, so it must stay between
  // begin_object and end_object; "endpoints" then sits beside them.
  veltranquist_models::bridge::profile::write_flattened(w, row.status);
  w.key("endpoints");
  veltranquist_json::write_value(w, row.endpoints);
  w.end_object();
}

void vq_json_read(veltranquist_json::tag<PersonalKeyRow>, const veltranquist_json::Value& v, PersonalKeyRow&) {
  v.fail("personal key rows are written only");
}

// Statuses drive the join. A status that no provider matches still gets a row with empty
// endpoints, while a provider whose credential has no status appears nowhere.
std::vector<PersonalKeyRow> personal_key_rows(const std::vector<ProviderCredentialStatus>& statuses,
                                              const std::vector<ProviderHealth>& providers) {
  std::vector<PersonalKeyRow> rows;
  for (const auto& status : statuses) {
    // Looks through the rows built so far, so for statuses A, B, A the third is dropped and the
    // first A keeps its place and content.
    const bool seen = std::any_of(rows.begin(), rows.end(),
                                  [&](const PersonalKeyRow& r) { return r.status.credential == status.credential; });
    if (seen) continue;
    PersonalKeyRow row{status, {}};
    for (const auto& p : providers) {
      // Both conditions are needed: a provider may use the same credential without taking a
      // personal key, and it must not be listed as an endpoint.
      if (!p.personal_key || p.credential != status.credential) continue;
      if (std::find(row.endpoints.begin(), row.endpoints.end(), p.name) == row.endpoints.end()) {
        row.endpoints.push_back(p.name);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string credential_path(std::string_view credential) {
  // Encoding keeps a credential with a slash inside one segment; "a/b" must not become two path
  // levels.
  return "/v1/me/provider-credentials/" + auth::percent_encode(credential);
}

}  // namespace personal_keys

namespace {

using Kind = GatewayError::Kind;
using veltranquist_models::bridge::profile::ProviderCredentialStatus;
using veltranquist_models::bridge::profile::SetProviderCredentialRequest;
// Shared by the three calls below, both as the span's endpoint field and as the label given to
// call::send, so changing it changes both.
constexpr std::string_view kLabel = "provider-credentials";

}  // namespace

// The strings are taken by value because a coroutine keeps its own copies of such parameters
// across a suspension. The client itself is reached through this and is not copied, so it must
// outlive the task.
runtime::Task<std::expected<std::vector<ProviderCredentialStatus>, GatewayError>> GatewayClient::list_personal_keys(
    std::string bearer) const {
  CallSpan span("list_personal_keys", {{"endpoint", std::string(kLabel)}});
  auto ok = co_await call::send(*this, call::request(*this, http::Method::Get, "/v1/me/provider-credentials", bearer),
                                span, Kind::PostRequest, kLabel);
  // A failed send returns its own error before any body is read. Only a reply that passed reaches
  // the decoder, whose failures carry AuthDecode instead of PostRequest.
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await call::read_json<std::vector<ProviderCredentialStatus>>(std::move(*ok), Kind::AuthDecode);
}

runtime::Task<std::expected<ProviderCredentialStatus, GatewayError>> GatewayClient::set_personal_key(
    std::string credential, SetProviderCredentialRequest body, std::string bearer) const {
  // The span's fields name the credential and the endpoint; neither the request body nor the
  // bearer is among them, and added fields should keep it so.
  CallSpan span("set_personal_key", {{"credential", credential}, {"endpoint", std::string(kLabel)}});
  auto request = call::request(*this, http::Method::Put, personal_keys::credential_path(credential), bearer);
  // Must come before the send, which takes the request by move.
  call::json_body(request, body);
  auto ok = co_await call::send(*this, std::move(request), span, Kind::PostRequest, kLabel);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await call::read_json<ProviderCredentialStatus>(std::move(*ok), Kind::AuthDecode);
}

// Works like the other two calls up to the send, but has no decode step: a successful send alone
// means success, and the reply's content is ignored.
runtime::Task<std::expected<void, GatewayError>> GatewayClient::delete_personal_key(std::string credential,
                                                                                    std::string bearer) const {
  CallSpan span("delete_personal_key", {{"credential", credential}, {"endpoint", std::string(kLabel)}});
  auto ok = co_await call::send(
      *this, call::request(*this, http::Method::Delete, personal_keys::credential_path(credential), bearer), span,
      Kind::PostRequest, kLabel);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::expected<void, GatewayError>{};
}

}  // namespace veltranquist_bridge::gateway
