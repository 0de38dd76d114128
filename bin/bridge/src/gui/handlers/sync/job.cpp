// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/handlers/sync/job.hpp>

#include <exception>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/sync/answer.hpp>
#include <veltranquist_bridge/sync/stale_retry.hpp>

namespace veltranquist_bridge::gui::handlers::sync {

namespace {
using ::veltranquist_bridge::sync::SyncSummary;
}  // namespace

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

}  // namespace veltranquist_bridge::gui::handlers::sync
