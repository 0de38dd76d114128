// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/sync.hpp>
#include <veltranquist_bridge/gui/handlers/sync/answer.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/sync.hpp>
#include <veltranquist_bridge/gui/first_run/handlers.hpp>
#include <veltranquist_bridge/gui/platform/desktop.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sync/stale_retry.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge/text_join.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::gui::handlers::sync {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers::sync";

namespace se = ::veltranquist_bridge::sync::error;
using ::veltranquist_bridge::sync::HostFailure;
using ::veltranquist_bridge::sync::HostWarning;
using ::veltranquist_bridge::sync::SyncSummary;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

struct PartialDetail {
  std::vector<HostFailure> host_failures;
  std::vector<HostWarning> host_warnings;
};
VQ_JSON_RECORD(PartialDetail, req("host_failures", &PartialDetail::host_failures),
               req("host_warnings", &PartialDetail::host_warnings))

std::string host_text(veltranquist_models::HostKind host) {
  return std::string(veltranquist_models::bridge::host::as_str(host));
}

// "{host}: {first line of its error}"
std::string failure_line(const HostFailure& failure) {
  return host_text(failure.host_id) + ": " + ::veltranquist_bridge::sync::summary::first_line(failure.error);
}

bool is_partial(const GuiError& error) {
  const auto* sync_error = error.as<GuiError::Sync>();
  return sync_error != nullptr && sync_error->error.get<se::Partial>() != nullptr;
}

bool is_superseded(const GuiError& error) {
  const auto* sync_error = error.as<GuiError::Sync>();
  return sync_error != nullptr && sync_error->error.get<se::Superseded>() != nullptr;
}

// The page opens the sign-in settings for these.
bool is_credential_failure(const GuiError& error) {
  const auto* sync_error = error.as<GuiError::Sync>();
  return sync_error != nullptr && (sync_error->error.get<se::NoCredential>() != nullptr ||
                                   sync_error->error.get<se::GatewayUnauthorized>() != nullptr);
}

void host_warning_lines(app::GuiApp& app, const std::vector<HostWarning>& warnings) {
  for (const auto& w : warnings) app.log_warn("[" + std::string(w.host_id.as_str()) + "] " + w.message);
}

// The notification, then one line per failed host.
void partial_failure_notice(app::GuiApp& app, const std::vector<HostFailure>& failures) {
  std::vector<std::string> lines;
  for (const auto& failure : failures) lines.push_back(failure_line(failure));
  if (app.desktop()) {
    const std::string name(brand::get().display_name);
    window::notify_user(*app.desktop(), name + " synced with failures",
                        "These agents did not update — " + text::join(lines, "; "));
  }
  for (const auto& line : lines) app.log_warn("did not update — " + line);
}

runtime::Task<> run_sync(UiEvent::Reply reply_to, state::CancelToken token, std::shared_ptr<BridgeContext> context,
                         UiEventProxy events) {
  // Read now: a sign-in or a gateway change since start-up is in the file, not in the context.
  const config::ConfigLoad config = config::Config::load();
  ::veltranquist_bridge::sync::SyncOptions options;
  options.allow_tofu = config::trust::no_pin_in_effect(config);
  options.freshness =
      reply_to ? ::veltranquist_bridge::sync::Freshness::Fresh : ::veltranquist_bridge::sync::Freshness::Memo;
  options.cancel = token;
  events::JobResult<SyncSummary> result;
  std::string failure;
  try {
    auto run = co_await ::veltranquist_bridge::sync::stale_retry::run_once(*context, config, options);
    if (run) {
      result = std::move(*run);
    } else {
      result = std::unexpected(error::share(job_error(std::move(run.error()))));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A run that threw still ends with its event, so the in-flight flag is cleared.
  if (!failure.empty())
    result = std::unexpected(error::share(GuiError::Io{fsutil::IoError::other("sync task: " + failure)}));
  context->progress_sink().clear();
  events.send_event(UiEvent::SyncFinished{std::move(result), std::move(reply_to)});
}

}  // namespace

GuiError job_error(::veltranquist_bridge::sync::SyncError error) {
  if (error.get<se::Cancelled>() != nullptr) return GuiError::Cancelled{};
  return GuiError::Sync{std::move(error)};
}

std::vector<HostFailure> recorded_host_failures() {
  std::vector<HostFailure> out;
  auto record = last_sync::delivered_state();
  if (!record || !*record) return out;
  for (const auto& line : (*record)->host_failures) {
    // "{host}: {emitter}: {first line of the error}"
    const auto host_end = line.find(": ");
    if (host_end == std::string::npos) continue;
    auto host = veltranquist_models::bridge::host::from_str(std::string_view(line).substr(0, host_end));
    if (!host) continue;
    const auto rest = line.substr(host_end + 2);
    const auto emitter_end = rest.find(": ");
    HostFailure failure;
    failure.host_id = *host;
    failure.emitter = rest.substr(0, emitter_end);
    failure.error = emitter_end == std::string::npos ? std::string() : rest.substr(emitter_end + 2);
    out.push_back(std::move(failure));
  }
  return out;
}

BridgeError failure_answer(const GuiError& error, const std::vector<HostFailure>& failed_hosts) {
  if (is_partial(error) && !failed_hosts.empty()) {
    std::vector<std::string> hosts;
    bool elevation = false;
    for (const auto& failure : failed_hosts) {
      hosts.push_back(host_text(failure.host_id));
      elevation = elevation || failure.needs_elevation;
    }
    BridgeError answer =
        elevation
            ? BridgeError(ErrorScope::Marketplace, ErrorCode::ElevationRequired,
                          i18n::t_args("sync-elevation-required", {{"hosts", text::join(hosts, ", ")}}))
            : BridgeError(ErrorScope::Marketplace, ErrorCode::Partial,
                          i18n::t_args("sync-partial", {{"count", hosts.size()}, {"hosts", text::join(hosts, ", ")}}));
    answer.detail = veltranquist_json::to_raw(PartialDetail{failed_hosts, {}});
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
  return {ErrorScope::Marketplace, ErrorCode::Internal,
          i18n::t_args("sync-failure", {{"error", error.source_message().value_or(error.message())}})};
}

void on_sync_requested(app::GuiApp& app, UiEvent::SyncRequested event) {
  if (app.state()->snapshot().sync_in_flight) {
    if (event.reply_to) {
      emit::send_reply(app, event.reply_to->mount, event.reply_to->id,
                       wire::ipc::IpcReplyPayload::failure(
                           BridgeError(ErrorScope::Marketplace, ErrorCode::Conflict, "sync already in flight")));
    } else {
      app.state()->set_sync_pending(true);
    }
    return;
  }
  app.auto_sync_done() = true;
  app.state()->set_sync_in_flight(true);
  app.log_info("Sync started…");
  app.refresh_tray();
  emit::emit_sync_progress(app, "started", std::nullopt);

  auto token = app.state()->install_cancel(state::CancelScope::Sync);
  app.context()->progress_sink().install(
      [events = app.events()](const progress::SyncProgress& step) { events.send_event(UiEvent::SyncStep{step}); });
  app.context()->tasks().spawn(run_sync(std::move(event.reply_to), std::move(token), app.context(), app.events()));
}

void on_sync_finished(app::GuiApp& app, UiEvent::SyncFinished event) {
  app.state()->set_sync_in_flight(false);
  app.state()->clear_cancel(state::CancelScope::Sync);

  std::expected<boost::json::value, BridgeError> answer;
  std::optional<SyncSummary> summary;
  bool cancelled = false;
  bool credential_failure = false;
  if (event.result) {
    summary = std::move(**event.result);
    const auto line = summary->one_line();
    obs::info(kTarget, "sync completed", {{"summary", line}});
    app.log_info(line);
    host_warning_lines(app, summary->host_warnings);
    emit::emit_sync_progress(app, "completed", line);
    boost::json::object o;
    o["summary"] = line;
    answer = boost::json::value(std::move(o));
  } else if (const auto& error = *event.result.error(); error.is_cancelled()) {
    cancelled = true;
    const auto text = i18n::t("sync-cancelled");
    app.log_info(text);
    emit::emit_sync_progress(app, "cancelled", text);
    boost::json::object o;
    o["cancelled"] = true;
    answer = boost::json::value(std::move(o));
  } else if (is_superseded(error)) {
    const auto text = error.message();
    obs::info(kTarget, "sync superseded", {{"error", text}});
    app.log_info(text);
    emit::emit_sync_progress(app, "cancelled", text);
    boost::json::object o;
    o["superseded"] = true;
    answer = boost::json::value(std::move(o));
  } else {
    std::vector<HostFailure> failed_hosts;
    if (is_partial(error)) failed_hosts = recorded_host_failures();
    if (!failed_hosts.empty()) partial_failure_notice(app, failed_hosts);
    auto failure = failure_answer(error, failed_hosts);
    obs::warn(kTarget, "sync failed", {{"error", error.message()}});
    app.log_error(failure.message);
    emit::emit_sync_progress(app, "failed", failure.message);
    credential_failure = is_credential_failure(error);
    answer = std::unexpected(std::move(failure));
  }

  app.state()->reload();
  if (summary) app.state()->set_last_sync_report(*summary);
  app.refresh_tray();

  const bool first_use = app.state()->first_run_active();
  if (first_use) first_run::handlers::on_sync_result(app, cancelled, summary.has_value());

  emit::emit_state_if_changed(app);
  app.events().send_event(UiEvent::ValidateRequested{std::nullopt});
  if (summary) app.events().send_event(UiEvent::McpAuthProbeRequested{std::nullopt, std::nullopt});
  if (event.reply_to && credential_failure && !first_use) app.events().send_event(UiEvent::OpenSettings{});

  emit::send_result(app, event.reply_to, std::move(answer));

  if (app.state()->take_sync_pending()) {
    app.log_info("Sync requested during the previous run; starting it now…");
    app.events().send_event(UiEvent::SyncRequested{std::nullopt});
  }
}

}  // namespace veltranquist_bridge::gui::handlers::sync
