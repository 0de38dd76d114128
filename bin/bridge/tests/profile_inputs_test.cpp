// The facts generated host profiles are computed from, one host's inputs, and
// the probe environment built on them.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/profile_cache.hpp>
#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway/model_view.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/host_app/unbuilt.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/mcp_registry/envelope.hpp>
#include <veltranquist_bridge/proxy/scoped_token.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_json/codec.hpp>

#include "fsutil_test_support.hpp"
#include "home_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace pi = veltranquist_bridge::install::profile_inputs;
namespace ha = veltranquist_bridge::integration::host_app;
namespace mv = veltranquist_bridge::gateway::model_view;
using veltranquist_models::HostKind;
using veltranquist_models::bridge::profile::BridgeProfileResponse;
using veltranquist_models::bridge::profile::ProviderHealth;
using veltranquist_models::providers::ClientFamily;

namespace {

vb::proxy::LoopbackEndpoint endpoint() { return {48217, vb::ids::LoopbackSecret("s3cret-loopback")}; }

// The three providers overlap on purpose. Two of them offer claude-haiku, so a merged list has to
// drop a duplicate, and the third serves the OpenAI family but is not configured, so its
// gemini-pro must stay out of every model list.
BridgeProfileResponse profile() {
  BridgeProfileResponse p;
  p.default_model = "claude-sonnet";
  p.organization_uuid = "org-1";
  ProviderHealth anthropic{"anthropic", "anthropic", {ClientFamily::Claude}, true, {"claude-sonnet", "claude-haiku"}};
  ProviderHealth openai{"openai", "openai", {ClientFamily::OpenAI}, true, {"gpt-5", "claude-haiku"}};
  ProviderHealth unset{"gemini", "gemini", {ClientFamily::Gemini, ClientFamily::OpenAI}, false, {"gemini-pro"}};
  unset.personal_key = true;
  p.providers = {anthropic, openai, unset};
  return p;
}

// Replaces the lookups that load() makes with fixed answers. Passing std::nullopt for `cached`
// means the lookup succeeded and found no profile, which is not the same as a failed lookup.
pi::FactSources sources(std::optional<BridgeProfileResponse> cached, bool servers_file) {
  pi::FactSources s;
  s.cached_profile = [cached]() -> pi::FactSources::CachedProfile { return cached; };
  // One server is returned whatever `servers_file` says. When a test then sees no servers, the
  // cause is the existence check and not an empty catalog.
  s.managed_servers = [](const vb::proxy::LoopbackEndpoint& e,
                         const vb::mcp_registry::McpRegistry&) -> pi::FactSources::ManagedServers {
    // The URL is built from the endpoint passed in, so the inputs can only show the right address
    // if load() hands its own endpoint on to this source.
    return std::vector<pi::McpServerEntry>{{"docs", e.mcp_url("docs"), {{"search", "allow"}}}};
  };
  s.servers_file_exists = [servers_file] { return servers_file; };
  return s;
}

// A host without a manifest entry gets the families of its kind, and an entry replaces them.
TEST(ModelView, FamiliesAndModelsOfAHost) {
  EXPECT_EQ(mv::HostClients::for_host({}, HostKind::ClaudeDesktop).tags(), (std::vector<std::string>{"claude"}));
  EXPECT_EQ(mv::HostClients::for_host({}, HostKind::Codex).tags(), (std::vector<std::string>{"openai"}));
  // The unknown family is dropped and leaves an empty list, but `from_manifest` stays true. An
  // entry with nothing usable in it therefore does not bring the host's default families back.
  const auto only_unknown = mv::HostClients::for_host({{HostKind::Hermes, {"klingon"}}}, HostKind::Hermes);
  EXPECT_TRUE(only_unknown.families.empty());
  EXPECT_TRUE(only_unknown.from_manifest);

  // The twin differs from the gemini provider in its name alone. It must be listed separately as
  // unconfigured, while the personal key the two share is reported once.
  auto providers = profile().providers;
  ProviderHealth twin = providers[2];
  twin.name = "gemini-eu";
  providers.push_back(twin);
  // Models follow the order of the providers, not that of the requested families: anthropic gives
  // claude-sonnet and claude-haiku, then openai adds gpt-5 and its second claude-haiku is dropped.
  // The gemini pair matches through OpenAI but is unconfigured, so it adds names to the provider
  // lists and no models.
  const auto view = mv::host_model_view(providers, {ClientFamily::OpenAI, ClientFamily::Claude});
  EXPECT_EQ(view.models, (std::vector<std::string>{"claude-sonnet", "claude-haiku", "gpt-5"}));
  EXPECT_EQ(view.unconfigured_providers, (std::vector<std::string>{"gemini", "gemini-eu"}));
  EXPECT_EQ(view.personal_key_providers, (std::vector<std::string>{"gemini"}));  // listed once, by credential
  EXPECT_TRUE(view.has_models);
}

// One set of facts serves several hosts: load() gathers them once, and inputs_for() narrows them
// to the families of the host asked for.
TEST(ProfileFacts, InputsPerHost) {
  auto facts =
      pi::ProfileFacts::load(endpoint(), {}, {{HostKind::Hermes, {"openai", "claude"}}}, sources(profile(), true));
  ASSERT_TRUE(facts) << facts.error().message();
  // Desktop has no entry in the overrides, so it keeps its default family claude. Only the
  // anthropic provider matches, which is why gpt-5 is absent here and present for Hermes.
  const auto desktop = facts->inputs_for(HostKind::ClaudeDesktop);
  EXPECT_EQ(desktop.base_url, "http://127.0.0.1:48217");
  EXPECT_EQ(desktop.models, (std::vector<std::string>{"claude-sonnet", "claude-haiku"}));
  EXPECT_EQ(desktop.default_model, "claude-sonnet");
  EXPECT_EQ(desktop.organization_uuid, "org-1");
  EXPECT_EQ(desktop.inference_headers.at("x-inference-protocol"), "claude");
  ASSERT_TRUE(desktop.servers);
  EXPECT_EQ(desktop.servers->at(0).url, "http://127.0.0.1:48217/mcp/docs");

  const auto hermes = facts->inputs_for(HostKind::Hermes);
  // The header keeps the order of the manifest entry, openai before claude, although the model
  // list below still begins with the anthropic models.
  EXPECT_EQ(hermes.inference_headers.at("x-inference-protocol"), "openai,claude");
  EXPECT_EQ(hermes.models, (std::vector<std::string>{"claude-sonnet", "claude-haiku", "gpt-5"}));
  // Every host has its own scoped token; none is the secret itself.
  EXPECT_NE(desktop.api_key, hermes.api_key);
  EXPECT_NE(desktop.api_key, "s3cret-loopback");
  // The token depends on nothing but the secret and the host kind, so it can be computed again
  // here and compared.
  EXPECT_EQ(hermes.api_key,
            vb::proxy::scoped_token::host_token(vb::ids::LoopbackSecret("s3cret-loopback"), HostKind::Hermes));

  // No cached profile and no servers file: empty models, no servers at all.
  auto bare = pi::ProfileFacts::load(endpoint(), {}, {}, sources(std::nullopt, false));
  ASSERT_TRUE(bare);
  const auto codex = bare->inputs_for(HostKind::CodexCli);
  EXPECT_TRUE(codex.models.empty());
  EXPECT_EQ(codex.default_model, std::nullopt);
  // The source would still have returned "docs", so the missing file decides. The result is no
  // list at all, which stays distinct from an empty list of servers.
  EXPECT_EQ(codex.servers, std::nullopt);
  // The protocol header comes from the host's families and not from the profile, so it is present
  // even when nothing is cached.
  EXPECT_EQ(codex.inference_headers.at("x-inference-protocol"), "openai");
  // A host listed with only unknown families sends no protocol header.
  auto unknown = pi::ProfileFacts::load(endpoint(), {}, {{HostKind::Hermes, {"x"}}}, sources(std::nullopt, false));
  EXPECT_TRUE(unknown->inputs_for(HostKind::Hermes).inference_headers.empty());
}

// Each part makes one source fail and checks that the message starts with the step that failed,
// followed by the cause.
TEST(ProfileFacts, TheFirstFailingSourceStopsTheLoad) {
  vb::fsutil_test::TempDir d;
  // Points the lookup of a stored secret at a folder that holds none. Otherwise a secret stored
  // for the account running the tests could be found, and the first load would succeed.
  vb::fsutil_test::ScopedEnv cfg("XDG_CONFIG_HOME", (d / "cfg").string());
  // No secret in this process and none stored: the profile cannot be computed.
  auto no_secret = pi::ProfileFacts::load({48217, std::nullopt}, {}, {}, sources(profile(), false));
  ASSERT_FALSE(no_secret);
  EXPECT_TRUE(no_secret.error().message().starts_with("loopback secret: ")) << no_secret.error().message();

  // The servers file has to exist in this part, because without it the facts carry no servers and
  // the resolver's failure would not matter.
  auto s = sources(profile(), true);
  s.managed_servers = [](const vb::proxy::LoopbackEndpoint&,
                         const vb::mcp_registry::McpRegistry&) -> pi::FactSources::ManagedServers {
    return std::unexpected(vb::fsutil::IoError::other("catalog unreadable"));
  };
  EXPECT_EQ(pi::ProfileFacts::load(endpoint(), {}, {}, s).error().message(),
            "resolve managed MCP servers: catalog unreadable");
  // Assigning a fresh set puts the working resolver back, so the profile lookup is the only source
  // that fails in this part.
  s = sources(profile(), false);
  s.cached_profile = []() -> pi::FactSources::CachedProfile {
    return std::unexpected(pi::ProfileFactsError::ProfileCache{
        vb::host_sync::error::CarriedError{"parse bridge-profile.json: eof", std::nullopt}});
  };
  EXPECT_EQ(pi::ProfileFacts::load(endpoint(), {}, {}, s).error().message(),
            "cached bridge profile: parse bridge-profile.json: eof");
}

// Runs load() with its default sources against a temporary home. Each case signs a user in, caches
// a profile, changes one thing and loads again.
TEST(ProfileFacts, TheBridgesOwnSourcesReadTheCachedProfileOfTheSignedInUser) {
  struct Case {
    std::string name;
    std::function<void(vb::home_test::TempHome&)> spoil;  // what goes wrong after the profile was cached
    std::vector<std::string> models;                      // the Desktop models, when the load succeeds
    std::string error_prefix;                             // else how its error begins
  };
  // A row with an empty `error_prefix` must load, and its `models` are then compared. Otherwise
  // the load must fail and `models` is not looked at.
  const std::vector<Case> cases{
      {"cached", [](vb::home_test::TempHome&) {}, {"claude-sonnet", "claude-haiku"}, ""},
      {"another gateway",
       [](vb::home_test::TempHome& h) {
         // The profile was remembered for gw.example. After the switch there is none for the
         // configured gateway, and that counts as a successful load with no models, not as an
         // error.
         h.write_config("gateway_url = \"https://other.example\"\n[pat]\nfile = \"~/pat.txt\"\n");
       },
       {},
       ""},
      {"damaged cache",
       [](vb::home_test::TempHome&) { vb::fsutil_test::spit(vb::auth::profile_cache::cache_path().value(), "{"); },
       {},
       "cached bridge profile: decode cached bridge profile "},
      {"unreadable config", [](vb::home_test::TempHome& h) { h.write_config("[pat\n"); }, {}, "load config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new home, so what one row spoils cannot reach the next.
    vb::home_test::TempHome h{false};
    vb::fsutil_test::spit(h.dir / "pat.txt", "vqb_pat_one.secret\n");
    h.write_config("gateway_url = \"https://gw.example\"\n[pat]\nfile = \"~/pat.txt\"\n");
    const auto config = h.load_config();
    // The token has three parts separated by dots, as a JWT does, with the last one empty. Its
    // `sub` must be the same user id that the profile is remembered under below, since that ties
    // the cached profile to the signed-in user.
    const std::string token = "eyJhbGciOiJub25lIn0." + vb::base64::encode_url_no_pad(R"({"sub":"u-1"})") + ".";
    // The binding is captured from the same config that the token is stored for, so the load that
    // follows sees a token belonging to its own credential.
    auto binding = vb::auth::cache::CredentialBinding::capture(config).value();
    ASSERT_TRUE(vb::auth::cache::write_bound_at(config, config.gateway(), {token, 3600, {}}, binding,
                                                vb::auth::cache::now_unix().value()));
    ASSERT_TRUE(vb::auth::profile_cache::remember(config.gateway(),
                                                  veltranquist_identifiers::UserId::try_new("u-1").value(), profile()));
    // This runs after both caches are filled, so any difference from the "cached" row is due to
    // this one change.
    c.spoil(h);

    auto facts = pi::ProfileFacts::load(endpoint(), {}, {});
    if (!c.error_prefix.empty()) {
      EXPECT_FALSE(facts);
      // EXPECT_FALSE does not leave the test, and error() may not be called on a result that holds
      // a value, hence the second check.
      if (!facts) {
        EXPECT_TRUE(facts.error().message().starts_with(c.error_prefix)) << facts.error().message();
      }
      continue;
    }
    ASSERT_TRUE(facts) << facts.error().message();
    const auto desktop = facts->inputs_for(HostKind::ClaudeDesktop);
    EXPECT_EQ(desktop.models, c.models);
    // A row without models also stands for "no profile found", so the organization must be missing
    // as well.
    EXPECT_EQ(desktop.organization_uuid, c.models.empty() ? std::nullopt : std::optional<std::string>("org-1"));
  }
}

TEST(ProfileFacts, PersistedOverridesComeFromTheStoredManifestOfThisGateway) {
  vb::fsutil_test::TempDir d;
  // The overrides come from `host_model_protocols`; the other fields are there so that the body
  // decodes as a manifest.
  const std::string payload =
      R"({"manifest_version":"2026-01-01T00:00:00Z-0000abcd","issued_at":"2026-01-01T00:00:00Z",)"
      R"("not_before":"2026-01-01T00:00:00Z","user_id":"user-1","plugins":[],"managed_mcp_servers":[],)"
      R"("revocations":[],"host_model_protocols":{"codex":["claude"]}})";
  // The folder holds one envelope at a time. Each call replaces the one before it, so the steps
  // below depend on their order.
  auto store = [&](const std::string& gateway, const std::string& body) {
    vb::mcp_registry::EnvelopeFragment f{*veltranquist_identifiers::ValidatedUrl::try_new(gateway),
                                         {body, veltranquist_models::bridge::ids::ManifestSignature("c2ln")},
                                         std::nullopt};
    ASSERT_TRUE(vb::mcp_registry::write_envelope(d.path(), f));
  };
  vb::config::Config cfg;
  cfg.gateway_url = veltranquist_identifiers::ValidatedUrl::try_new(std::string("https://gw.example.test")).value();
  const vb::config::ConfigLoad loaded = cfg;

  // Nothing is stored yet, which gives an empty map and not an error.
  auto none = pi::ProfileFacts::persisted_overrides_in(loaded, d.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The stored URL ends in a slash and the configured one does not, yet they must count as the
  // same gateway.
  store("https://gw.example.test/", payload);
  auto mine = pi::ProfileFacts::persisted_overrides_in(loaded, d.path());
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->at(HostKind::Codex), (std::vector<std::string>{"claude"}));

  // An envelope of a previous gateway gives no overrides.
  store("https://old.example.test", payload);
  EXPECT_TRUE(pi::ProfileFacts::persisted_overrides_in(loaded, d.path())->empty());

  // This envelope belongs to the configured gateway, so its body must decode. Valid JSON without
  // the manifest's fields is an error, not an empty set of overrides.
  store("https://gw.example.test", R"({"x":1})");
  auto bad = pi::ProfileFacts::persisted_overrides_in(loaded, d.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode stored manifest: ")) << bad.error().message();

  // Without a readable config there is no gateway to compare the envelope with, so the config
  // error is passed on.
  const vb::config::ConfigLoad unreadable = std::unexpected(
      vb::config::ConfigReadError{vb::config::ConfigReadError::Kind::Malformed, d / "c.toml", std::nullopt, "bad"});
  EXPECT_TRUE(
      pi::ProfileFacts::persisted_overrides_in(unreadable, d.path()).error().message().starts_with("load config: "));
}

// A ProbeEnv holds either the facts or the error that prevented them. The two kinds of
// DesiredError tell whether the facts or the host itself stood in the way.
TEST(ProbeEnv, DesiredProfilesAndUnreadableFacts) {
  const auto facts_error = std::make_shared<const pi::ProfileFactsError>(
      pi::ProfileFactsError::LoopbackSecret{vb::fsutil::IoError::other("no such file")});
  const ha::ProbeEnv broken(facts_error);
  // A host whose integration is not built yet.
  struct NotYet final : vb::integration::host_app::unbuilt::UnbuiltHostApp {
    HostKind id() const override { return HostKind::OpenCode; }
    std::string_view display_name() const override { return "OpenCode"; }
    vb::verdict::AppInstallState app_installed(const ha::ProbeEnv&) const override {
      return vb::verdict::AppInstallState::Unknown;
    }
    std::string_view install_action_label() const override { return ""; }
    std::string_view description() const override { return ""; }
    std::string_view icon_id() const override { return ""; }
    ha::ConfigFormat config_format() const override { return ha::ConfigFormat::Json; }
    std::string_view download_url() const override { return ""; }

   protected:
    // This name becomes the start of the `probe_error` text checked at the end of the test.
    std::string_view integration_name() const override { return "the OpenCode integration"; }
  };
  const NotYet not_yet;
  const auto* opencode = &not_yet;
  auto desired = ha::ProbeEnv::desired_for(broken, *opencode);
  ASSERT_FALSE(desired);
  // This host could not answer in any case, yet the facts error is what comes back, so unreadable
  // facts take precedence over the host's own error.
  EXPECT_NE(desired.error().as<ha::DesiredError::Facts>(), nullptr);
  EXPECT_EQ(desired.error().message(), "loopback secret: no such file");

  auto facts = pi::ProfileFacts::load(endpoint(), {}, {}, sources(std::nullopt, false));
  const ha::ProbeEnv ok(std::make_shared<const pi::ProfileFacts>(std::move(*facts)));
  // A host whose integration is not built cannot say what it wants.
  desired = ha::ProbeEnv::desired_for(ok, *opencode);
  ASSERT_FALSE(desired);
  EXPECT_NE(desired.error().as<ha::DesiredError::Host>(), nullptr);

  // A probe still yields a snapshot when it can verify nothing. `probe_error` gives the host's own
  // reason here, not the missing secret, and `host_running` is empty because "unknown" differs
  // from "not running".
  const auto snap = opencode->probe(broken);
  EXPECT_EQ(snap->host_id, HostKind::OpenCode);
  EXPECT_EQ(snap->profile_state.code(), vb::verdict::ProfileCode::Unverifiable);
  EXPECT_EQ(snap->probe_error, "the OpenCode integration is not part of this build");
  EXPECT_EQ(snap->host_running, std::nullopt);
  EXPECT_GT(snap->probed_at_unix, 0u);
}

TEST(ProbeEnv, ForTheBridgeKeepsAndLogsTheFactsFailureOnce) {
  vb::fsutil_test::TempDir d;
  // All four variables lead into the temporary folder, so no secret or config of the account
  // running the tests can be picked up.
  vb::fsutil_test::ScopedEnv home("HOME", (d / "home").string());
  vb::fsutil_test::ScopedEnv cfg("XDG_CONFIG_HOME", (d / "cfg").string());
  vb::fsutil_test::ScopedEnv data("XDG_DATA_HOME", (d / "data").string());
  vb::fsutil_test::ScopedEnv state("XDG_STATE_HOME", (d / "state").string());
  auto ctx = vb::BridgeContext::start(vb::ProxyMode::Attach);
  ASSERT_TRUE(ctx);
  // The capture starts after the context, so it counts only what is logged from for_bridge()
  // onwards.
  vb::obs::capture::Capture cap;
  // Attached to no proxy and with no secret stored, the facts cannot be read.
  const auto env = ha::ProbeEnv::for_bridge(**ctx);
  const auto* error = std::get_if<std::shared_ptr<const pi::ProfileFactsError>>(&env.facts());
  ASSERT_NE(error, nullptr);
  EXPECT_NE((*error)->as<pi::ProfileFactsError::LoopbackSecret>(), nullptr);
  const auto logged =
      cap.with_message("host profile facts are unreadable; host probes report their settings as unverifiable");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "veltranquist_bridge::integration::host_app::probe");
  EXPECT_EQ(logged[0].field("error"), (*error)->message());
  // Every host reports the same shared failure.
  for (const auto* app : vb::integration::registry::host_apps()) {
    auto desired = ha::ProbeEnv::desired_for(env, *app);
    ASSERT_FALSE(desired);
    // This compares pointers, not texts: each host must hand out the very error object kept in the
    // environment.
    EXPECT_EQ(desired.error().as<ha::DesiredError::Facts>()->error, *error);
  }
  // Counting again after the loop shows that asking for every host's desired profile logged
  // nothing more.
  EXPECT_EQ(
      cap.with_message("host profile facts are unreadable; host probes report their settings as unverifiable").size(),
      1u);
}

}  // namespace
