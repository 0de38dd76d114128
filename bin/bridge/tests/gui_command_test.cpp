// The command table of the page bus: what each command answers at once, what
// it posts, and what it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <veltranquist_bridge/gui/command.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "gui_app_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
namespace command = vb::gui::command;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vb::gui_test::AppFixture;
using vb::gui_test::UiEvent;
using vb::wire::ipc::BridgeError;
using vb::wire::ipc::ErrorCode;
using vb::wire::ipc::ErrorScope;
using vb::wire::ipc::ReplyTarget;
using veltranquist_models::HostKind;

namespace {

// The mount and request id sent with every command. They differ from each other, so a reply target
// with the two swapped would not compare equal.
constexpr std::uint64_t kMount = 11;
constexpr std::uint64_t kId = 4;

// The outcome variant spread over three fields, of which at most one is set. A value that holds
// JSON null is still an answer, and differs from an empty optional.
struct Answer {
  bool deferred = false;
  std::optional<json::value> value;
  std::optional<BridgeError> error;
};

// Dispatches one command as the page would and copies its outcome out, since the variant ends with
// this call. Events that the command posts stay with the fixture until the test asks for them with
// posted().
Answer run(AppFixture& f, std::string_view cmd, std::string_view args = "{}") {
  auto outcome = command::dispatch_command(*f.app, kMount, kId, cmd, json::parse(args));
  Answer a;
  if (std::holds_alternative<command::CommandOutcome::Deferred>(outcome.value)) a.deferred = true;
  if (auto* v = std::get_if<json::value>(&outcome.value)) a.value = *v;
  if (auto* e = std::get_if<BridgeError>(&outcome.value)) a.error = *e;
  return a;
}

// The reply target of the one posted event, whatever its kind.
std::optional<ReplyTarget> target_of(const UiEvent& e) {
  // The event kinds share no base with a reply target, so the visitor asks each type at compile
  // time whether it has a reply_to member. The explicit return type is needed because the branches
  // return different types, a target or nullopt, which could not be deduced as one.
  return std::visit(
      [](const auto& c) -> std::optional<ReplyTarget> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (requires { c.reply_to; }) {
          return c.reply_to;
        } else if constexpr (std::is_same_v<C, UiEvent::Host>) {
          // A Host event wraps a second variant, the per-agent event, and the target sits in
          // there. The same compile-time question is asked one level down.
          return std::visit(
              [](const auto& h) -> std::optional<ReplyTarget> {
                if constexpr (requires { h.reply_to; }) return h.reply_to;
                return std::nullopt;
              },
              c.event.value);
        }
        // Reached for a kind that has no reply_to and is not Host. The comparison with a target
        // then fails, instead of the code failing to compile.
        return std::nullopt;
      },
      e.value);
}

// Pins the size of the table and four positions in it: first, 9, 36 and last. Adding, removing or
// moving a command ahead of one of them shifts the name found there, so these numbers change
// together with the table.
TEST(GuiCommandTable, FiftyThreeNamesInTheirOrder) {
  const auto names = command::command_names();
  ASSERT_EQ(names.size(), 53u);
  EXPECT_EQ(names.front(), "state.snapshot");
  EXPECT_EQ(names[9], "gateway.set");
  EXPECT_EQ(names[36], "host.proxy.probe");
  EXPECT_EQ(names.back(), "window.toggleMaximize");
  // A set drops duplicates, so equal sizes prove that no name is listed twice.
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
}

TEST(GuiCommandTable, DeferredCommandsPostTheirEventWithTheTarget) {
  // One row per command, with the smallest arguments it accepts. The three personalKeys commands
  // share one event kind and differ in the op it carries, which this table does not compare.
  struct Case {
    std::string_view cmd;
    std::string_view args;
    std::string_view event;  // the posted event's kind (the per-agent kind for Host)
  } cases[] = {
      {"gateway.set", R"({"url": "https://gw.example"})", "SetGatewayRequested"},
      {"gateway.probe", "{}", "GatewayProbeRequested"},
      {"mcp.auth.probe", "{}", "McpAuthProbeRequested"},
      {"login", R"({"token": "vqp_abc"})", "LoginRequested"},
      {"session.login", "{}", "SessionLoginRequested"},
      {"logout", "{}", "LogoutRequested"},
      {"system.purge", "{}", "PurgeRequested"},
      {"system.disconnect", "{}", "DisconnectRequested"},
      {"profile.fetch", "{}", "ProfileFetchRequested"},
      {"sync", "{}", "SyncRequested"},
      {"validate", "{}", "ValidateRequested"},
      {"update.check", "{}", "UpdateCheckRequested"},
      {"update.install", "{}", "UpdateInstallRequested"},
      {"settings.get", "{}", "SettingsReadRequested"},
      {"cancel", "{}", "CancelInFlight"},
      {"host.probe", R"({"hostId": "codex"})", "ProbeRequested"},
      {"host.profile.generate", R"({"hostId": "codex"})", "ProfileGenerateRequested"},
      {"host.profile.install", R"({"hostId": "codex", "path": "/tmp/p"})", "ProfileInstallRequested"},
      {"host.model-filter.set", R"({"hostId": "codex", "protocols": ["openai"]})", "ModelFilterSetRequested"},
      {"host.enabled.set", R"({"hostId": "codex", "enabled": true})", "EnabledSetRequested"},
      {"personalKeys.list", "{}", "PersonalKeyRequested"},
      {"personalKeys.set", R"({"credential": "c1", "apiKey": "sk-1"})", "PersonalKeyRequested"},
      {"personalKeys.remove", R"({"credential": "c1"})", "PersonalKeyRequested"},
      {"host.proxy.probe", "{}", "ProxyProbeRequested"},
      {"agent.uninstall", R"({"hostId": "codex"})", "AgentUninstall"},
      {"agent.openConfig", R"({"hostId": "codex"})", "AgentOpenConfig"},
      {"agent.enrol", R"({"hostId": "codex"})", "AgentEnrol"},
      {"agent.restart", R"({"hostId": "codex"})", "RestartRequested"},
      {"agent.open", R"({"hostId": "codex"})", "AgentOpen"},
      {"openLogFolder", "{}", "OpenLogDirectory"},
      {"diagnostics.exportBundle", "{}", "ExportDiagnosticBundle"},
      {"proxy.resetSecret", "{}", "ProxySecretResetRequested"},
      {"config.repairDir", "{}", "ConfigDirRepairRequested"},
  };
  // One fixture serves all rows. The size of 1 below holds on each turn only because posted()
  // hands over the events since its last call, so it must be called once per command.
  AppFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd));
    const auto a = run(f, c.cmd, c.args);
    EXPECT_TRUE(a.deferred);
    auto posted = f.posted();
    ASSERT_EQ(posted.size(), 1u);
    const auto* host = posted[0].as<UiEvent::Host>();
    // For a per-agent event the outer kind would not tell host.probe from agent.open, so the inner
    // kind is compared instead.
    EXPECT_EQ(host ? host->event.kind() : posted[0].kind(), c.event);
    // The target must carry both numbers given to the dispatch, as the later reply is matched to
    // the waiting request by them.
    EXPECT_EQ(target_of(posted[0]), (ReplyTarget{kMount, kId}));
  }
}

TEST(GuiCommandTable, CommandsAnsweredAtOnceThatPostWithoutATarget) {
  struct Case {
    std::string_view cmd;
    std::string_view event;
    // The immediate answer: an empty object for five of the commands, JSON null for
    // update.restart.
    json::value value;
  } cases[] = {
      {"setup.complete", "SetupComplete", json::object()},
      {"openConfigFolder", "OpenConfigFolder", json::object()},
      {"application.reveal", "RevealApplication", json::object()},
      {"quit", "Quit", json::object()},
      {"device.action.dismiss", "StateRefreshed", json::object()},
      {"update.restart", "UpdateRestartRequested", nullptr},
  };
  AppFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd));
    const auto a = run(f, c.cmd);
    // This tests that an answer is present, not what it holds, so the JSON null of update.restart
    // passes here and is compared on the next line.
    ASSERT_TRUE(a.value);
    EXPECT_EQ(*a.value, c.value);
    auto posted = f.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].kind(), c.event);
  }
}

TEST(GuiCommandTable, RefusalsAnsweredAtOnce) {
  // Three sorts of refusal meet here: an unknown name, a record that does not read, and a record
  // that reads but fails the command's own check. Names are matched by exact case, so "Sync" is
  // unknown although "sync" exists.
  struct Case {
    std::string_view cmd;
    std::string_view args;
    // Records that do not read are answered with the Internal scope. A command's own check can
    // name its area instead: Gateway for a blank url, Identity for a blank token, Host for a
    // profile not yet generated.
    ErrorScope scope;
    ErrorCode code;
    std::string message;  // empty: any reader message
  } cases[] = {
      {"Sync", "{}", ErrorScope::Internal, ErrorCode::NotFound, "unknown command: Sync"},
      {"gateway.set", R"({"url": "   "})", ErrorScope::Gateway, ErrorCode::InvalidArgs, "gateway url is empty"},
      {"gateway.set", "{}", ErrorScope::Internal, ErrorCode::InvalidArgs, ""},
      {"login", R"({"token": " \t"})", ErrorScope::Identity, ErrorCode::InvalidArgs, "PAT is empty"},
      {"personalKeys.set", R"({"credential": "c1"})", ErrorScope::Internal, ErrorCode::InvalidArgs,
       "apiKey is required"},
      {"cancel", R"({"scope": "update"})", ErrorScope::Internal, ErrorCode::InvalidArgs,
       "unknown cancel scope: update"},
      {"host.probe", R"({"hostId": "Codex"})", ErrorScope::Internal, ErrorCode::InvalidArgs, ""},
      {"agent.enrol", "null", ErrorScope::Internal, ErrorCode::InvalidArgs, ""},
      {"host.enabled.set", R"({"hostId": "hermes"})", ErrorScope::Internal, ErrorCode::InvalidArgs, ""},
      {"openExternalUrl", R"({"url": "http://example.com/"})", ErrorScope::Internal, ErrorCode::InvalidArgs,
       "refusing to open non-https url: http://example.com/"},
      {"agent.revealProfile", R"({"hostId": "codex"})", ErrorScope::Host, ErrorCode::NotFound,
       "no profile has been generated for this agent yet"},
      {"cowork.chooseSession", R"({"path": "/nowhere/session"})", ErrorScope::Internal, ErrorCode::InvalidArgs, ""},
  };
  AppFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + std::string(c.args));
    const auto a = run(f, c.cmd, c.args);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->scope, c.scope);
    EXPECT_EQ(a.error->code, c.code);
    // Rows without a message still have their scope and code compared. Only the wording, which
    // comes from the reader or the system, is left open.
    if (!c.message.empty()) {
      EXPECT_EQ(a.error->message, c.message);
    }
    EXPECT_TRUE(f.posted().empty()) << "a refused command posts nothing";
  }
}

TEST(GuiCommandTable, EventFieldsAreTakenAsSent) {
  AppFixture f;
  // A url of spaces alone is refused, yet a url with spaces around it goes through untrimmed: the
  // blank check does not alter what is posted.
  run(f, "gateway.set", R"({"url": " https://gw.example "})");
  auto posted = f.posted();
  ASSERT_NE(posted[0].as<UiEvent::SetGatewayRequested>(), nullptr);
  EXPECT_EQ(posted[0].as<UiEvent::SetGatewayRequested>()->url, " https://gw.example ") << "both spaces kept";

  run(f, "session.login", R"({"gateway": "https://gw.example", "keep_signed_in": true})");
  posted = f.posted();
  // The pointer leads into an event held by posted, so it must be used before posted is assigned
  // again for the next command.
  const auto* session = posted[0].as<UiEvent::SessionLoginRequested>();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->gateway, "https://gw.example");
  EXPECT_TRUE(session->keep_signed_in);

  run(f, "login", R"({"token": "vqp_secret", "gateway": "https://gw.example"})");
  posted = f.posted();
  const auto* login = posted[0].as<UiEvent::LoginRequested>();
  ASSERT_NE(login, nullptr);
  // The event keeps the token in a wrapper, and its text has to be asked for with expose().
  EXPECT_EQ(login->token.expose(), "vqp_secret");

  // Both spellings select the same scope, so a page may send either one.
  for (const auto* scope : {"gateway", "gateway-probe"}) {
    // The raw string ends just after the opening quote of the value, so the pieces join to
    // {"scope": "gateway"} on the first turn.
    run(f, "cancel", std::string(R"({"scope": ")") + scope + "\"}");
    posted = f.posted();
    EXPECT_EQ(posted[0].as<UiEvent::CancelInFlight>()->scope, vb::gui::state::CancelScope::GatewayProbe) << scope;
  }
  // "all" is a known word that becomes an empty scope. An unknown word such as "update" is refused
  // instead, as the table of refusals shows.
  run(f, "cancel", R"({"scope": "all"})");
  EXPECT_FALSE(f.posted()[0].as<UiEvent::CancelInFlight>()->scope);

  // The shared key record accepts a label, but removal needs the credential alone, so the extra
  // field is no error.
  run(f, "personalKeys.remove", R"({"credential": "c9", "label": "ignored"})");
  posted = f.posted();
  // The reference points into the event inside posted and is last used before posted is replaced
  // below.
  const auto& op =
      std::get<vb::gui::hosts::HostUiEvent::PersonalKeyRequested>(posted[0].as<UiEvent::Host>()->event.value).op;
  ASSERT_TRUE(std::holds_alternative<vb::gui::hosts::handlers::personal_keys::PersonalKeyOp::Remove>(op.value));

  run(f, "host.probe", R"({"hostId": "codex-cli"})");
  posted = f.posted();
  const auto& probe = std::get<vb::gui::hosts::HostUiEvent::ProbeRequested>(posted[0].as<UiEvent::Host>()->event.value);
  EXPECT_EQ(probe.host_id, HostKind::CodexCli);
  // A probe asked for by the page is marked Manual, which sets it apart from probes with another
  // cause.
  EXPECT_EQ(probe.cause, vb::gui::hosts::ProbeCause::Manual);
}

TEST(GuiCommandTable, MalformedMcpProbeArgumentsProbeEveryServer) {
  AppFixture f;
  // The capture has to exist before the command runs, or the warning would be logged with nothing
  // there to record it.
  vb::obs::capture::Capture capture;
  // Here bad arguments do not refuse the command, unlike host.probe. The number 5 fails the
  // reader, a warning with the error is logged, and the event goes out with no server id.
  EXPECT_TRUE(run(f, "mcp.auth.probe", R"({"serverId": 5})").deferred);
  auto posted = f.posted();
  EXPECT_FALSE(posted[0].as<UiEvent::McpAuthProbeRequested>()->server_id);
  const auto warned = capture.with_message("malformed mcp.auth.probe args");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].field("error"));

  // The blank text is a string, so the reader takes it. The later id check refuses it, which again
  // leaves the server id empty.
  run(f, "mcp.auth.probe", R"({"serverId": " "})");
  EXPECT_FALSE(f.posted()[0].as<UiEvent::McpAuthProbeRequested>()->server_id) << "an id the check refuses";
  run(f, "mcp.auth.probe", R"({"serverId": "docs"})");
  EXPECT_EQ(f.posted()[0].as<UiEvent::McpAuthProbeRequested>()->server_id->as_str(), "docs");
}

TEST(GuiCommandTable, RecentActivityIsCapped) {
  AppFixture f;
  for (int i = 0; i < 2100; ++i) f.context->activity().append("line " + std::to_string(i));
  // Gives the number of entries in one answer. It reads the value without testing for it, so it
  // suits only arguments that the command answers at once.
  const auto count = [&](std::string_view args) {
    return run(f, "activity.recent", args).value->at("entries").as_array().size();
  };
  // The log keeps fewer than the cap in memory: a larger limit gives what it holds.
  EXPECT_LE(count(R"({"limit": 5000})"), 2000u);
  // Asking the log directly for the same limit gives the size to expect, so the test does not
  // depend on how many lines the log keeps.
  EXPECT_EQ(count(R"({"limit": 5000})"), f.context->activity().snapshot_recent(5000).size());
  // Zero is a real limit and gives an empty list; it is not taken for a missing one.
  EXPECT_EQ(count(R"({"limit": 0})"), 0u);
  // A string in place of the record, a negative limit and an absent limit all lead to the default
  // of 500, not to a refusal.
  EXPECT_EQ(count(R"("abc")"), 500u);
  EXPECT_EQ(count(R"({"limit": -1})"), 500u);
  EXPECT_EQ(count("{}"), 500u);
  // The array is copied on purpose: run() returns a temporary, so a reference into its value would
  // dangle after this statement.
  const auto entries = run(f, "activity.recent", R"({"limit": 2})").value->at("entries").as_array();
  EXPECT_EQ(entries[0].at("line"), "line 2098") << "the newest entries, oldest first";
  EXPECT_EQ(entries[1].at("line"), "line 2099");
}

TEST(GuiCommandTable, WindowAndDriveCommands) {
  AppFixture f;
  EXPECT_EQ(*run(f, "window.drag").value, json::object()) << "no window yet";
  EXPECT_EQ(*run(f, "window.toggleMaximize").value, json::object());
  // The command answers JSON null at once and leaves a wake request behind, which take_wake() then
  // finds.
  EXPECT_EQ(*run(f, "drive.sync_now").value, nullptr);
  EXPECT_TRUE(f.context->drive().take_wake());

  // The window is opened only now, so the calls above ran without one. The single drag call
  // counted below shows that the earlier drag was not kept for later.
  f.open_window();
  auto& window = *f.loop.fake_windows.windows.back();
  run(f, "window.drag");
  EXPECT_EQ(window.drag_calls, 1);
  // The command flips the state: the first call maximizes the window, the second restores it.
  run(f, "window.toggleMaximize");
  EXPECT_TRUE(window.maximized);
  run(f, "window.toggleMaximize");
  EXPECT_FALSE(window.maximized);

  const auto drive = run(f, "drive.status");
  ASSERT_TRUE(drive.value);
  EXPECT_EQ(drive.value->at("verdict").at("code"), "off");
}

TEST(GuiCommandTable, ExternalUrlsAndDeviceManagementGoToTheDesktop) {
  AppFixture f;
  EXPECT_EQ(*run(f, "openExternalUrl", R"({"url": "https://docs.example/a?b=1"})").value, json::object());
  // This settings address is not https, the only scheme openExternalUrl accepts, yet it reaches
  // the same desktop call. The command supplies the address itself, so the page has no say in it.
  EXPECT_EQ(*run(f, "agent.openDeviceManagement").value, json::object());
  using Call = vb::gui::platform::testing::FakeDesktop::Call;
  // ElementsAre fixes both the order and the number of calls, so an additional open_url would fail
  // the test.
  EXPECT_THAT(f.desktop->calls(),
              ElementsAre(Call{"open_url", "https://docs.example/a?b=1", ""},
                          Call{"open_url", "x-apple.systempreferences:com.apple.Profiles-Settings.extension", ""}));

  // The fake desktop fails by the name of the call, so this one entry breaks both commands. Each
  // wraps the reason in its own prefix, and device management answers with the Host scope.
  f.desktop->failures["open_url"] = "no handler";
  auto a = run(f, "openExternalUrl", R"({"url": "https://docs.example/"})");
  ASSERT_TRUE(a.error);
  EXPECT_EQ(*a.error, BridgeError::internal("open url failed: no handler"));
  a = run(f, "agent.openDeviceManagement");
  ASSERT_TRUE(a.error);
  EXPECT_EQ(*a.error, BridgeError(ErrorScope::Host, ErrorCode::Internal, "open Device Management: no handler"));
}

TEST(GuiCommandTable, RevealingAGeneratedProfile) {
  AppFixture f;
  // The profile is put straight into the state, with no generation run. Without this step the
  // command answers NotFound, as the table of refusals shows.
  f.app->state()->set_last_generated_profile(HostKind::Codex, {"/tmp/codex.mobileconfig", 10, "p", "q"});
  auto a = run(f, "agent.revealProfile", R"({"hostId": "codex"})");
  ASSERT_TRUE(a.value);
  EXPECT_EQ(*a.value, json::parse(R"({"path": "/tmp/codex.mobileconfig"})"));
  EXPECT_EQ(f.desktop->calls().back().what, "reveal_path");

  // The reply names the path that could not be shown and leaves out the desktop's reason, "gone".
  f.desktop->failures["reveal_path"] = "gone";
  a = run(f, "agent.revealProfile", R"({"hostId": "codex"})");
  ASSERT_TRUE(a.error);
  EXPECT_EQ(*a.error, BridgeError(ErrorScope::Host, ErrorCode::Internal, "could not show /tmp/codex.mobileconfig"));
}

TEST(GuiCommandTable, DismissingTheDeviceActionClearsIt) {
  AppFixture f;
  f.app->state()->set_pending_device_action(vb::wire::DeviceAction::Purge);
  run(f, "device.action.dismiss");
  // The state is read right after the dispatch, with no posted event taken in between, so the
  // command itself must clear the action.
  EXPECT_FALSE(f.app->state()->snapshot().pending_device_action);
}

TEST(GuiCommandTable, DiagnosticsInfoKeys) {
  AppFixture f;
  const auto info = run(f, "diagnostics.info").value;
  ASSERT_TRUE(info && info->is_object());
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so the keys are compared in the order in
  // which the command wrote them.
  for (const auto& kv : info->as_object()) keys.emplace_back(kv.key());
  EXPECT_THAT(keys,
              ElementsAre("version", "git_sha", "git_sha_full", "build_date", "build_timestamp", "branch", "rendered"));
  EXPECT_EQ(info->at("version"), vb::brand::get().version.data());
  // The short form of the commit id has 7 characters.
  EXPECT_EQ(info->at("git_sha").as_string().size(), 7u);
}

TEST(GuiCommandTable, CoworkSessionsAnswerAList) {
  AppFixture f;
  const auto a = run(f, "cowork.sessions");
  // Whether the sessions can be listed depends on the machine, so two answers pass: a list,
  // possibly empty, or an error with the Internal code.
  if (a.value) {
    EXPECT_TRUE(a.value->at("sessions").is_array());
  } else {
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->code, ErrorCode::Internal);
  }
}

TEST(GuiOpenLogFolder, CreatesRevealsAndLogs) {
  AppFixture f;
  // No folder stands for a platform without a log directory, which is answered as not found.
  EXPECT_EQ(command::open_log_folder(*f.app, std::nullopt).error(),
            BridgeError::not_found("log directory unavailable on this platform"));

  // Neither "logs" nor "deep" has been made by the test, so the command has to create the whole
  // chain before it reveals the folder.
  const auto folder = f.home.dir.path() / "logs" / "deep";
  const auto opened = command::open_log_folder(*f.app, folder);
  ASSERT_THAT(opened, vb::testing::IsOk());
  EXPECT_EQ(*opened, json::parse(R"({"path": ")" + folder.string() + "\"}"));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(f.activity_lines().back(), "opened log folder " + folder.string());

  // The folder exists by now, so creating it succeeds and only the reveal can fail. The same
  // sentence goes to the caller and to the activity log.
  f.desktop->failures["reveal_path"] = "no file manager";
  const auto refused = command::open_log_folder(*f.app, folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BridgeError::internal("reveal log dir failed: no file manager"));
  EXPECT_EQ(f.activity_lines().back(), "reveal log dir failed: no file manager");

  // A regular file stands where a parent folder is needed, so no directory can be made below it.
  // Only the start of the message is compared, as the rest is the system's own wording.
  vb::fsutil_test::spit(f.home.dir.path() / "file", "x");
  const auto blocked = command::open_log_folder(*f.app, f.home.dir.path() / "file" / "logs");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message, ::testing::StartsWith("create log dir failed: "));
}

}  // namespace
