// The two handler tables: every event they own is consumed, every other one
// comes back unchanged for the dispatcher's own routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/handlers.hpp>
#include <veltranquist_bridge/sync/summary.hpp>

#include "gui_handlers_test_support.hpp"

namespace vb = veltranquist_bridge;
using AppFixture = vb::gui_test::HandlerFixture;
using vb::gui_test::UiEvent;
using veltranquist_models::HostKind;

namespace {

namespace handlers = vb::gui::handlers;

// Events neither table owns: the dispatcher's own routes.
std::vector<UiEvent> dispatcher_events() {
  std::vector<UiEvent> out;
  out.emplace_back(UiEvent::OpenSettings{});
  out.emplace_back(UiEvent::OpenDeviceAction{vb::wire::DeviceAction::Purge});
  out.emplace_back(UiEvent::OpenConfigFolder{});
  out.emplace_back(UiEvent::RevealApplication{});
  out.emplace_back(UiEvent::FocusWindow{});
  out.emplace_back(UiEvent::Quit{});
  out.emplace_back(UiEvent::SyncStarted{});
  out.emplace_back(UiEvent::SyncStep{});
  out.emplace_back(UiEvent::StateRefreshed{});
  out.emplace_back(UiEvent::AgentUninstall{HostKind::ClaudeCode, std::nullopt});
  out.emplace_back(UiEvent::AgentOpenConfig{HostKind::ClaudeCode, std::nullopt});
  out.emplace_back(UiEvent::AgentOpen{HostKind::ClaudeCode, std::nullopt});
  out.emplace_back(UiEvent::AgentEnrol{HostKind::ClaudeCode, std::nullopt});
  out.emplace_back(UiEvent::SetupComplete{});
  out.emplace_back(UiEvent::FirstRunStart{});
  // A HostUiEvent converts to a UiEvent of its own kind. The agent events have handlers elsewhere,
  // so both tables must let it through like the others in this list.
  out.emplace_back(vb::gui::hosts::HostUiEvent::ProbeRequested{HostKind::ClaudeCode});
  out.emplace_back(UiEvent::IpcInbound{"{}"});
  out.emplace_back(UiEvent::IpcEmit{"log", boost::json::value(1)});
  out.emplace_back(UiEvent::ProxyStatsTick{});
  out.emplace_back(UiEvent::CancelInFlight{});
  return out;
}

// Requests whose handling starts no background work of this table's own here:
// the jobs of other modules, and the refusals and reads answered at once.
std::vector<UiEvent> owned_requests() {
  std::vector<UiEvent> out;
  out.emplace_back(UiEvent::OpenLogDirectory{});
  out.emplace_back(UiEvent::ProxySecretResetRequested{});
  out.emplace_back(UiEvent::ConfigDirRepairRequested{});
  // This one reports the end of a repair, yet it belongs with the requests: the tests below expect
  // handle_app_request to consume it and handle_app_event to hand it back. Moving it to
  // owned_results() by its name would fail both.
  out.emplace_back(UiEvent::ConfigDirRepairFinished{std::string("/x"), std::nullopt});
  out.emplace_back(UiEvent::ExportDiagnosticBundle{});
  out.emplace_back(UiEvent::GatewayProbeRequested{});
  out.emplace_back(UiEvent::McpAuthProbeRequested{});
  out.emplace_back(UiEvent::ProfileFetchRequested{});
  out.emplace_back(UiEvent::UpdateCheckRequested{});
  out.emplace_back(UiEvent::UpdateInstallRequested{});
  out.emplace_back(UiEvent::UpdateRestartRequested{});
  out.emplace_back(UiEvent::AutostartToggleRequested{});
  out.emplace_back(UiEvent::SettingsReadRequested{});
  // The blank token and the blank gateway address below are there to be refused, so that neither
  // request gets as far as starting a job.
  out.emplace_back(UiEvent::LoginRequested{vb::ids::BearerToken("  "), std::nullopt, std::nullopt});
  out.emplace_back(UiEvent::SetGatewayRequested{" ", std::nullopt});
  return out;
}

// Events that carry the end of a job, owned by handle_app_event. One shared Cancelled error serves
// as the failure in each result that needs one; the tests look only at which table takes the
// event, not at what the handler makes of the error.
std::vector<UiEvent> owned_results() {
  std::vector<UiEvent> out;
  const auto cancelled = vb::gui::error::share(vb::gui::GuiError::Cancelled{});
  out.emplace_back(UiEvent::CredentialRejected{"revoked"});
  out.emplace_back(UiEvent::SyncFinished{std::unexpected(cancelled), std::nullopt});
  out.emplace_back(UiEvent::ValidateFinished{});
  out.emplace_back(UiEvent::LoginFinished{std::unexpected(cancelled), std::nullopt});
  out.emplace_back(UiEvent::SessionLoginFinished{std::unexpected(cancelled), std::nullopt});
  out.emplace_back(UiEvent::LogoutFinished{});
  out.emplace_back(UiEvent::PurgeFinished{std::vector<std::string>{}, std::nullopt});
  out.emplace_back(UiEvent::DisconnectFinished{std::vector<std::string>{}, std::nullopt});
  out.emplace_back(UiEvent::SetGatewayFinished{std::unexpected(cancelled), std::nullopt});
  out.emplace_back(UiEvent::GatewayProbeFinished{});
  out.emplace_back(UiEvent::McpAuthProbeFinished{});
  out.emplace_back(UiEvent::ProfileFetchFinished{std::unexpected(cancelled), std::nullopt});
  out.emplace_back(UiEvent::UpdateCheckFinished{std::unexpected(cancelled), std::nullopt});
  out.emplace_back(UiEvent::UpdateInstallFinished{std::unexpected(cancelled), std::nullopt});
  out.emplace_back(UiEvent::UpdateProgress{"1.2.3", 50});
  return out;
}

// Sends each event through the request table and then passes what came back to the result table,
// so an event must survive both in turn.
TEST(GuiHandlersRouting, EventsOfTheDispatcherComeBackUnchangedFromBothTables) {
  AppFixture f;
  // Setting up the fixture may already have logged something, so the check at the end compares
  // with this count and not with zero.
  const auto lines_before = f.activity().size();
  for (auto& event : dispatcher_events()) {
    // Copied into a string of its own before the event is moved away, because the name is still
    // needed for the comparison and the failure messages.
    const std::string kind(event.kind());
    auto back = handlers::handle_app_request(*f.app, std::move(event));
    // An empty return means that the table consumed the event. The assertion has to stop the test
    // here, since the next lines dereference the result.
    ASSERT_TRUE(back) << kind;
    EXPECT_EQ(back->kind(), kind);
    back = handlers::handle_app_event(*f.app, std::move(*back));
    ASSERT_TRUE(back) << kind;
    EXPECT_EQ(back->kind(), kind);
  }
  EXPECT_TRUE(f.posted().empty());
  EXPECT_EQ(f.activity().size(), lines_before) << "nothing was handled";
}

// Checks one table from both sides: an empty return for what it owns, and the same kind back for
// what the other table owns. An event added to both tables, or to neither, fails here or in the
// mirrored test below.
TEST(GuiHandlersRouting, TheRequestTableConsumesItsRequestsAndHandsBackResults) {
  AppFixture f;
  for (auto& event : owned_requests()) {
    const std::string kind(event.kind());
    EXPECT_FALSE(handlers::handle_app_request(*f.app, std::move(event))) << kind;
  }
  // The same fixture goes on, so these results arrive after the requests above have really been
  // handled.
  for (auto& event : owned_results()) {
    const std::string kind(event.kind());
    auto back = handlers::handle_app_request(*f.app, std::move(event));
    ASSERT_TRUE(back) << kind;
    EXPECT_EQ(back->kind(), kind);
  }
}

// The mirror image of the test above, with the two lists swapped. The results are handled here
// without any job having been started first, so their handlers must cope with a state in which
// nothing is running.
TEST(GuiHandlersRouting, TheResultTableConsumesItsResultsAndHandsBackRequests) {
  AppFixture f;
  for (auto& event : owned_results()) {
    const std::string kind(event.kind());
    EXPECT_FALSE(handlers::handle_app_event(*f.app, std::move(event))) << kind;
  }
  for (auto& event : owned_requests()) {
    const std::string kind(event.kind());
    auto back = handlers::handle_app_event(*f.app, std::move(event));
    ASSERT_TRUE(back) << kind;
    EXPECT_EQ(back->kind(), kind);
  }
}

// Goes through the whole dispatcher instead of calling a table directly. A second reply would mean
// that the event was handled again further along its way.
TEST(GuiHandlersRouting, ARequestIsHandledOnceThroughTheDispatcher) {
  AppFixture f;
  // Replies are read from the scripts sent to the page, and replies() is empty while there is no
  // web view, so the window must be open first.
  f.open_window();
  f.dispatch(UiEvent::SetGatewayRequested{"  ", vb::wire::ipc::ReplyTarget{1, 7}});
  EXPECT_EQ(f.replies().size(), 1u) << "the refusal is answered exactly once";
}

}  // namespace
