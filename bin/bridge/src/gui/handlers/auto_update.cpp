// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/handlers/auto_update.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/handlers/update.hpp>
#include <veltranquist_bridge/gui/handlers/update/job.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/update.hpp>

namespace veltranquist_bridge::gui::handlers::auto_update {

namespace {

namespace engine = ::veltranquist_bridge::update;
using engine::UpdateUiState;

// Checks for a newer release and stages it, reporting each end as an event. `stage_automatically`
// signs in for the update, asks the permit for an offer, announces what it found and then stages
// it. Failures before the offer, and the lack of one, end through `checked`; once staging has
// begun the end is `UpdateInstallFinished`. The permit must live until that last event, so the
// coroutine owns it.
SharedGuiError update_error(std::string text) { return error::share(GuiError::Context{"update", std::move(text)}); }

void checked(const UiEventProxy& events, events::JobResult<UpdateUiState> result) {
  events.send_event(UiEvent::UpdateCheckFinished{std::move(result), std::nullopt, true});
}

}  // namespace

runtime::Task<> stage_automatically(UiEventProxy events,
                                    std::unique_ptr<veltranquist_bridge::update::automatic::Permit> permit,
                                    std::shared_ptr<BridgeContext> context) {
  // Borrowed from the context, which this frame's shared pointer keeps alive through the awaits.
  const auto& http = context->http_client();
  auto auth = co_await update::authenticate_for_update(http);
  if (!auth) co_return checked(events, std::unexpected(error::share(std::move(auth.error()))));
  auto offered = co_await permit->check(auth->gateway, auth->bearer, http);
  if (!offered) co_return checked(events, std::unexpected(update_error(offered.error())));
  // The outer result says whether the check worked, the inner optional whether it found a release;
  // an empty one means the installation is current.
  if (!*offered) co_return checked(events, UpdateUiState::Current{});
  // The offer is announced before staging starts, so the check has its end even if staging then
  // fails.
  checked(events, UpdateUiState::from_status(engine::UpdateStatus{**offered}));
  auto staged =
      co_await permit->stage(auth->gateway, auth->bearer, http, update::report_progress(events, (*offered)->version));
  // A placeholder: both branches below replace it before it is sent.
  events::JobResult<InstalledUpdate> result = std::unexpected(SharedGuiError{});
  if (staged) {
    // A path that cannot be found does not fail a finished staging; it is sent as an empty string.
    auto path = engine::installed_path();
    result = InstalledUpdate{*staged, path ? path->string() : std::string()};
  } else {
    result = std::unexpected(update_error(staged.error()));
  }
  events.send_event(UiEvent::UpdateInstallFinished{std::move(result), std::nullopt});
  // The permit goes with this frame, which releases the gate.
}

}  // namespace veltranquist_bridge::gui::handlers::auto_update
