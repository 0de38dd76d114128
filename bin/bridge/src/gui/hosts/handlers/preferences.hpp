#pragma once
// The per-agent preferences the gateway keeps for the account: whether an
// agent is enabled, and which model protocols it may use. Only the gateway
// changes; the sync the handler starts afterwards brings the change here.
// The user's personal provider keys live there too.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include <veltranquist_bridge/gui/error_fwd.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/jobs.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/personal_keys.hpp>
#include <veltranquist_models/bridge/host.hpp>

// The gateway's key statuses, the error answer and the JSON rows are named
// only here; the files that build or read them include their headers.
namespace veltranquist_bridge {
class BridgeContext;
}
namespace veltranquist_models::bridge::profile {
struct ProviderCredentialStatus;
}
namespace veltranquist_bridge::wire::ipc {
struct BridgeError;
}

namespace veltranquist_bridge::gui::hosts::handlers {

// The configured (or default) gateway and a cached credential for it that
// lives more than 30 seconds more; NotAuthenticated without one.
struct CachedBearer {
  std::string gateway;
  std::string token;
};
std::expected<CachedBearer, GuiError> cached_bearer();

namespace enabled {
runtime::Task<void> on_enabled_set_requested(Reply reply_to, BridgeContext& ctx, UiEventProxy events,
                                             veltranquist_models::HostKind host_id, bool enabled);
}  // namespace enabled

namespace model_filter {
// No protocols: the host's default models again; an empty list: every model.
runtime::Task<void> on_model_filter_set_requested(Reply reply_to, std::optional<std::vector<std::string>> protocols,
                                                  BridgeContext& ctx, UiEventProxy events,
                                                  veltranquist_models::HostKind host_id);
}  // namespace model_filter

namespace personal_keys {
// Lists, stores or removes one of the user's provider keys at the gateway.
// The key passes through to the gateway only.
runtime::Task<void> on_personal_key_requested(Reply reply_to, PersonalKeyOp op, BridgeContext& ctx, UiEventProxy events,
                                              bool resync);
// The answer for a failed request, its reason in the details.
wire::ipc::BridgeError error_answer(const GuiError& error);
}  // namespace personal_keys

}  // namespace veltranquist_bridge::gui::hosts::handlers
