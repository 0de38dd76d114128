// The per-agent events on the desktop: each request's guard, the state it
// changes and its answer; each job result folded into the state, pushed and
// answered; the follow-up probes and syncs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/host_app.hpp>
#include <veltranquist_bridge/gui/hosts/handlers.hpp>
#include <veltranquist_bridge/integration/enrol/failure.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/reapply.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "gui_hosts_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vb::gui::hosts::HostUiEvent;
using vb::gui::hosts::ProbeCause;
using vb::gui_test::AppFixture;
using vb::gui_test::UiEvent;
using vb::integration::HostAppSnapshot;
using vb::integration::PendingStep;
using vb::integration::ProfileState;
using vb::wire::ipc::ReplyTarget;
using veltranquist_models::HostKind;
namespace gt = vb::gui_test;

namespace {

// A desktop with an open window, with helpers that read an answer by the number of its request.
// The tests give each request its own number in ReplyTarget{0, n}, so several answers can be told
// apart in one test.
struct Fixture : AppFixture {
  // The window is needed for replies to be recorded at all. Reading the posted events once throws
  // away what opening it has queued, so later checks see only what the test itself caused.
  Fixture() {
    open_window();
    posted();
  }

  void host(HostUiEvent e) { dispatch(UiEvent(std::move(e))); }
  // Gives a JSON null after a failed expectation instead of reading an empty optional, so a
  // missing reply is reported and does not crash the test.
  json::value reply(std::uint64_t id) {
    auto r = gt::reply_to(*this, id);
    EXPECT_TRUE(r) << "no reply to " << id;
    return r ? *r : json::value();
  }
  // The payload of a successful answer. A refusal fails the expectation, and an answer without a
  // value gives null.
  json::value value(std::uint64_t id) {
    auto r = reply(id);
    EXPECT_TRUE(r.is_object() && r.at("ok").as_bool()) << r;
    return r.is_object() && r.as_object().contains("value") ? r.at("value") : json::value();
  }
  // The counterpart of value(): fails the expectation if the request succeeded, and gives null if
  // the answer has no error object.
  json::value error(std::uint64_t id) {
    auto r = reply(id);
    EXPECT_TRUE(r.is_object() && !r.at("ok").as_bool()) << r;
    return r.is_object() && r.as_object().contains("error") ? r.at("error") : json::value();
  }
  // The pointer leads into the snap member, which the next call overwrites, so use it up before
  // asking again. It is null for an agent that the state has no entry for. The copy does not
  // follow later changes; call again after each dispatch.
  const vb::gui::hosts::HostState* state_of(HostKind kind) {
    snap = app->state()->snapshot();
    return snap.hosts.get(kind);
  }
  // Takes the posted events away as it reads them, so a second call lists only what came after the
  // first.
  std::vector<std::string> host_event_kinds() {
    std::vector<std::string> out;
    for (const auto& e : gt::posted_host_events(*this)) out.emplace_back(e.kind());
    return out;
  }
  vb::gui::AppStateSnapshot snap;
};

// The result of a Codex probe with the given profile and process state. Only these two vary in the
// tests; an empty value for running means that it is not known.
std::unique_ptr<HostAppSnapshot> probed(ProfileState profile, std::optional<bool> running = true) {
  auto s = std::make_unique<HostAppSnapshot>();
  s->host_id = HostKind::Codex;
  s->profile_state = std::move(profile);
  s->app_installed = vb::verdict::AppInstallState::Installed;
  s->host_running = running;
  s->probed_at_unix = 1'800'000'000;
  return s;
}

// Looks the name up instead of spelling it out. The agent must be in the registry, since the
// result of the lookup is dereferenced unchecked.
std::string name_of(HostKind kind) {
  return std::string(vb::integration::registry::find_host_by_id(kind)->display_name());
}

// A request that cannot apply to an agent is not an error: it is answered with success, "changed":
// false and a reason, and the activity log says the same in words.
TEST(GuiHostHandlers, AgentsWithoutAnApplicationGetANothingToDoAnswer) {
  Fixture f;
  f.host(HostUiEvent::RestartRequested{HostKind::ClaudeCode, ReplyTarget{0, 1}});
  EXPECT_EQ(f.value(1), json::parse(R"({"host_id":"claude-code","changed":false,"reason":"sync-only",
      "detail":"Governed through the gateway; skills and plugins sync from here."})"));
  EXPECT_THAT(f.activity_lines(), Contains("[claude-code] restart: nothing to do — Claude Code is governed through the "
                                           "gateway and installs nothing on this computer"));

  // A kind the build does not offer: every per-agent action says so.
  for (auto kind : {HostKind::ClaudeDesktop, HostKind::Codex, HostKind::CodexCli, HostKind::OpenCode,
                    HostKind::OpenCodeCli, HostKind::Hermes}) {
    // Which agents are held back depends on the build, so this loop may check several or none.
    // Only those that are suppressed and missing from the registry go on.
    if (!vb::integration::registry::is_suppressed(kind) || vb::integration::registry::find_host_by_id(kind)) continue;
    const std::string id(veltranquist_models::bridge::host::as_str(kind));
    f.host(HostUiEvent::ProbeRequested{kind, ProbeCause::Manual, ReplyTarget{0, 2}});
    f.host(HostUiEvent::ProfileGenerateRequested{kind, ReplyTarget{0, 3}});
    // Both requests, the probe and the profile generation, must get the same answer.
    for (std::uint64_t id_of_request : {2, 3}) {
      EXPECT_EQ(f.value(id_of_request),
                (json::object{{"host_id", json::value(id)}, {"changed", false}, {"reason", "not-offered"}}));
    }
    EXPECT_THAT(f.activity_lines(),
                Contains("[" + id + "] re-verify: nothing to do — this agent is not offered on this installation"));
    EXPECT_EQ(f.state_of(kind), nullptr) << "no probe was started";
    // The numbers 2 and 3 are used again for the next agent, whose answers must not be mistaken
    // for these.
    f.scripts().clear();
  }
  EXPECT_TRUE(f.posted().empty());
}

// A periodic probe gives way to one that is running, while a manual one overtakes it. The counter
// shows the difference: it stays at 1 after the two ticks and goes to 2 with the manual request.
TEST(GuiHostHandlers, APeriodicProbeWhileOneRunsIsDroppedButAPageProbeIsNot) {
  Fixture f;
  // Marks a probe as running without starting a job, so nothing will ever report for number 1. The
  // call returns the number of the probe.
  ASSERT_EQ(f.app->state()->begin_host_probe(HostKind::Codex, false), 1u);
  f.host(HostUiEvent::ProbeRequested{HostKind::Codex, ProbeCause::Tick, ReplyTarget{0, 1}});
  EXPECT_EQ(f.error(1), json::parse(R"({"scope":"host","code":"conflict","message":"probe already in flight"})"));
  // Counting the scripts proves that the tick without a reply target sends nothing to the page,
  // neither an answer nor a push.
  const auto scripts = f.scripts().size();
  f.host(HostUiEvent::ProbeRequested{HostKind::Codex, ProbeCause::Tick, std::nullopt});
  EXPECT_EQ(f.scripts().size(), scripts) << "dropped silently";
  EXPECT_EQ(f.state_of(HostKind::Codex)->probe_counter, 1u);

  f.host(HostUiEvent::ProbeRequested{HostKind::Codex, ProbeCause::Manual, ReplyTarget{0, 2}});
  EXPECT_EQ(f.state_of(HostKind::Codex)->probe_counter, 2u);
  EXPECT_THAT(f.activity_lines(), Contains("[codex] re-verifying profile and process"));
  // The probe job answers with the result of the newest probe.
  auto seen = gt::wait_posted(f, [](const UiEvent& e) {
    const auto* h = std::get_if<UiEvent::Host>(&e.value);
    return h != nullptr && std::holds_alternative<HostUiEvent::ProbeFinished>(h->event.value);
  });
  // Other events may have been posted while waiting; only the end of the probe is dispatched. Its
  // fields are checked before the move, because the pointer leads into the event that is given
  // away.
  for (auto& e : seen) {
    auto* h = std::get_if<UiEvent::Host>(&e.value);
    if (h == nullptr) continue;
    if (auto* finished = std::get_if<HostUiEvent::ProbeFinished>(&h->event.value)) {
      EXPECT_EQ(finished->seq, 2u);
      EXPECT_EQ(finished->reply_to, (ReplyTarget{0, 2}));
      f.dispatch(std::move(e));
    }
  }
  // The state changes when the event is dispatched, not when the job ends.
  EXPECT_FALSE(f.state_of(HostKind::Codex)->probing);
  EXPECT_TRUE(f.value(2).at("snapshot").is_object());
}

// Results can arrive out of order, so each carries the number of its probe and is applied only if
// that is the newest. The older one is still answered, or the page would wait for it without end.
TEST(GuiHostHandlers, OnlyTheNewestProbeResultIsAppliedAndPushed) {
  Fixture f;
  const auto first = *f.app->state()->begin_host_probe(HostKind::Codex, false);
  const auto second = *f.app->state()->begin_host_probe(HostKind::Codex, false);
  f.host(HostUiEvent::ProbeFinished{HostKind::Codex, first, ProbeCause::Manual, probed(ProfileState::Absent{}),
                                    ReplyTarget{0, 1}});
  EXPECT_EQ(f.value(1), json::parse(R"({"superseded":true})"));
  // The older result said that the profile is absent. Had it been applied, a snapshot would be
  // there and the probing mark would be gone too early.
  EXPECT_FALSE(f.state_of(HostKind::Codex)->snapshot);
  EXPECT_TRUE(f.state_of(HostKind::Codex)->probing) << "still waiting for the newest probe";
  EXPECT_TRUE(gt::pushes(f, "host.changed").empty());

  f.host(HostUiEvent::ProbeFinished{HostKind::Codex, second, ProbeCause::Manual, probed(ProfileState::Installed{}),
                                    ReplyTarget{0, 2}});
  const auto* state = f.state_of(HostKind::Codex);
  ASSERT_TRUE(state->snapshot);
  EXPECT_FALSE(state->probing);
  const auto pushed = gt::pushes(f, "host.changed");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].at("id"), "codex");
  // The answer and the push carry the same snapshot, so it does not matter to the page which of
  // them it reads.
  EXPECT_EQ(f.value(2).at("snapshot"), pushed[0]);
  EXPECT_THAT(f.activity_lines(), Contains("[codex] re-verify complete — profile installed, process running"));
}

// Periodic probes come again and again, so only a difference from the last snapshot is worth a
// line in the log.
TEST(GuiHostHandlers, APeriodicProbeLogsOnlyAChangeOfState) {
  Fixture f;
  // Begins a probe for each result, because a result with an old number would be discarded as
  // superseded.
  auto tick = [&](ProfileState profile, std::optional<bool> running) {
    const auto seq = *f.app->state()->begin_host_probe(HostKind::Codex, true);
    f.host(HostUiEvent::ProbeFinished{HostKind::Codex, seq, ProbeCause::Tick, probed(std::move(profile), running),
                                      std::nullopt});
  };
  const auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : f.activity_lines()) {
      if (l.starts_with("[codex] state changed")) out.push_back(l);
    }
    return out;
  };
  // Four ticks give two lines. The first has nothing before it and the second is the same as the
  // first; the third changes the process to running, and the fourth changes the profile to
  // installed.
  tick(ProfileState::Absent{}, false);
  EXPECT_TRUE(lines().empty()) << "nothing to compare the first probe with";
  tick(ProfileState::Absent{}, false);
  EXPECT_TRUE(lines().empty());
  tick(ProfileState::Absent{}, true);
  tick(ProfileState::Installed{}, true);
  EXPECT_THAT(lines(), ::testing::ElementsAre("[codex] state changed — profile not installed, process running",
                                              "[codex] state changed — profile installed, process running"));
}

// A failure follows the same rule as a result: number 1 is answered but leaves the newer probe
// running, and only number 2 ends the probing.
TEST(GuiHostHandlers, AFailedProbeEndsOnlyTheNewestProbe) {
  Fixture f;
  f.app->state()->begin_host_probe(HostKind::Codex, false);
  f.app->state()->begin_host_probe(HostKind::Codex, false);
  f.host(HostUiEvent::ProbeFailed{std::pair{HostKind::Codex, vb::gui::hosts::ProbeSeq{1}},
                                  "host probe task failed: boom", ReplyTarget{0, 1}});
  EXPECT_TRUE(f.state_of(HostKind::Codex)->probing);
  EXPECT_EQ(f.error(1),
            json::parse(R"({"scope":"internal","code":"internal","message":"host probe task failed: boom"})"));
  // With nobody to answer, the failure is still written to the activity log as an error.
  f.host(HostUiEvent::ProbeFailed{std::pair{HostKind::Codex, vb::gui::hosts::ProbeSeq{2}},
                                  "host probe task failed: again", std::nullopt});
  EXPECT_FALSE(f.state_of(HostKind::Codex)->probing);
  EXPECT_EQ(f.activity().back().line, "host probe task failed: again");
  EXPECT_EQ(f.activity().back().level, vb::activity::LogLevel::Error);
}

// The page names the file to install, but the path must equal the one last generated for this
// agent. It is refused both when nothing has been generated and when another path is remembered.
TEST(GuiHostHandlers, OnlyTheProfileGeneratedLastForTheHostIsInstalled) {
  Fixture f;
  const auto refused = json::parse(R"({"scope":"internal","code":"invalid_args",
      "message":"install profile: path is not the profile last generated for this host"})");
  f.host(HostUiEvent::ProfileInstallRequested{HostKind::Codex, "/etc/passwd", ReplyTarget{0, 1}});
  EXPECT_EQ(f.error(1), refused) << "nothing generated yet";
  // The remembered path differs from the requested one only in its file name.
  f.app->state()->set_last_generated_profile(HostKind::Codex, {"/tmp/codex.toml", 10, "p", "q"});
  f.host(HostUiEvent::ProfileInstallRequested{HostKind::Codex, "/tmp/other.toml", ReplyTarget{0, 2}});
  EXPECT_EQ(f.error(2), refused);
  // The refusal must come before anything is announced or queued, so neither a log line nor a job
  // may be there.
  EXPECT_THAT(f.activity_lines(), Not(Contains(HasSubstr("installing"))));
  EXPECT_TRUE(f.posted().empty()) << "no install job started";
}

// The path is kept in the state because an install request is checked against it later.
TEST(GuiHostHandlers, AGeneratedProfileIsRememberedAndAnswered) {
  Fixture f;
  f.host(HostUiEvent::ProfileGenerateFinished{
      HostKind::Codex, vb::integration::host_app::GeneratedProfile{"/tmp/codex.toml", 321, "p", "q"},
      ReplyTarget{0, 1}});
  EXPECT_EQ(f.value(1), json::parse(R"({"path":"/tmp/codex.toml","bytes":321})"));
  EXPECT_EQ(f.state_of(HostKind::Codex)->last_generated->path, "/tmp/codex.toml");
  EXPECT_THAT(f.activity_lines(), Contains("[codex] profile written: /tmp/codex.toml (321 bytes)"));
  EXPECT_EQ(gt::pushes(f, "host.changed").size(), 1u);

  // A failure must not wipe out the remembered profile, as the user could then no longer install
  // the good one.
  f.host(HostUiEvent::ProfileGenerateFinished{
      HostKind::Codex, std::unexpected(vb::gui::error::share(vb::gui::GuiError::NotAuthenticated{})),
      ReplyTarget{0, 2}});
  EXPECT_EQ(f.error(2), json::parse(R"({"scope":"host","code":"internal",
      "message":"[codex] profile generation failed: not authenticated"})"));
  EXPECT_EQ(f.state_of(HostKind::Codex)->last_generated->path, "/tmp/codex.toml") << "the last good one stays";
}

// Once a profile is written, what remains to be done depends on the agent: Codex has to be
// restarted, while Claude Desktop's profile waits for approval. The new probe is only posted here,
// not run.
TEST(GuiHostHandlers, AnInstalledProfileSetsThePendingStepAndIsProbedAgain) {
  Fixture f;
  // Codex (TOML) while it runs: a restart is due.
  f.app->state()->begin_host_probe(HostKind::Codex, false);
  // Codex has to be known as running for a restart to be due, so a snapshot that says so is put
  // into the state first. The number 1 is that of the probe begun on the line before.
  f.app->state()->apply_host_snapshot(HostKind::Codex, 1, *probed(ProfileState::Absent{}, true));
  f.host(HostUiEvent::ProfileInstallFinished{
      HostKind::Codex, vb::gui::hosts::events::ProfileInstallOutcome{"/tmp/c.toml", {"restart Codex"}},
      ReplyTarget{0, 1}});
  EXPECT_EQ(f.value(1), json::parse(R"({"path":"/tmp/c.toml","warnings":["restart Codex"],"connectors":null})"));
  EXPECT_TRUE(f.state_of(HostKind::Codex)->pending.as<PendingStep::RestartPending>());
  const auto* codex = vb::integration::registry::find_host_by_id(HostKind::Codex);
  EXPECT_THAT(f.activity_lines(), Contains("[codex] " + std::string(codex->install_action_label()) + ": /tmp/c.toml"));
  // The installer's own remarks are warnings, so the activity panel's warning filter shows them.
  std::vector<std::string> warned;
  for (const auto& e : f.activity())
    if (e.level == vb::activity::LogLevel::Warn) warned.push_back(e.line);
  EXPECT_THAT(warned, ElementsAre("[codex] restart Codex"));
  // The probe has the cause Manual, so it would not be dropped because another one is running, as
  // a periodic one would.
  auto events = gt::posted_host_events(f);
  ASSERT_EQ(events.size(), 1u);
  const auto* again = std::get_if<HostUiEvent::ProbeRequested>(&events[0].value);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->host_id, HostKind::Codex);
  EXPECT_EQ(again->cause, ProbeCause::Manual);

  // Claude Desktop's configuration profile waits for the user's approval.
  f.host(HostUiEvent::ProfileInstallFinished{HostKind::ClaudeDesktop,
                                             vb::gui::hosts::events::ProfileInstallOutcome{"/tmp/cd.mobileconfig", {}},
                                             ReplyTarget{0, 2}});
  EXPECT_TRUE(f.value(2).at("connectors").is_null());
  // The moment is kept with the step and comes from the fixture's clock, so it can be compared
  // exactly.
  const auto* awaiting = f.state_of(HostKind::ClaudeDesktop)->pending.as<PendingStep::AwaitingApproval>();
  ASSERT_NE(awaiting, nullptr);
  EXPECT_EQ(awaiting->since_unix, f.unix_now);
}

// Tells a refusal by the system, which administrator rights can cure, from other failures, for
// which asking for them would be no help.
TEST(GuiHostHandlers, AnInstallTheSystemRefusedAsksForAdministratorRights) {
  using vb::integration::host_app::HostAppError;
  Fixture f;
  const vb::gui::GuiError declined = vb::gui::GuiError::HostApp{"host install_profile", HostAppError::Declined{}};
  f.host(HostUiEvent::ProfileInstallFinished{HostKind::Codex, std::unexpected(vb::gui::error::share(declined)),
                                             ReplyTarget{0, 1}});
  const auto error = f.error(1);
  // The expected text is taken from the error itself, so the test does not depend on its exact
  // wording.
  const std::string text = "[codex] " + declined.as<vb::gui::GuiError::HostApp>()->error.message();
  EXPECT_EQ(error.at("scope"), "host");
  EXPECT_EQ(error.at("code"), "elevation_required");
  EXPECT_EQ(error.at("message"), json::value(text));
  // Has the same host_failures form as the answer to a partial sync, so the page can read both in
  // the same way.
  EXPECT_EQ(error.at("detail"),
            (json::object{{"host_failures",
                           json::array{json::object{
                               {"host_id", "codex"}, {"message", json::value(text)}, {"needs_elevation", true}}}}}));
  // The profile on disk may be in any state after a failed install, so the agent is looked at
  // again after a failure too. This call also empties the queue for the second case below.
  EXPECT_EQ(f.host_event_kinds(), std::vector<std::string>{"ProbeRequested"}) << "re-probed all the same";

  // An ordinary input or output error gets the code "internal" and the general wording, with no
  // mention of administrator rights.
  const vb::gui::GuiError other = vb::gui::GuiError::Io{vb::fsutil::IoError::other("disk full")};
  f.host(HostUiEvent::ProfileInstallFinished{HostKind::Codex, std::unexpected(vb::gui::error::share(other)),
                                             ReplyTarget{0, 2}});
  EXPECT_EQ(f.error(2), json::parse(R"({"scope":"host","code":"internal",
      "message":"[codex] profile install failed: io: disk full"})"));
  EXPECT_EQ(f.host_event_kinds(), std::vector<std::string>{"ProbeRequested"});
}

// If the application does not quit, opening it again would be pointless, so the restart stops at
// that point and the user is told to do it by hand. The reason in the middle of the message
// depends on the system and is left open; only the start and the end are compared.
TEST(GuiHostHandlers, ARestartOfAnApplicationThatCannotBeQuitStartsNothing) {
  Fixture f;
  f.host(HostUiEvent::RestartRequested{HostKind::Codex, ReplyTarget{0, 1}});
  const auto error = f.error(1);
  EXPECT_EQ(error.at("scope"), "host");
  EXPECT_EQ(error.at("code"), "internal");
  const std::string message(error.at("message").as_string());
  EXPECT_THAT(message, ::testing::StartsWith("could not quit " + name_of(HostKind::Codex) + ": "));
  EXPECT_THAT(message, ::testing::EndsWith(" — quit it yourself and open it again"));
  EXPECT_EQ(f.activity().back().line, message);
  EXPECT_TRUE(f.posted().empty());
}

// A saved preference takes effect on the agents through a sync, so each successful write posts
// exactly one. The posted events are taken at each check, so the second write has to bring a sync
// of its own.
TEST(GuiHostHandlers, AWrittenPreferenceIsFollowedByOneSync) {
  Fixture f;
  f.host(HostUiEvent::EnabledSetFinished{HostKind::ClaudeCode, true, {}, ReplyTarget{0, 1}});
  EXPECT_EQ(f.value(1), json::parse(R"({"host_id":"claude-code","enabled":true})"));
  EXPECT_EQ(f.posted_kinds(), std::vector<std::string>{"SyncRequested"});
  EXPECT_THAT(f.activity_lines(), Contains("[claude-code] enable preference saved; re-syncing"));

  f.host(HostUiEvent::ModelFilterSetFinished{HostKind::Codex, {}, ReplyTarget{0, 2}});
  EXPECT_EQ(f.value(2), json::parse(R"({"host_id":"codex"})"));
  EXPECT_EQ(f.posted_kinds(), std::vector<std::string>{"SyncRequested"});

  // One error value is used for both kinds of result; the messages differ only in which preference
  // they name.
  const auto signed_out = std::unexpected(vb::gui::error::share(vb::gui::GuiError::NotAuthenticated{}));
  f.host(HostUiEvent::EnabledSetFinished{HostKind::Codex, false, signed_out, ReplyTarget{0, 3}});
  EXPECT_EQ(f.error(3).at("message"), "[codex] enable preference update failed: not authenticated");
  f.host(HostUiEvent::ModelFilterSetFinished{HostKind::Codex, signed_out, ReplyTarget{0, 4}});
  EXPECT_EQ(f.error(4).at("message"), "[codex] model filter update failed: not authenticated");
  EXPECT_TRUE(f.posted().empty()) << "a failed write starts no sync";
}

// The line in the log is written when the request comes in, before its job is done. The requests
// then run as real jobs, which fail because nobody is signed in.
TEST(GuiHostHandlers, PreferenceRequestsLogTheirIntentAndReachTheirJob) {
  Fixture f;
  struct Case {
    // No list and an empty list are different wishes: std::nullopt goes back to the default of the
    // host, and an empty vector means all models.
    std::optional<std::vector<std::string>> protocols;
    std::string_view line;
  };
  for (const auto& c : {Case{std::nullopt, "[codex] model filter cleared (host default)"},
                        Case{std::vector<std::string>{}, "[codex] model filter → all models"},
                        Case{std::vector<std::string>{"openai", "claude"}, "[codex] model filter → openai, claude"}}) {
    f.host(HostUiEvent::ModelFilterSetRequested{HostKind::Codex, c.protocols, std::nullopt});
    EXPECT_EQ(f.activity_lines().back(), c.line);
  }
  // Sync-only agents are enabled at the gateway too: no registry check.
  f.host(HostUiEvent::EnabledSetRequested{HostKind::ClaudeCode, false, ReplyTarget{0, 9}});
  EXPECT_EQ(f.activity_lines().back(), "[claude-code] turning off for this account");
  const auto finished = [](const UiEvent& e) {
    const auto* h = std::get_if<UiEvent::Host>(&e.value);
    return h != nullptr && (std::holds_alternative<HostUiEvent::ModelFilterSetFinished>(h->event.value) ||
                            std::holds_alternative<HostUiEvent::EnabledSetFinished>(h->event.value));
  };
  int filters = 0;
  int enabled = 0;
  // Waits for four ends: three filter requests and one enable request. The jobs may finish in any
  // order, so they are counted by type and not compared one after another.
  for (const auto& e : gt::wait_posted_count(f, finished, 4)) {
    const auto* h = std::get_if<UiEvent::Host>(&e.value);
    if (h == nullptr) continue;
    if (const auto* m = std::get_if<HostUiEvent::ModelFilterSetFinished>(&h->event.value)) {
      EXPECT_FALSE(m->result) << "signed out";
      ++filters;
    }
    if (const auto* en = std::get_if<HostUiEvent::EnabledSetFinished>(&h->event.value)) {
      EXPECT_EQ(en->host_id, HostKind::ClaudeCode);
      EXPECT_EQ(en->reply_to, (ReplyTarget{0, 9}));
      // Must stop the test if the write succeeded, because the next line reads the error of the
      // result.
      ASSERT_FALSE(en->result);
      EXPECT_EQ(en->result.error()->message(), "not authenticated");
      ++enabled;
    }
  }
  EXPECT_EQ(filters, 3);
  EXPECT_EQ(enabled, 1);
}

// Nobody asked for this repair, so there is no reply target, and the activity log is where its
// outcome is told. The level follows how much the user has to care: information when it went
// through or waits for approval, a warning when it was declined, an error when it failed.
TEST(GuiHostHandlers, AnUnattendedRepairReportsItsOutcomeAndIsProbedAgain) {
  namespace o = vb::integration::reapply::outcome;
  using vb::activity::LogLevel;
  struct Case {
    vb::integration::reapply::Outcome outcome;
    std::string_view line;
    LogLevel level;
  };
  // The word given to Pending comes back in brackets at the end of its line. The text for the
  // failure is only its opening, as the message of the error follows it.
  const Case cases[] = {
      {o::Reapplied{}, "[codex] configuration profile refreshed", LogLevel::Info},
      {o::Pending{"installed"}, "[codex] configuration profile handed to the OS; approve it to finish (installed)",
       LogLevel::Info},
      {o::Declined{}, "[codex] configuration profile needs your approval to refresh — use Repair in the Agents tab",
       LogLevel::Warn},
      {vb::integration::reapply::failed(
           vb::integration::enrol::ProfileFailure::Host{vb::integration::host_app::HostAppError::OpenUnsupported{}}),
       "[codex] configuration profile refresh failed: ", LogLevel::Error},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.host(HostUiEvent::UnattendedRepairFinished{HostKind::Codex, {c.outcome, {"check the log"}, "Codex"}});
    const auto log = f.activity();
    // The outcome is logged first and the remarks of the repair after it, so the two lines sought
    // are the last ones. The size is asserted first, because log.size() - 2 would wrap round on a
    // shorter log.
    ASSERT_GE(log.size(), 2u);
    EXPECT_THAT(log[log.size() - 2].line, ::testing::StartsWith(std::string(c.line)));
    EXPECT_EQ(log[log.size() - 2].level, c.level);
    EXPECT_EQ(log.back().line, "[codex] check the log");
    EXPECT_EQ(f.host_event_kinds(), std::vector<std::string>{"ProbeRequested"});
  }
}

TEST(GuiHostHandlers, AStaleProfileIsRepairedUnattendedOncePerRunAndNeverDuringFirstUse) {
  // Plays one whole periodic probe that finds the Codex profile out of date because of its model
  // list, the situation that a repair is meant for.
  auto stale_tick = [](Fixture& f) {
    const auto seq = *f.app->state()->begin_host_probe(HostKind::Codex, true);
    f.host(HostUiEvent::ProbeFinished{HostKind::Codex, seq, ProbeCause::Tick,
                                      probed(ProfileState::Stale{{"models"}, vb::integration::StaleReason::ModelList}),
                                      std::nullopt});
  };
  // Counts how often a repair was announced; each comparison adds 0 or 1.
  auto repairs = [](Fixture& f) {
    int n = 0;
    for (const auto& l : f.activity_lines()) n += l.find("configuration profile is out of date") != std::string::npos;
    return n;
  };
  // Sets what a repair needs besides a stale profile: a gateway that can be reached and a verified
  // identity. They are written straight into the state, so no gateway is asked.
  auto signed_in = [](Fixture& f) {
    auto snap = f.app->state()->snap_mut();
    snap->gateway_status = vb::gui::state::GatewayStatus::Reachable{5};
    snap->verified_identity = vb::gui::state::VerifiedIdentity{};
  };
  {
    Fixture f;
    // This tick comes too early and must not use up the one repair of the run, which is why the
    // next one, after signing in, can still start it.
    stale_tick(f);
    EXPECT_EQ(repairs(f), 0) << "no reachable gateway nor identity";
    signed_in(f);
    stale_tick(f);
    EXPECT_THAT(f.activity_lines(), Contains("[codex] configuration profile is out of date — its model list is "
                                             "behind the gateway; re-applying it"));
    // The profile is still stale, but the agent is already in the set of repaired ones, so the
    // count stays at 1. Without that set, a repair that does not help would be tried again at each
    // tick.
    stale_tick(f);
    EXPECT_EQ(repairs(f), 1);
    EXPECT_TRUE(f.app->unattended_repairs().contains(HostKind::Codex));
    // The one repair job reports before the application goes.
    gt::wait_posted(f, [](const UiEvent& e) {
      const auto* h = std::get_if<UiEvent::Host>(&e.value);
      return h != nullptr && std::holds_alternative<HostUiEvent::UnattendedRepairFinished>(h->event.value);
    });
  }
  {
    Fixture f;
    signed_in(f);
    // First use is set up for Hermes only, yet Codex is not repaired either: it holds back repairs
    // for the whole desktop, not just for the agents it lists.
    f.app->state()->begin_first_run({{HostKind::Hermes, "Hermes"}}, f.unix_now);
    stale_tick(f);
    EXPECT_EQ(repairs(f), 0);
    // Not marked as repaired, so Codex has not lost its one attempt.
    EXPECT_FALSE(f.app->unattended_repairs().contains(HostKind::Codex));
  }
}

// Only one proxy probe runs at a time, and unlike an agent's manual probe, a second request from
// the page is refused.
TEST(GuiHostHandlers, ProxyProbesAreSingleFlightAndPushTheirRow) {
  Fixture f;
  // Takes the probing mark as a running probe would, without starting one. The true it returns
  // says that the mark was free.
  ASSERT_TRUE(f.app->state()->mark_proxy_probing());
  f.host(HostUiEvent::ProxyProbeRequested{ReplyTarget{0, 1}});
  EXPECT_EQ(f.error(1),
            json::parse(R"({"scope":"proxy","code":"conflict","message":"proxy probe already in flight"})"));

  vb::proxy_probe::ProxyHealth health;
  health.url = "http://127.0.0.1:4100";
  health.state = vb::verdict::ProxyProbeState::Listening;
  health.http_status = 200;
  health.probed_at_unix = 7;
  f.host(HostUiEvent::ProxyProbeFinished{std::make_unique<vb::proxy_probe::ProxyHealth>(health), ReplyTarget{0, 2}});
  EXPECT_FALSE(f.app->state()->snapshot().hosts.proxy_probing);
  // The row has more than was filled in above: the latency and the error that were not set are
  // null, and the state "listening" comes with a verdict of the tone "ok".
  const auto row = json::parse(R"({"url":"http://127.0.0.1:4100","state":"listening","http_status":200,
      "latency_ms":null,"error":null,"probed_at_unix":7,"verdict":{"tone":"ok","code":"listening"},"governing":true})");
  // The page gets the row twice, pushed by itself and inside "health" in the answer, and both must
  // be equal.
  EXPECT_EQ(gt::pushes(f, "proxy.changed"), std::vector<json::value>{row});
  EXPECT_EQ(f.value(2), (json::object{{"health", row}}));
}

// Sends a recognisable key through the real request and job, then searches for it in the activity
// log, the scripts sent to the page, and the messages and fields of the diagnostics.
TEST(GuiHostHandlers, APersonalKeyNeverReachesALogAnAnswerOrADiagnostic) {
  // Created before the fixture, so that it also catches what the desktop reports while it is set
  // up and, being destroyed after it, while it is taken down.
  vb::obs::capture::Capture capture;
  Fixture f;
  const std::string secret = "sk-live-very-secret-1234";
  f.host(HostUiEvent::PersonalKeyRequested{{vb::gui::hosts::handlers::personal_keys::PersonalKeyOp::Set{
                                               veltranquist_identifiers::CredentialId("openai"), secret, "my label"}},
                                           ReplyTarget{0, 1}});
  // The line names the credential that the key is for, but neither the key nor its label.
  EXPECT_EQ(f.activity_lines().back(), "personal key: verifying and storing for openai");
  auto seen = gt::wait_posted(f, [](const UiEvent& e) {
    const auto* h = std::get_if<UiEvent::Host>(&e.value);
    return h != nullptr && std::holds_alternative<HostUiEvent::PersonalKeyFinished>(h->event.value);
  });
  // The end of the job must be handled as well, since the answer and the second log line are only
  // made then and could carry the key too.
  for (auto& e : seen) f.dispatch(std::move(e));
  // Signed out: no gateway is asked and the page can say why.
  const auto error = f.error(1);
  EXPECT_EQ(error, json::parse(R"({"scope":"gateway","code":"unauthorized","message":"Sign in to manage personal keys",
      "detail":{"reason":"signed_out"}})"));
  EXPECT_THAT(f.activity_lines(), Contains("personal key: Sign in to manage personal keys"));
  EXPECT_THAT(f.posted_kinds(), Not(Contains("SyncRequested"))) << "nothing changed";
  for (const auto& line : f.activity_lines()) EXPECT_THAT(line, Not(HasSubstr(secret)));
  for (const auto& script : f.scripts()) EXPECT_THAT(script, Not(HasSubstr(secret)));
  for (const auto& event : capture.events()) {
    EXPECT_THAT(event.message, Not(HasSubstr(secret)));
    for (const auto& field : event.fields) EXPECT_THAT(field.value, Not(HasSubstr(secret)));
  }
}

// The flag in the event decides about the sync, not the payload: true posts one, because the list
// of models may have changed, and false, as after a mere listing, posts none.
TEST(GuiHostHandlers, AChangedPersonalKeyResyncsTheHosts) {
  Fixture f;
  f.host(
      HostUiEvent::PersonalKeyFinished{json::value(json::object{{"credential", "openai"}}), true, ReplyTarget{0, 1}});
  EXPECT_EQ(f.value(1), json::parse(R"({"credential":"openai"})"));
  EXPECT_THAT(f.activity_lines(), Contains("personal keys changed; re-syncing hosts with the new model list"));
  EXPECT_EQ(f.posted_kinds(), std::vector<std::string>{"SyncRequested"});
  f.host(HostUiEvent::PersonalKeyFinished{json::value(json::array{}), false, ReplyTarget{0, 2}});
  EXPECT_EQ(f.value(2), json::array{});
  EXPECT_TRUE(f.posted().empty()) << "a list never syncs";
}

}  // namespace
