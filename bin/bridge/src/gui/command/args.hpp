#pragma once
// The argument records of page requests, read from a request's `args` value.
// Only the JSON types are checked here; what the values mean is checked by
// the command table.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/wire/ipc.hpp>
#include <veltranquist_identifiers/gateway_boot.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::gui::command::args {

using veltranquist_identifiers::CredentialId;
using veltranquist_models::HostKind;
using wire::ipc::BridgeError;

struct GatewaySetArgs {
  std::string url;
};
VQ_JSON_RECORD(GatewaySetArgs, req("url", &GatewaySetArgs::url))

struct SessionLoginArgs {
  std::optional<std::string> gateway;
  bool keep_signed_in = false;  // only its absence defaults; null is refused
};
VQ_JSON_RECORD(SessionLoginArgs, opt("gateway", &SessionLoginArgs::gateway),
               def("keep_signed_in", &SessionLoginArgs::keep_signed_in))

struct CoworkSessionArgs {
  std::string path;
};
VQ_JSON_RECORD(CoworkSessionArgs, req("path", &CoworkSessionArgs::path))

struct HostIdArgs {
  HostKind host_id = HostKind::ClaudeCode;
};
VQ_JSON_RECORD(HostIdArgs, req("hostId", &HostIdArgs::host_id))

struct McpProbeArgs {
  std::optional<std::string> server_id;  // none: every server
};
VQ_JSON_RECORD(McpProbeArgs, opt("serverId", &McpProbeArgs::server_id))

struct CancelArgs {
  std::optional<std::string> scope;  // none: everything
};
VQ_JSON_RECORD(CancelArgs, opt("scope", &CancelArgs::scope))

struct HostInstallArgs {
  HostKind host_id = HostKind::ClaudeCode;
  std::string path;  // the profile file
};
VQ_JSON_RECORD(HostInstallArgs, req("hostId", &HostInstallArgs::host_id), req("path", &HostInstallArgs::path))

struct OpenExternalUrlArgs {
  std::string url;
};
VQ_JSON_RECORD(OpenExternalUrlArgs, req("url", &OpenExternalUrlArgs::url))

struct HostModelFilterArgs {
  HostKind host_id = HostKind::ClaudeCode;
  std::optional<std::vector<std::string>> protocols;  // none differs from an empty list
};
VQ_JSON_RECORD(HostModelFilterArgs, req("hostId", &HostModelFilterArgs::host_id),
               opt("protocols", &HostModelFilterArgs::protocols))

struct HostEnabledArgs {
  HostKind host_id = HostKind::ClaudeCode;
  bool enabled = false;
};
VQ_JSON_RECORD(HostEnabledArgs, req("hostId", &HostEnabledArgs::host_id), req("enabled", &HostEnabledArgs::enabled))

struct RecentArgs {
  std::optional<std::uint64_t> limit;
};
VQ_JSON_RECORD(RecentArgs, opt("limit", &RecentArgs::limit))

struct LoginArgs {
  std::string token;  // the personal access token: a secret, never logged
  std::optional<std::string> gateway;
};
VQ_JSON_RECORD(LoginArgs, req("token", &LoginArgs::token), opt("gateway", &LoginArgs::gateway))

struct PersonalKeyArgs {
  CredentialId credential;
  std::optional<std::string> api_key;  // the provider key: a secret, never logged
  std::optional<std::string> label;
};
VQ_JSON_RECORD(PersonalKeyArgs, req("credential", &PersonalKeyArgs::credential),
               opt("apiKey", &PersonalKeyArgs::api_key), opt("label", &PersonalKeyArgs::label))

// A record read from `args`; the reading error becomes internal/invalid_args.
template <class T>
std::expected<T, BridgeError> read(const boost::json::value& args) {
  auto read = veltranquist_json::from_raw<T>(args);
  if (!read) {
    return std::unexpected(
        BridgeError::from_error(wire::ipc::ErrorScope::Internal, wire::ipc::ErrorCode::InvalidArgs, read.error()));
  }
  return std::move(*read);
}

std::expected<HostIdArgs, BridgeError> host_id_args(const boost::json::value& args);
std::expected<PersonalKeyArgs, BridgeError> personal_key_args(const boost::json::value& args);

}  // namespace veltranquist_bridge::gui::command::args
