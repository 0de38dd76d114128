// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/diagnostics.hpp>

#include <exception>
#include <system_error>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/command.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/platform/desktop.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/logging/tracing_init.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/tasks.hpp>

namespace veltranquist_bridge::gui::handlers::diagnostics {

namespace {

using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

// Answers the desktop's diagnostics requests: opening the log folder, resetting the proxy secret,
// repairing the configuration directory and writing a diagnostic bundle. The repair runs as a
// spawned job, which posts `ConfigDirRepairFinished` for its finish handler to answer; the others
// answer within their own call. The reset, the repair and the bundle answer a success with an
// object holding the path, as {"path": "..."}, and log a failure before answering it as a
// `BridgeError`.
boost::json::value path_value(const std::string& path) {
  boost::json::object o;
  o["path"] = path;
  return o;
}

runtime::Task<void> run_repair(UiEventProxy events, std::shared_ptr<BridgeContext> context,
                               std::optional<wire::ipc::ReplyTarget> reply_to) {
  // A placeholder: a repaired path, the repair's error or the caught exception replaces it.
  events::JobResult<std::string> result = std::string();
  // An exception from the pool becomes an ordinary I/O error, so the finished event is still
  // posted and the page still gets its answer.
  try {
    auto repaired = co_await runtime::spawn_blocking(context->runtime(), [] { return repair_config_dir(); });
    if (repaired)
      result = std::move(*repaired);
    else
      result = std::unexpected(error::share(GuiError::Io{std::move(repaired.error())}));
  } catch (const std::exception& e) {
    result = std::unexpected(
        error::share(GuiError::Io{fsutil::IoError::other(std::string("config dir repair task join: ") + e.what())}));
  }
  events.send_event(UiEvent::ConfigDirRepairFinished{std::move(result), std::move(reply_to)});
}

}  // namespace

// Changes nothing on disk: each call returns `not_supported`, which the finish handler reports as
// a failed repair.
fsutil::IoResult<std::string> repair_config_dir() {
  return std::unexpected(
      fsutil::IoError(std::make_error_code(std::errc::not_supported),
                      "the configuration directory carries no Windows access control list to repair"));
}

void on_open_log_directory(app::GuiApp& app, UiEvent::OpenLogDirectory event) {
  // The command's result goes to the page as it is, with nothing logged here.
  emit::send_result(app, event.reply_to, command::open_log_folder(app, obs::tracing_init::log_dir()));
}

void on_reset_proxy_secret(app::GuiApp& app, UiEvent::ProxySecretResetRequested event) {
  auto reset = proxy::secret::reset();
  if (!reset) {
    auto failure = BridgeError::from_error_in(ErrorScope::Internal, ErrorCode::Internal,
                                              "reset local proxy secret failed", reset.error());
    app.log_error(failure.message);
    return emit::send_result(app, event.reply_to, std::unexpected(std::move(failure)));
  }
  // Only the path is taken from the result; its first member is neither logged nor sent to the
  // page.
  const auto path = reset->second.string();
  app.log_info("local proxy secret reset at " + path +
               "; restarting the bridge, then repair each agent so it learns the new secret");
  // Answered before the restart is requested, so the reply is not left waiting behind it.
  emit::send_result(app, event.reply_to, path_value(path));
  // The proxy serves the new secret only after a restart.
  app.events().send_event(UiEvent::UpdateRestartRequested{});
}

void on_config_dir_repair_requested(app::GuiApp& app, UiEvent::ConfigDirRepairRequested event) {
  app.log_info(i18n::t("config-dir-repair-started"));
  // The reply target moves into the job and returns in the finished event, so no answer is sent
  // here.
  app.context()->tasks().spawn(run_repair(app.events(), app.context(), std::move(event.reply_to)));
}

void on_config_dir_repair_finished(app::GuiApp& app, UiEvent::ConfigDirRepairFinished event) {
  // Both branches set the answer before it is sent.
  std::expected<boost::json::value, BridgeError> answer;
  if (event.result) {
    app.log_info(i18n::t_args("config-dir-repaired", {{"path", *event.result}}));
    answer = path_value(*event.result);
  } else {
    const auto& error = *event.result.error();
    const auto text = i18n::t_args("config-dir-repair-failed", {{"error", error.message()}});
    app.log_error(text);
    // Null when the error is of another kind, hence the check before `io->error`. A
    // `permission_denied` gives `Unauthorized`; the `not_supported` from `repair_config_dir` gives
    // `Internal`.
    const auto* io = error.as<GuiError::Io>();
    const bool denied = io && io->error.is(std::errc::permission_denied);
    // The folder is the signed-in account's: both failures are the identity's.
    answer = std::unexpected(
        BridgeError(ErrorScope::Identity, denied ? ErrorCode::Unauthorized : ErrorCode::Internal, text));
  }
  // Runs after a failed repair as well, so the state and the tray are refreshed in both cases.
  app.state()->reload();
  app.refresh_tray();
  emit::send_result(app, event.reply_to, std::move(answer));
}

void on_export_diagnostic_bundle(app::GuiApp& app, UiEvent::ExportDiagnosticBundle event) {
  auto written = diagnostics_bundle::write_bundle(*app.context(), app.now_unix());
  if (!written) {
    app.log_error(written.error());
    BridgeError failure(ErrorScope::Internal, ErrorCode::Internal, "export diagnostic bundle failed");
    // The page gets a fixed message, with the actual cause beside it as the detail.
    failure.detail = boost::json::value(written.error());
    return emit::send_result(app, event.reply_to, std::unexpected(std::move(failure)));
  }
  const auto path = written->string();
  app.log_info("diagnostic bundle written to " + path);
  // Starts as a failure, so a missing desktop is logged the same way as a reveal that failed.
  std::expected<void, std::string> revealed = std::unexpected(std::string("no desktop services"));
  if (app.desktop()) revealed = app.desktop()->reveal_path(path);
  if (!revealed) app.log_error("bundle saved at " + path + ", but reveal failed: " + revealed.error());
  // A failed reveal is only logged: the bundle is already written, so the page still gets its path
  // as a success.
  emit::send_result(app, event.reply_to, path_value(path));
}

}  // namespace veltranquist_bridge::gui::handlers::diagnostics
