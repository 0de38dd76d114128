// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/validate.hpp>

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge/validate.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::gui::handlers::validate {

namespace {

using ::veltranquist_bridge::validate::report::CheckLevel;
using ::veltranquist_bridge::validate::report::ValidationReport;

// Holds the context by shared pointer, which keeps the HTTP client and the policy store taken from
// it alive while the validation is awaited.
runtime::Task<> run_validation(UiEvent::Reply reply_to, std::shared_ptr<BridgeContext> context, UiEventProxy events) {
  auto report = co_await ::veltranquist_bridge::validate::run(context->http_client(), context->policy_store());
  events.send_event(UiEvent::ValidateFinished{std::move(report), std::move(reply_to)});
}

}  // namespace

// Builds the page's form of a report: the overall flag, the rendered text, and each check line as
// its own JSON value. An empty report gives an empty array, not a missing key.
boost::json::value report_value(const ValidationReport& report) {
  boost::json::object o;
  o["any_failed"] = report.any_failed;
  o["rendered"] = report.rendered();
  boost::json::array lines;
  for (const auto& line : report.lines) lines.push_back(veltranquist_json::to_raw(line));
  o["lines"] = std::move(lines);
  return o;
}

// Also reached after every sync, without a reply target. There is no in-flight guard here, so two
// requests close together run two validations.
void on_validate_requested(app::GuiApp& app, UiEvent::ValidateRequested event) {
  app.log_info(i18n::t("validate-running"));
  app.context()->tasks().spawn(run_validation(std::move(event.reply_to), app.context(), app.events()));
}

void on_validate_finished(app::GuiApp& app, UiEvent::ValidateFinished event) {
  // Refers into the event and must not be read after the report is moved into the state below.
  const auto& report = event.report;
  const auto count = [&](CheckLevel level) {
    return static_cast<std::uint64_t>(
        std::ranges::count(report.lines, level, &::veltranquist_bridge::validate::report::CheckLine::level));
  };
  const auto warned = count(CheckLevel::Warn);
  // With five lines, of which one failed and one warned, the text gets checks 5, failed 1 and
  // warned 1. The remaining three are not counted separately.
  const auto text = i18n::t_args("validate-result", {{"checks", static_cast<std::uint64_t>(report.lines.size())},
                                                     {"failed", count(CheckLevel::Fail)},
                                                     {"warned", warned}});
  // A failure outranks warnings, so a report with both is logged by the failure rule alone.
  if (report.any_failed) {
    // During first use a failing check is expected until the agents are set up.
    if (app.state()->first_run_active())
      app.log_warn(text);
    else
      app.log_error(text);
  } else if (warned > 0) {
    app.log_warn(text);
  } else {
    app.log_info(text);
  }
  boost::json::object answer;
  // Built before the move into the state, since it reads the same report. It is built even when
  // nobody asked, and sent only to a reply target.
  answer["report"] = report_value(report);
  app.state()->set_validation(std::move(event.report), app.now_unix());
  app.refresh_tray();
  emit::emit_state_if_changed(app);
  if (event.reply_to) emit::send_result(app, event.reply_to, boost::json::value(std::move(answer)));
}

}  // namespace veltranquist_bridge::gui::handlers::validate
