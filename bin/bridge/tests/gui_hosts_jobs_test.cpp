// The per-agent jobs: probes and installs that fail inside their blocking task
// still report, the restart always ends in a probe, and the gateway
// preferences and personal keys ask the gateway only with a usable credential
// and answer with reasons the page can explain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/pending.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/preferences.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/probe.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/profile.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge_testing/integration/fake_host_app.hpp>

#include <veltranquist_bridge/install/profile_inputs.hpp>

#include "gui_hosts_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
namespace jobs = vb::gui::hosts::handlers;
using vb::gui::hosts::HostUiEvent;
using vb::gui::hosts::ProbeCause;
using vb::gui_test::AppFixture;
using vb::integration::testing::FakeHostApp;
using vb::wire::ipc::ReplyTarget;
using veltranquist_models::HostKind;
using PersonalKeyOp = jobs::personal_keys::PersonalKeyOp;
namespace gt = vb::gui_test;

namespace {

// Gives the probe job an environment that holds an error in place of profile facts. The error is
// built afresh on each call and handed over as a shared pointer to const. The probe test uses it
// for both runs, so the successful run also shows that a probe finishes and reports when the facts
// could not be read.
jobs::EnvSource no_facts() {
  return [] {
    return vb::integration::host_app::ProbeEnv(std::make_shared<const vb::install::profile_inputs::ProfileFactsError>(
        vb::install::profile_inputs::ProfileFactsError::LoopbackSecret{vb::fsutil::IoError::other("no secret")}));
  };
}

// Tests create this as a plain local instead of going through TEST_F, so one test can build
// several independent fixtures, as the ttl loop does. The usual cycle is to call `run` with a job
// and then `only_event` to read what it posted.
struct Jobs : AppFixture {
  // Blocks until the task has completed, so a test can read the job's event straight afterwards
  // without waiting or polling.
  template <class T>
  void run(vb::runtime::Task<T> task) {
    // On the context's own runtime, where its HTTPS client lives.
    vb::runtime::block_on(context->runtime(), std::move(task));
  }
  // The only per-agent event the job posted.
  HostUiEvent only_event() {
    // Tests call this after every `run` on the same fixture and expect exactly one event each
    // time. That works only if reading the events also takes them out; otherwise the second call
    // would count the first job's event again.
    auto events = gt::posted_host_events(*this);
    EXPECT_EQ(events.size(), 1u);
    // With no event, indexing the list would be undefined, so a placeholder is returned that no
    // test here looks for. A later `get_if` then gives null and a later `std::get` throws, and
    // either one fails the test in an ordinary way.
    return events.empty() ? HostUiEvent(HostUiEvent::ProxyProbeRequested{}) : std::move(events[0]);
  }

  // Signed in at the local test gateway with a bearer that lives `ttl` seconds.
  void sign_in(std::uint64_t ttl) {
    // The order matters: the token file must exist before the config names it, and the config must
    // be written before it is loaded. The binding is then captured from that loaded config, and
    // the bearer is cached under the same pair.
    const auto pat = home.dir.path() / "pat.txt";
    vb::fsutil_test::spit(pat, "vqb_pat_agents_test");
    // Replaces the whole mode, so the file ends up readable and writable by its owner alone,
    // whatever the umask gave it.
    std::filesystem::permissions(pat, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    home.write_config("gateway_url = \"" + home.origin() + "\"\n[pat]\nfile = \"" + pat.string() + "\"\n");
    const auto config = home.load_config();
    const auto binding = vb::auth::cache::CredentialBinding::capture(config).value();
    // A failed ASSERT leaves only `sign_in`, not the test that called it, which then runs on
    // without the cached bearer.
    ASSERT_TRUE(vb::auth::cache::write_bound(config, config.gateway(), {"bearer-1", ttl, {}}, binding));
  }
  // One target is shared by all jobs of a fixture; the probe test compares it with `reply_to` to
  // see that the answer goes back to the asker.
  vb::gui::hosts::handlers::Reply reply{ReplyTarget{0, 1}};
};

TEST(GuiHostJobs, AProbeThatFailsInItsTaskStillReportsWithItsNumber) {
  Jobs f;
  FakeHostApp host(HostKind::Codex);
  host.snapshot.host_id = HostKind::Codex;
  host.snapshot.probed_at_unix = 42;
  f.run(jobs::probe::on_probe_requested(f.reply, host, f.context->runtime(), f.app->events(), no_facts(), 7,
                                        HostKind::Codex, ProbeCause::Manual));
  auto done = f.only_event();
  auto* finished = std::get_if<HostUiEvent::ProbeFinished>(&done.value);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->seq, 7u);
  EXPECT_EQ(finished->cause, ProbeCause::Manual);
  // 42 was set on the fake's snapshot above, so finding it here shows that the event carries the
  // host's own result.
  EXPECT_EQ(finished->snapshot->probed_at_unix, 42u);
  EXPECT_EQ(finished->reply_to, f.reply);

  // The snapshot stays set on the fake, so only the exception separates this run from the first.
  // The new number 8 and the `Tick` cause keep the two runs apart.
  host.probe_throws = "reader crashed";
  f.run(jobs::probe::on_probe_requested(f.reply, host, f.context->runtime(), f.app->events(), no_facts(), 8,
                                        HostKind::Codex, ProbeCause::Tick));
  auto failed_event = f.only_event();
  auto* failed = std::get_if<HostUiEvent::ProbeFailed>(&failed_event.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->host_id, (std::pair{HostKind::Codex, vb::gui::hosts::ProbeSeq{8}}));
  EXPECT_EQ(failed->error, "host probe task failed: reader crashed");
  EXPECT_EQ(failed->reply_to, f.reply);
}

// A missing address is an answer, not a failure: the job still posts a finished event, with a
// health value in the unconfigured state.
TEST(GuiHostJobs, AProxyProbeWithoutAnAddressShowsTheUnconfiguredState) {
  Jobs f;
  f.run(jobs::probe::on_proxy_probe_requested(f.reply, std::nullopt, f.context->runtime(), f.app->events()));
  auto done = f.only_event();
  auto* finished = std::get_if<HostUiEvent::ProxyProbeFinished>(&done.value);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->health->state, vb::verdict::ProxyProbeState::Unconfigured);
}

// Runs one fake through three outcomes: success with a warning, a refusal returned as a value, and
// an exception. All three must arrive as `ProfileInstallFinished`, with the difference held in its
// `result`.
TEST(GuiHostJobs, AnInstallReportsTheHostsWarningsOrWhyItFailed) {
  Jobs f;
  FakeHostApp host(HostKind::Codex);
  host.install_result = vb::integration::host_app::ProfileInstalled::with_warning("restart it");
  f.run(jobs::profile::on_profile_install_requested(f.reply, host, f.context->runtime(), "/tmp/p.toml", f.app->events(),
                                                    HostKind::Codex));
  auto ok = f.only_event();
  auto* done = std::get_if<HostUiEvent::ProfileInstallFinished>(&ok.value);
  ASSERT_NE(done, nullptr);
  ASSERT_TRUE(done->result);
  EXPECT_EQ(done->result->path, "/tmp/p.toml");
  EXPECT_EQ(done->result->warnings, std::vector<std::string>{"restart it"});
  EXPECT_EQ(host.installed_paths, std::vector<std::string>{"/tmp/p.toml"});

  host.install_result = std::unexpected(vb::integration::host_app::HostAppError::Declined{});
  f.run(jobs::profile::on_profile_install_requested(f.reply, host, f.context->runtime(), "/tmp/p.toml", f.app->events(),
                                                    HostKind::Codex));
  auto refused = f.only_event();
  // This reference points into `refused`, so the event has to stay a named local for as long as
  // the result is examined.
  const auto& declined = std::get<HostUiEvent::ProfileInstallFinished>(refused.value).result;
  ASSERT_FALSE(declined);
  ASSERT_NE(declined.error()->as<vb::gui::GuiError::HostApp>(), nullptr);
  EXPECT_THAT(declined.error()->message(), ::testing::StartsWith("host install_profile: "));

  // `install_result` still holds the refusal from the previous step, and the message expected
  // below shows that the exception takes precedence. A returned refusal becomes a `HostApp` error,
  // while a throw is reported as an `io` error from joining the task.
  host.install_throws = "installer crashed";
  f.run(jobs::profile::on_profile_install_requested(f.reply, host, f.context->runtime(), "/tmp/p.toml", f.app->events(),
                                                    HostKind::Codex));
  auto crashed = f.only_event();
  const auto& join = std::get<HostUiEvent::ProfileInstallFinished>(crashed.value).result;
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error()->message(), "io: profile install task join: installer crashed");
}

TEST(GuiHostJobs, ARestartEndsInAProbeWhetherOrNotTheApplicationOpened) {
  Jobs f;
  FakeHostApp host(HostKind::ClaudeDesktop);
  // Attempt 0 uses the fake's default open result, attempt 1 returns an error and attempt 2
  // throws. The settings are not reset between passes, so the error is still in place when the
  // throw is added.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    if (attempt == 1) host.open_result = std::unexpected(vb::integration::host_app::HostAppError::OpenUnsupported{});
    if (attempt == 2) host.open_throws = "launcher crashed";
    f.run(jobs::pending::on_restart_requested(host, f.context->runtime(), f.app->events(), HostKind::ClaudeDesktop,
                                              std::chrono::milliseconds(0)));
    auto done = f.only_event();
    // The job posts a request for a probe, not a probe result; the probe itself is a separate job.
    auto* probe = std::get_if<HostUiEvent::ProbeRequested>(&done.value);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->cause, ProbeCause::Manual);
    // `on_restart_requested` takes no reply target, so the probe it asks for has nobody to answer.
    EXPECT_FALSE(probe->reply_to);
  }
  // Each attempt must really have tried to open the application, including the two that failed.
  EXPECT_EQ(host.opens.load(), 3);
}

// The hint depends on the host's config format, with the host's display name filled into the text.
// A TOML host gets no hint at all.
TEST(GuiHostJobs, OnlyAPropertyListProfileCarriesTheApprovalHint) {
  FakeHostApp plist(HostKind::ClaudeDesktop, "Claude");
  plist.format = vb::integration::host_app::ConfigFormat::Plist;
  EXPECT_EQ(jobs::profile::approval_hint(plist),
            "macOS holds the profile until you approve it: open System Settings › General › Device Management, select "
            "the Claude profile and click Install. Until then this host correctly reports no profile.");
  FakeHostApp toml(HostKind::Codex);
  toml.format = vb::integration::host_app::ConfigFormat::Toml;
  EXPECT_FALSE(jobs::profile::approval_hint(toml));
  EXPECT_EQ((jobs::profile::ManagedServersUnverified{"Claude", 3, HostKind::ClaudeDesktop}.message()),
            "[claude-desktop] the profile was written, but the installed managed MCP server list still differs from "
            "the 3 server(s) the gateway grants; the write did not reach the policy Claude reads");
}

TEST(GuiHostJobs, PreferencesNeedACredentialThatOutlivesTheCall) {
  // With 0 nobody signs in, so there is no bearer at all. With 20 a bearer is cached but has too
  // little life left to be used. The tests that expect success sign in with 3600.
  for (const std::uint64_t ttl : {0u, 20u}) {
    SCOPED_TRACE(ttl);
    Jobs f;
    if (ttl > 0) f.sign_in(ttl);
    f.run(jobs::enabled::on_enabled_set_requested(f.reply, *f.context, f.app->events(), HostKind::Codex, true));
    auto done = f.only_event();
    const auto& result = std::get<HostUiEvent::EnabledSetFinished>(done.value).result;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error()->message(), "not authenticated");
    // An empty request list shows that the refusal was decided locally and is not a rejection
    // passed on from the gateway.
    EXPECT_TRUE(f.home.gw().requests().empty()) << "no request reaches the gateway";
  }
}

TEST(GuiHostJobs, PreferencesAreWrittenToTheGateway) {
  Jobs f;
  f.sign_in(3600);
  f.home.gw().on("POST", "/v1/bridge/profile/enabled_hosts", vb::gui_test::json_reply(200, "{}"));
  f.home.gw().on("POST", "/v1/bridge/profile/host-model-filter", vb::gui_test::json_reply(200, "{}"));
  f.run(jobs::enabled::on_enabled_set_requested(f.reply, *f.context, f.app->events(), HostKind::Hermes, false));
  auto enabled = f.only_event();
  const auto& e = std::get<HostUiEvent::EnabledSetFinished>(enabled.value);
  // The streamed text is evaluated only when the check fails, so `error()` is never called on a
  // successful result.
  EXPECT_TRUE(e.result) << e.result.error()->message();
  EXPECT_FALSE(e.enabled);
  // `std::nullopt` has to reach the gateway as an explicit `model_protocols: null`, not as a
  // missing field, as the body check below confirms.
  f.run(jobs::model_filter::on_model_filter_set_requested(f.reply, std::nullopt, *f.context, f.app->events(),
                                                          HostKind::Hermes));
  auto filter = f.only_event();
  EXPECT_TRUE(std::get<HostUiEvent::ModelFilterSetFinished>(filter.value).result);
  const auto requests = f.home.gw().requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both sides are parsed, so key order and spacing in the body do not matter. The index is
  // reliable because `run` finishes one job before the next starts.
  EXPECT_EQ(json::parse(requests[0].body), json::parse(R"({"host_id":"hermes","enabled":false})"));
  EXPECT_EQ(json::parse(requests[1].body), json::parse(R"({"host_id":"hermes","model_protocols":null})"));
}

TEST(GuiHostJobs, PersonalKeyFailuresCarryAReasonThePageCanExplain) {
  struct Case {
    unsigned status;
    std::string_view code;
    std::string_view reason;
  };
  // Each row pairs a gateway status with the error code and the reason the page receives. For
  // example, 422 must give code `invalid_args` and reason `key_rejected`, while the gateway's own
  // message is passed through unchanged in every row.
  const Case cases[] = {{400, "unreachable", "unverified"},
                        {401, "unauthorized", "signed_out"},
                        {404, "not_found", "not_offered"},
                        {422, "invalid_args", "key_rejected"},
                        {500, "internal", "gateway_error"}};
  Jobs f;
  f.sign_in(3600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The reply is registered just before the request it belongs to, so each pass meets its own
    // status.
    f.home.gw().once("PUT", "/v1/me/provider-credentials/openai",
                     vb::gui_test::json_reply(c.status, R"({"message":"the provider said no"})"));
    f.run(jobs::personal_keys::on_personal_key_requested(
        f.reply,
        PersonalKeyOp{PersonalKeyOp::Set{veltranquist_identifiers::CredentialId("openai"), "sk-1", std::nullopt}},
        *f.context, f.app->events(), true));
    auto done = f.only_event();
    const auto& finished = std::get<HostUiEvent::PersonalKeyFinished>(done.value);
    ASSERT_FALSE(finished.result);
    const auto& error = finished.result.error();
    EXPECT_EQ(vb::verdict::to_text(error.scope), "gateway");
    EXPECT_EQ(vb::verdict::to_text(error.code), c.code);
    EXPECT_EQ(error.message, "the provider said no");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*error.detail, (json::object{{"reason", c.reason}}));
    // The final `true` given to the job comes back as `resync` even though the operation failed.
    EXPECT_TRUE(finished.resync);
  }
  // Without a message the status is named.
  f.home.gw().on("DELETE", "/v1/me/provider-credentials/openai", vb::gui_test::json_reply(422, "{}"));
  f.run(jobs::personal_keys::on_personal_key_requested(
      f.reply, PersonalKeyOp{PersonalKeyOp::Remove{veltranquist_identifiers::CredentialId("openai")}}, *f.context,
      f.app->events(), true));
  auto unnamed = f.only_event();
  // The body `{}` has no `message`, so the text is built from the status alone.
  EXPECT_EQ(std::get<HostUiEvent::PersonalKeyFinished>(unnamed.value).result.error().message, "gateway answered 422");
}

TEST(GuiHostJobs, PersonalKeysAreListedStoredAndRemoved) {
  Jobs f;
  f.sign_in(3600);
  f.home.gw().on("GET", "/v1/me/provider-credentials",
                 vb::gui_test::json_reply(200, R"([{"credential":"openai","configured":true,"label":"mine"}])"));
  f.home.gw().on("PUT", "/v1/me/provider-credentials/openai",
                 vb::gui_test::json_reply(200, R"({"credential":"openai","configured":true})"));
  f.home.gw().on("DELETE", "/v1/me/provider-credentials/openai", vb::gui_test::json_reply(200, "{}"));
  // Runs one operation and returns a copy of its JSON, because the event holding it dies with the
  // call. On failure it records the error and returns a null value, which the callers' later
  // checks then trip over.
  auto answer = [&](PersonalKeyOp op) {
    f.run(jobs::personal_keys::on_personal_key_requested(f.reply, std::move(op), *f.context, f.app->events(), false));
    auto done = f.only_event();
    auto& finished = std::get<HostUiEvent::PersonalKeyFinished>(done.value);
    EXPECT_TRUE(finished.result) << finished.result.error().message;
    return finished.result ? *finished.result : json::value();
  };
  const auto listed = answer(PersonalKeyOp{PersonalKeyOp::List{}});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.as_array()[0].at("credential"), "openai");
  EXPECT_EQ(listed.as_array()[0].at("label"), "mine");
  const auto stored =
      answer(PersonalKeyOp{PersonalKeyOp::Set{veltranquist_identifiers::CredentialId("openai"), "sk-2", "work"}});
  EXPECT_EQ(stored.at("credential"), "openai");
  // The gateway answered the DELETE with `{}`, so the credential name in this result comes from
  // the job's own operation and not from the reply.
  EXPECT_EQ(answer(PersonalKeyOp{PersonalKeyOp::Remove{veltranquist_identifiers::CredentialId("openai")}}),
            json::parse(R"({"credential":"openai"})"));
  const auto requests = f.home.gw().requests();
  ASSERT_EQ(requests.size(), 3u);
  // Requests are in call order: 0 is the list, 1 the store and 2 the removal.
  EXPECT_EQ(json::parse(requests[1].body), json::parse(R"({"api_key":"sk-2","label":"work"})"))
      << "the key goes to the gateway and nowhere else";
  // The canned reply contains no `api_key`, so this checks that the job does not add the submitted
  // key to the result it posts.
  EXPECT_EQ(stored.as_object().count("api_key"), 0u);
}

}  // namespace
