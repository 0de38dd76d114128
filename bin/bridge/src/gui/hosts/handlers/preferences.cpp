// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/hosts/handlers/preferences.hpp>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gateway/personal_keys.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/config_read.hpp>
#include <veltranquist_bridge/gui/error/gateway.hpp>
#include <veltranquist_bridge/gui/hosts/events.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::gui::hosts::handlers {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::hosts::handlers::personal_keys";
// A credential this close to its end would expire during the call.
constexpr std::uint64_t kBearerMarginSecs = 30;

using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;
using GuiResult = std::expected<void, SharedGuiError>;

}  // namespace

// Makes no request to the gateway: it loads the configuration anew, settles the gateway URL, then
// looks up a credential for that URL. Each stage has its own error, so callers can tell an
// unreadable configuration from a missing sign-in. With the margin of 30, a credential with 20
// seconds left counts as missing.
std::expected<CachedBearer, GuiError> cached_bearer() {
  auto config = config::Config::load();
  if (!config) return std::unexpected(GuiError::ConfigRead{std::move(config.error())});
  auto gateway = config::profile::gateway_url_or_default(config->gateway_url);
  auto cached = auth::cache::read_for(*config, gateway, kBearerMarginSecs);
  if (!cached) return std::unexpected(GuiError::Profile{"credential cache", std::move(cached.error())});
  // The outer result was tested above for a failed read; this inner one is empty when the read
  // worked but found no usable credential.
  if (!*cached) return std::unexpected(GuiError::NotAuthenticated{});
  return CachedBearer{std::move(gateway), std::move((*cached)->token)};
}

namespace enabled {

// Whatever the gateway says, the outcome travels in one EnabledSetFinished event together with the
// reply target, so the requester hears of failures too. The ctx reference must stay valid until
// the task ends.
runtime::Task<void> on_enabled_set_requested(Reply reply_to, BridgeContext& ctx, UiEventProxy events,
                                             veltranquist_models::HostKind host_id, bool enabled) {
  // A default-constructed result means success, so only the failing branches below assign it.
  GuiResult result;
  if (auto bearer = cached_bearer(); !bearer) {
    result = std::unexpected(share(std::move(bearer.error())));
  } else {
    gateway::GatewayClient client(bearer->gateway, ctx.http_client());
    auto written = co_await client.set_host_enabled(host_id, enabled, std::move(bearer->token));
    if (!written) result = std::unexpected(share(GuiError::Gateway{std::move(written.error())}));
  }
  send_host_event(events, HostUiEvent::EnabledSetFinished{host_id, enabled, std::move(result), std::move(reply_to)});
}

}  // namespace enabled

namespace model_filter {

// Follows the same path as the enabled switch, ending in ModelFilterSetFinished for success and
// failure alike. The optional list is handed on unchanged, because an absent list and an empty one
// ask for different things.
runtime::Task<void> on_model_filter_set_requested(Reply reply_to, std::optional<std::vector<std::string>> protocols,
                                                  BridgeContext& ctx, UiEventProxy events,
                                                  veltranquist_models::HostKind host_id) {
  GuiResult result;
  if (auto bearer = cached_bearer(); !bearer) {
    result = std::unexpected(share(std::move(bearer.error())));
  } else {
    gateway::GatewayClient client(bearer->gateway, ctx.http_client());
    auto written = co_await client.set_host_model_filter(host_id, std::move(protocols), std::move(bearer->token));
    if (!written) result = std::unexpected(share(GuiError::Gateway{std::move(written.error())}));
  }
  send_host_event(events, HostUiEvent::ModelFilterSetFinished{host_id, std::move(result), std::move(reply_to)});
}

}  // namespace model_filter

namespace personal_keys {

namespace {

// Puts a short reason string in the error's detail object beside the code. The reason is finer
// than the code: Unreachable comes with either "unreachable" or "unverified".
BridgeError with_reason(ErrorCode code, std::string message, std::string_view reason) {
  BridgeError error(ErrorScope::Gateway, code, std::move(message));
  boost::json::object detail;
  detail["reason"] = reason;
  error.detail = boost::json::value(std::move(detail));
  return error;
}

// Turns a gateway error into the answer for the page. A 422 with a message becomes InvalidArgs
// with "key_rejected" and keeps that message; a 503 without one becomes Internal with
// "gateway_error" and the text "gateway answered 503".
BridgeError gateway_answer(const gateway::GatewayError& error) {
  // Anything but a rejection is answered before the status is read, so the switch below deals only
  // with replies the gateway actually gave.
  if (error.kind() != gateway::GatewayError::Kind::Rejected) {
    return with_reason(ErrorCode::Unreachable, error.message(), "unreachable");
  }
  const auto status = error.status();
  const auto& rejection = error.rejection();
  // Both the rejection and its message are optional, so the status number stands in when either is
  // absent.
  auto message = rejection && rejection->message ? *rejection->message : "gateway answered " + std::to_string(status);
  switch (status) {
    case 400: return with_reason(ErrorCode::Unreachable, std::move(message), "unverified");
    case 401: return with_reason(ErrorCode::Unauthorized, std::move(message), "signed_out");
    case 404: return with_reason(ErrorCode::NotFound, std::move(message), "not_offered");
    case 422: return with_reason(ErrorCode::InvalidArgs, std::move(message), "key_rejected");
    default: return with_reason(ErrorCode::Internal, std::move(message), "gateway_error");
  }
}

using Answer = std::expected<boost::json::value, BridgeError>;

// Performs one operation and returns its JSON: an array of rows for List, a single row or null for
// Set, and an object with the credential id for Remove. The op is taken by reference, so the
// caller must keep it alive until this task finishes. The token is moved into the one call that
// the chosen branch makes.
runtime::Task<Answer> run(const PersonalKeyOp& op, BridgeContext& ctx) {
  auto bearer = cached_bearer();
  if (!bearer) co_return std::unexpected(error_answer(bearer.error()));
  gateway::GatewayClient client(bearer->gateway, ctx.http_client());
  if (std::holds_alternative<PersonalKeyOp::List>(op.value)) {
    auto listed = co_await client.list_personal_keys(std::move(bearer->token));
    if (!listed) co_return std::unexpected(gateway_answer(listed.error()));
    co_return boost::json::value(rows(*listed));
  }
  if (const auto* set = std::get_if<PersonalKeyOp::Set>(&op.value)) {
    veltranquist_models::bridge::profile::SetProviderCredentialRequest body{set->api_key, set->label};
    auto stored = co_await client.set_personal_key(set->credential.as_str(), std::move(body), std::move(bearer->token));
    if (!stored) co_return std::unexpected(gateway_answer(stored.error()));
    // The single stored status goes through the same join as a full list, so the page gets a row
    // of the same shape. No row at all becomes JSON null, as front needs a non-empty array.
    auto built = rows({*stored});
    co_return built.empty() ? boost::json::value(nullptr) : built.front();
  }
  // List and Set have returned by now, so Remove is the alternative left. A further alternative
  // added to the variant would make this get throw unless it is handled above.
  const auto& remove = std::get<PersonalKeyOp::Remove>(op.value);
  auto deleted = co_await client.delete_personal_key(remove.credential.as_str(), std::move(bearer->token));
  if (!deleted) co_return std::unexpected(gateway_answer(deleted.error()));
  boost::json::object o;
  o["credential"] = remove.credential.as_str();
  co_return boost::json::value(std::move(o));
}

}  // namespace

// Covers failures that arise before a request is sent, such as a missing credential, and passes
// gateway errors on to gateway_answer so both routes give the same codes. Other errors, such as an
// unreadable configuration, become Internal.
BridgeError error_answer(const GuiError& error) {
  if (error.is<GuiError::NotAuthenticated>()) {
    return with_reason(ErrorCode::Unauthorized, "Sign in to manage personal keys", "signed_out");
  }
  if (const auto* gw = error.as<GuiError::Gateway>()) return gateway_answer(gw->error);
  return with_reason(ErrorCode::Internal, error.message(), "gateway_error");
}

// Holds op by value in its own frame, which keeps it alive while run works on a reference to it.
// The resync flag does not affect the request; it is carried into the finished event along with
// the result.
runtime::Task<void> on_personal_key_requested(Reply reply_to, PersonalKeyOp op, BridgeContext& ctx, UiEventProxy events,
                                              bool resync) {
  auto result = co_await run(op, ctx);
  send_host_event(events, HostUiEvent::PersonalKeyFinished{std::move(result), resync, std::move(reply_to)});
}

}  // namespace personal_keys

}  // namespace veltranquist_bridge::gui::hosts::handlers
