// Sign-in, sign-out and the gateway setting from the desktop: the checks made
// before a job starts, which running jobs a request stops, how each end is
// answered, and the credential watcher.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/config/write.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/auth.hpp>
#include <veltranquist_bridge/gui/error/config.hpp>
#include <veltranquist_bridge/gui/first_run/record.hpp>
#include <veltranquist_bridge/gui/handlers/auth.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>

#include "gui_handlers_test_support.hpp"
#include "gui_held_pool_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using AppFixture = vb::gui_test::HandlerFixture;
using vb::gui_test::UiEvent;
using vb::wire::ipc::ReplyTarget;

namespace {

using vb::gui::GuiError;
using vb::gui::state::CancelScope;
using SetupError = vb::auth::setup::SetupError;

// Names the page that waits for an answer. Tests that need no reply pass std::nullopt instead.
constexpr ReplyTarget kPage{4, 21};

// Puts an error into the shared form that the finished events carry.
vb::gui::SharedGuiError shared(GuiError e) { return vb::gui::error::share(std::move(e)); }

// The check on "ok" is non-fatal, but a reply without an "error" member makes at() throw, which
// also fails the calling test.
json::value error_of(const json::value& reply) {
  EXPECT_EQ(reply.at("ok"), false) << reply;
  return reply.at("error");
}

// Matches a part of the line, so callers need not repeat the whole text, but the level must be the
// same on that very line.
bool has_level(const AppFixture& f, vb::activity::LogLevel level, std::string_view text) {
  for (const auto& e : f.activity())
    if (e.level == level && e.line.find(text) != std::string::npos) return true;
  return false;
}

TEST(GuiHandlersAuth, ABlankTokenIsRefusedWithoutTouchingTheSignInOrTheRunningSync) {
  AppFixture f;
  f.open_window();
  // Stands in for a running sync: the returned token shows whether the handler cancelled it.
  const auto sync = f.app->state()->install_cancel(CancelScope::Sync);
  f.dispatch(UiEvent::LoginRequested{vb::ids::BearerToken(" \t\n "), std::nullopt, kPage});
  ASSERT_EQ(f.replies().size(), 1u);
  EXPECT_EQ(
      error_of(f.replies()[0]),
      json::parse(R"({"scope": "identity", "code": "invalid_args", "message": "Enter a personal access token."})"));
  // The page gets the refusal twice, as the reply to its request and as a pushed error.
  EXPECT_EQ(f.pushes("error").size(), 1u);
  EXPECT_FALSE(sync.is_cancelled());
  EXPECT_FALSE(f.app->state()->has_cancel(CancelScope::Login));
  EXPECT_TRUE(has_level(f, vb::activity::LogLevel::Error, "Enter a personal access token."));
  // The refusal is made while the event is handled, so no job was started that could post a
  // result.
  EXPECT_TRUE(f.posted().empty());
}

// Unlike a blank token, a malformed one passes the first check: the sync is stopped and a job
// starts, and the refusal comes back as that job's result.
TEST(GuiHandlersAuth, ATokenSignInStopsTheRunningSyncAndARefusedTokenIsAnsweredAsAFailure) {
  AppFixture f;
  f.open_window();
  const auto sync = f.app->state()->install_cancel(CancelScope::Sync);
  f.dispatch(UiEvent::LoginRequested{vb::ids::BearerToken("  not-a-token  "), std::nullopt, kPage});
  EXPECT_TRUE(sync.is_cancelled());
  // The login scope is taken when the request is handled and stays taken until the finished event
  // is dispatched further down.
  EXPECT_TRUE(f.app->state()->has_cancel(CancelScope::Login));
  EXPECT_THAT(f.activity_lines(), Contains("Signing in…"));

  // The test takes the posted event and dispatches it itself, so it can look at the result before
  // the handler acts on it.
  auto finished = f.await_posted<UiEvent::LoginFinished>();
  ASSERT_TRUE(finished);
  ASSERT_FALSE(finished->result);
  EXPECT_TRUE((*finished->result.error()).is<GuiError::Auth>());
  f.dispatch(std::move(*finished));
  EXPECT_FALSE(f.app->state()->has_cancel(CancelScope::Login));
  ASSERT_EQ(f.replies().size(), 1u);
  const auto error = error_of(f.replies()[0]);
  EXPECT_EQ(error.at("scope"), "identity");
  EXPECT_EQ(error.at("code"), "unauthorized");
  EXPECT_THAT(std::string(error.at("message").as_string()), StartsWith("Sign-in failed: "));
  EXPECT_FALSE(std::filesystem::exists(f.home.pat_file())) << "a refused token is not stored";
}

TEST(GuiHandlersAuth, ACancelledSignInIsToldAsSuchAndAnsweredAsSuccess) {
  // A cancellation can arrive as the desktop's own error or wrapped in the sign-in's error. Both
  // must be recognised, or the second would be shown to the user as a failed sign-in.
  for (auto error : {shared(GuiError::Cancelled{}), shared(GuiError::Auth{SetupError::Cancelled{}})}) {
    AppFixture f;
    f.open_window();
    // The finished event is dispatched without a request before it, so the scope that it has to
    // clear is installed by hand.
    f.app->state()->install_cancel(CancelScope::Login);
    f.dispatch(UiEvent::SessionLoginFinished{std::unexpected(error), kPage});
    EXPECT_THAT(f.replies(), ElementsAre(json::parse(R"({"ok": true, "value": {}})")));
    EXPECT_TRUE(f.pushes("error").empty());
    EXPECT_TRUE(has_level(f, vb::activity::LogLevel::Info, "Sign-in cancelled."));
    EXPECT_FALSE(f.app->state()->has_cancel(CancelScope::Login));
    EXPECT_TRUE(f.posted().empty()) << "a cancelled sign-in starts nothing";
  }
}

// The same ownership error arrives under two different error kinds, and both must give the page
// the code that lets it tell this case from an ordinary failure.
TEST(GuiHandlersAuth, AConfigurationFolderOfAnotherAccountAsksForElevation) {
  const vb::config::write::ConfigWriteError foreign =
      vb::config::write::ConfigWriteError::ForeignOwner{"/home/x/.config/vq", "other"};
  // Met while storing the credential, or while writing the configuration itself.
  for (const auto& failure :
       {shared(GuiError::Auth{SetupError::ConfigWrite{foreign}}), shared(GuiError::Config{foreign})}) {
    SCOPED_TRACE(failure->message());
    AppFixture f;
    f.open_window();
    f.dispatch(UiEvent::LoginFinished{std::unexpected(failure), kPage});
    const auto error = error_of(f.replies().at(0));
    EXPECT_EQ(error.at("code"), "elevation_required");
    EXPECT_THAT(std::string(error.at("message").as_string()),
                HasSubstr("/home/x/.config/vq was created by another Windows account (other)"));
  }
}

// The first-run record decides: without one a successful sign-in starts first use, with one it
// starts a sync.
TEST(GuiHandlersAuth, TheFirstSignInStartsFirstUseAndLaterOnesASync) {
  {
    AppFixture f;
    f.open_window();
    f.dispatch(UiEvent::LoginFinished{{}, kPage});
    // The probe of the new credential runs on its own and may already have ended.
    auto kinds = f.posted_kinds();
    // The probe's result may or may not have been posted by now, so it is removed before the exact
    // comparison.
    std::erase(kinds, "GatewayProbeFinished");
    EXPECT_THAT(kinds, ElementsAre("FirstRunStart"));
    // The automatic sync is not marked as done, because no sync was requested on this path.
    EXPECT_FALSE(f.app->auto_sync_done());
    EXPECT_THAT(f.replies(), ElementsAre(json::parse(R"({"ok": true, "value": {}})")));
    EXPECT_THAT(f.activity_lines(), Contains("Signed in — fetching your plugins…"));
  }
  {
    AppFixture f;
    vb::gui::first_run::record::write(vb::gui::first_run::FirstRunState{});
    // Makes sure the record can be read back; otherwise the handler would take the first-use path
    // and the checks below would mislead.
    ASSERT_TRUE(vb::gui::first_run::record::read());
    f.dispatch(UiEvent::LoginFinished{{}, std::nullopt});
    const auto kinds = f.posted_kinds();
    // Contains is used because the probe's result may also be in the queue.
    EXPECT_THAT(kinds, Contains("SyncRequested"));
    EXPECT_THAT(kinds, Not(Contains("FirstRunStart")));
    EXPECT_TRUE(f.app->auto_sync_done());
  }
}

TEST(GuiHandlersAuth, AFreshSignInReadsAsBeingVerifiedNotAsARejectedToken) {
  AppFixture f;
  f.open_window();
  // With the record present, the sign-in below takes the path of a later sign-in rather than first
  // use.
  vb::gui::first_run::record::write(vb::gui::first_run::FirstRunState{});
  // The gateway answered before the sign-in; the token is stored but the gateway has not seen it yet.
  f.app->state()->snap_mut()->gateway_status = vb::gui::state::GatewayStatus::Reachable{5};
  ASSERT_TRUE(vb::auth::setup::login("vqb_pat_demo.0123456789abcdef0123456789abcdef", "http://127.0.0.1:9"));

  f.dispatch(UiEvent::LoginFinished{{}, std::nullopt});
  const auto snap = f.app->state()->snapshot();
  ASSERT_TRUE(snap.token_file_present);
  // The earlier Reachable status must give way to Probing. Left in place, it would pair the new
  // token with an answer that predates it, which would read as a rejection.
  EXPECT_TRUE(snap.gateway_status.is<vb::gui::state::GatewayStatus::Probing>());
  EXPECT_EQ(snap.identity_verdict().second, vb::gui::state::types::IdentityCode::Verifying);

  // The probe of the new credential ends the verification either way.
  auto finished = f.await_posted<UiEvent::GatewayProbeFinished>();
  ASSERT_TRUE(finished);
  f.dispatch(std::move(*finished));
  // What the probe found is left open; it is enough that the status does not stay at Probing.
  EXPECT_FALSE(f.app->state()->snapshot().gateway_status.is<vb::gui::state::GatewayStatus::Probing>());
}

TEST(GuiHandlersAuth, AFailedConfigurationReloadAfterSignInAnswersTheErrorAndStartsNoSync) {
  AppFixture f;
  f.open_window();
  vb::gui::first_run::record::write(vb::gui::first_run::FirstRunState{});
  // The array is left open, so the file cannot be parsed when the handler reloads the
  // configuration.
  f.home.write_config("gateway_url = [unterminated\n");
  f.dispatch(UiEvent::LoginFinished{{}, kPage});
  // An empty queue also means that no probe was started: the failed reload ends the handling
  // before any follow-up job.
  EXPECT_THAT(f.posted_kinds(), IsEmpty());
  ASSERT_EQ(f.replies().size(), 1u);
  const auto error = error_of(f.replies()[0]);
  EXPECT_EQ(error.at("scope"), "internal");
  EXPECT_EQ(error.at("code"), "internal");
  // The flag stays clear, so the failed attempt does not count as the session's automatic sync.
  EXPECT_FALSE(f.app->auto_sync_done());
}

// Both ends are dispatched directly, without a sign-out job, so this covers just the answer and
// the activity line.
TEST(GuiHandlersAuth, SignOutEndsAreAnswered) {
  {
    AppFixture f;
    f.open_window();
    f.dispatch(UiEvent::LogoutFinished{{}, kPage});
    EXPECT_THAT(f.replies(), ElementsAre(json::parse(R"({"ok": true, "value": {}})")));
    EXPECT_THAT(f.activity_lines(), Contains("Signed out"));
  }
  {
    AppFixture f;
    f.open_window();
    // The setup error's own text becomes the tail of the message, after the prefix that says which
    // action failed.
    f.dispatch(UiEvent::LogoutFinished{std::unexpected(shared(GuiError::Auth{SetupError::EmptyGateway{}})), kPage});
    EXPECT_EQ(
        error_of(f.replies().at(0)),
        json::parse(
            R"({"scope": "identity", "code": "internal", "message": "Could not sign out: gateway_url is empty"})"));
  }
}

// Both jobs are cancelled while the request is handled, before the sign-out's result is awaited. A
// sign-in that was still running could otherwise store a credential after the sign-out had removed
// it.
TEST(GuiHandlersAuth, SignOutStopsTheRunningSignInAndSync) {
  AppFixture f;
  const auto login = f.app->state()->install_cancel(CancelScope::Login);
  const auto sync = f.app->state()->install_cancel(CancelScope::Sync);
  f.dispatch(UiEvent::LogoutRequested{std::nullopt});
  EXPECT_TRUE(login.is_cancelled());
  EXPECT_TRUE(sync.is_cancelled());
  EXPECT_THAT(f.activity_lines(), Contains("Signing out…"));
  auto finished = f.await_posted<UiEvent::LogoutFinished>();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->result) << "signing out of a home without a sign-in succeeds";
}

TEST(GuiHandlersAuth, ARejectedCredentialForgetsTheIdentityAndTellsTheUser) {
  AppFixture f;
  f.open_window();
  // Set beforehand so that the check below can see it being cleared.
  f.app->state()->snap_mut()->verified_identity = vb::gui::state::VerifiedIdentity{"ada@example.com"};
  f.dispatch(UiEvent::CredentialRejected{"token revoked"});
  EXPECT_FALSE(f.app->state()->snapshot().verified_identity);
  // No page asked for anything here, so the error goes out as a push instead of a reply.
  ASSERT_EQ(f.pushes("error").size(), 1u);
  const auto pushed = f.pushes("error")[0];
  EXPECT_EQ(pushed.at("scope"), "identity");
  EXPECT_EQ(pushed.at("code"), "unauthorized");
  EXPECT_THAT(std::string(pushed.at("message").as_string()),
              HasSubstr("rejected this bridge's credentials (token revoked). Sign in again to resume."));
  EXPECT_TRUE(has_level(f, vb::activity::LogLevel::Error, "(token revoked)"));
}

TEST(GuiHandlersAuth, TheWatcherAnnouncesEachRefusalOnceAndEndsWithTheChannel) {
  AppFixture f;
  auto [channel, receiver] = vb::runtime::watch_channel<std::optional<std::string>>(std::nullopt);
  // Held in an optional so that reset() can destroy the sender, and so close the channel, in the
  // middle of the test.
  std::optional<vb::runtime::WatchSender<std::optional<std::string>>> sender(std::move(channel));
  // The watcher blocks its thread until the channel closes, so it cannot run on the test's own.
  // The lambda is mutable because it moves the receiver out of its capture.
  std::thread watcher([&, r = std::move(receiver)]() mutable {
    vb::runtime::block_on(f.context->runtime(),
                          vb::gui::handlers::auth::watch_credential_state(std::move(r), f.app->events()));
  });
  sender->send(std::string("revoked"));
  // Waiting here before the next send makes sure the watcher has seen the refusal before another
  // value takes its place.
  auto rejected = f.await_posted<UiEvent::CredentialRejected>();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->reason, "revoked");
  sender->send(std::nullopt);  // signed in again: nothing to announce
  sender.reset();              // the proxy's side goes
  // Returns once the watcher has ended; one that ignored the closed channel would hang the test
  // here.
  watcher.join();
  // Neither the cleared state nor the closing of the channel was announced.
  EXPECT_TRUE(f.posted().empty());
}

// The blank request comes first, so the same sync token shows both that a refusal leaves the sync
// running and that an accepted change stops it.
TEST(GuiHandlersGateway, ABlankUrlIsRefusedAndAStoredOneIsSavedReloadedAndReprobed) {
  AppFixture f;
  f.open_window();
  const auto sync = f.app->state()->install_cancel(CancelScope::Sync);
  f.dispatch(UiEvent::SetGatewayRequested{"   ", kPage});
  EXPECT_EQ(error_of(f.replies().at(0)),
            json::parse(R"({"scope": "gateway", "code": "invalid_args", "message": "Enter a gateway URL."})"));
  EXPECT_FALSE(sync.is_cancelled());

  f.dispatch(UiEvent::SetGatewayRequested{"  https://gw.example.test  ", kPage});
  EXPECT_TRUE(sync.is_cancelled());
  // The address appears without its surrounding spaces, so it was trimmed before being used.
  EXPECT_THAT(f.activity_lines(), Contains("Saving gateway https://gw.example.test…"));
  auto finished = f.await_posted<UiEvent::SetGatewayFinished>();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(finished->result) << (*finished->result.error()).message();
  f.dispatch(std::move(*finished));
  EXPECT_FALSE(f.app->state()->has_cancel(CancelScope::SetGateway));
  EXPECT_EQ(f.replies().back(), json::parse(R"({"ok": true, "value": {}})"));
  EXPECT_THAT(f.activity_lines(), Contains("Gateway saved."));
  // Comparing the start alone allows for an ending added when the address is stored or loaded,
  // such as a slash.
  EXPECT_THAT(f.home.load_config().gateway(), StartsWith("https://gw.example.test"));
  // Saving the file is not enough: the running proxy holds its own configuration, which the reload
  // must replace as well.
  EXPECT_THAT(f.context->proxy().runtime_config()->snapshot()->gateway_url, StartsWith("https://gw.example.test"))
      << "the proxy serves the new gateway";
}

TEST(GuiHandlersGateway, AUrlTheConfigurationWouldNotLoadIsRefusedAndTheFileKept) {
  AppFixture f;
  // The trailing comment would be lost if the file were parsed and written anew, so the comparison
  // at the end also catches a rewrite that kept the value.
  const std::string before = "gateway_url = \"https://gw.example.test\" # mine\n";
  f.home.write_config(before);
  f.open_window();
  // The text is not blank, so it passes the first check and is refused by the job. That is why the
  // code is "internal" and not the "invalid_args" of a blank address.
  f.dispatch(UiEvent::SetGatewayRequested{"not a url", kPage});
  auto finished = f.await_posted<UiEvent::SetGatewayFinished>();
  ASSERT_TRUE(finished);
  f.dispatch(std::move(*finished));
  const auto error = error_of(f.replies().at(0));
  EXPECT_EQ(error.at("scope"), "gateway");
  EXPECT_EQ(error.at("code"), "internal");
  EXPECT_THAT(std::string(error.at("message").as_string()),
              StartsWith("Could not save the gateway: gateway URL not a url is not valid: "));
  EXPECT_EQ(vb::fsutil_test::slurp(f.home.config_file()), before);
  EXPECT_EQ(f.home.load_config().gateway(), "https://gw.example.test") << "the configuration still loads";
}

// A cancelled change is answered as success, since the user asked for it, while an error is
// answered as a failure in the gateway's scope.
TEST(GuiHandlersGateway, ACancelledOrRefusedChangeIsAnswered) {
  {
    AppFixture f;
    f.open_window();
    f.dispatch(UiEvent::SetGatewayFinished{std::unexpected(shared(GuiError::Cancelled{})), kPage});
    EXPECT_THAT(f.replies(), ElementsAre(json::parse(R"({"ok": true, "value": {}})")));
    EXPECT_THAT(f.activity_lines(), Contains("Gateway not saved — cancelled."));
  }
  {
    AppFixture f;
    f.open_window();
    f.dispatch(UiEvent::SetGatewayFinished{std::unexpected(shared(GuiError::Auth{SetupError::EmptyGateway{}})), kPage});
    EXPECT_EQ(error_of(f.replies().at(0)), json::parse(R"({"scope": "gateway", "code": "internal",
                              "message": "Could not save the gateway: gateway_url is empty"})"));
  }
}

TEST(GuiHandlersGateway, AChangeCancelledBeforeItsWriteLeavesTheFileAlone) {
  AppFixture f;
  const std::string before = "gateway_url = \"https://gw.example.test\"\n";
  f.home.write_config(before);
  f.open_window();
  // The pool must be held before the request is dispatched. Otherwise the write could finish
  // before the cancellation and the test would depend on timing.
  vb::gui_test::HeldBlockingPool pool(f.context->runtime());
  f.dispatch(UiEvent::SetGatewayRequested{"https://other.example.test", kPage});
  // True shows that the request had installed a token to cancel, although its job has not run yet.
  EXPECT_TRUE(f.app->state()->cancel_scope(CancelScope::SetGateway));
  // The queued job now runs, finds its token cancelled and must end without writing.
  pool.release();
  auto finished = f.await_posted<UiEvent::SetGatewayFinished>();
  ASSERT_TRUE(finished);
  f.dispatch(std::move(*finished));
  EXPECT_THAT(f.replies(), ElementsAre(json::parse(R"({"ok": true, "value": {}})")));
  EXPECT_THAT(f.activity_lines(), Contains("Gateway not saved — cancelled."));
  EXPECT_EQ(vb::fsutil_test::slurp(f.home.config_file()), before);
}

}  // namespace
