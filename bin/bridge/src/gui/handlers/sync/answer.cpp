/*
 * Translates the sync engine's typed errors in two stages. When a job ends, job_error wraps the
 * engine's error in the desktop's error type; later failure_answer turns that into the error the
 * page receives. It tests the cases in order, from a partial run with failed hosts through
 * credential and version problems to a general message. partial_of is the shared test for a
 * partial run, used here and by the handler that shows the notice. The functions keep no state
 * between calls.
 */
#include <veltranquist_bridge/gui/handlers/sync/answer.hpp>

#include <string>

#include <veltranquist_bridge/gui/error/sync.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/text_join.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::gui::handlers::sync {

namespace {

namespace se = ::veltranquist_bridge::sync::error;
using host_sync::HostFailure;
using host_sync::HostWarning;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

// The JSON shape of a partial failure's detail, with both lists required. It copies the lists, so
// the error it is built from stays intact.
struct PartialDetail {
  std::vector<HostFailure> host_failures;
  std::vector<HostWarning> host_warnings;
};
VQ_JSON_RECORD(PartialDetail, req("host_failures", &PartialDetail::host_failures),
               req("host_warnings", &PartialDetail::host_warnings))

std::string host_text(veltranquist_models::HostKind host) {
  return std::string(veltranquist_models::bridge::host::as_str(host));
}

}  // namespace

const se::Partial* partial_of(const GuiError& error) {
  const auto* sync_error = error.as<GuiError::Sync>();
  return sync_error != nullptr ? sync_error->error.get<se::Partial>() : nullptr;
}

GuiError job_error(::veltranquist_bridge::sync::SyncError error) {
  // Split off here so that callers can ask is_cancelled() without looking into the sync error. The
  // pointer is only tested, and the error is moved on the next line when it is something else.
  if (error.get<se::Cancelled>() != nullptr) return GuiError::Cancelled{};
  return GuiError::Sync{std::move(error)};
}

BridgeError failure_answer(const GuiError& error) {
  if (const auto* partial = partial_of(error); partial != nullptr && !partial->host_failures.empty()) {
    std::vector<std::string> hosts;
    bool elevation = false;
    for (const auto& failure : partial->host_failures) {
      hosts.push_back(host_text(failure.host_id));
      // One host that needs elevation decides the code for the whole run. With two failed hosts of
      // which one needs it, the answer is ElevationRequired, and its message names both.
      elevation = elevation || failure.needs_elevation;
    }
    BridgeError answer =
        elevation
            ? BridgeError(ErrorScope::Marketplace, ErrorCode::ElevationRequired,
                          i18n::t_args("sync-elevation-required", {{"hosts", text::join(hosts, ", ")}}))
            : BridgeError(ErrorScope::Marketplace, ErrorCode::Partial,
                          i18n::t_args("sync-partial", {{"count", hosts.size()}, {"hosts", text::join(hosts, ", ")}}));
    // Attached for either code, so the page can list each host's failure even when the message
    // speaks of elevation only.
    answer.detail = veltranquist_json::to_raw(PartialDetail{partial->host_failures, partial->host_warnings});
    return answer;
  }
  if (const auto* sync_error = error.as<GuiError::Sync>()) {
    const auto& e = sync_error->error;
    if (e.get<se::NoCredential>() != nullptr)
      return {ErrorScope::Marketplace, ErrorCode::Unauthorized, i18n::t("sync-no-credentials")};
    if (const auto* rejected = e.get<se::GatewayUnauthorized>()) {
      const auto& r = rejected->rejection;
      return {ErrorScope::Marketplace, ErrorCode::Unauthorized,
              i18n::t_args("sync-gateway-unauthorized", {{"gateway", r.gateway},
                                                         {"status", static_cast<std::uint64_t>(r.status)},
                                                         {"endpoint", r.endpoint}})};
    }
    if (const auto* old = e.get<se::BridgeTooOld>())
      return {ErrorScope::Marketplace, ErrorCode::Conflict,
              i18n::t_args("sync-bridge-too-old", {{"local", old->local}, {"required", old->required}})};
  }
  // Catches what is left, including errors that are not sync errors, such as the Io error for a
  // job that threw. The source's message is preferred, and the error's own text is used when there
  // is none.
  return {ErrorScope::Marketplace, ErrorCode::Internal,
          i18n::t_args("sync-failure", {{"error", error.source_message().value_or(error.message())}})};
}

}  // namespace veltranquist_bridge::gui::handlers::sync
