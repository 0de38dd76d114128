// The catalog view of the bridge profile's providers and the manifest's host views.
#include <veltranquist_bridge/gateway/manifest_hosts.hpp>
#include <veltranquist_bridge/gateway/model_view.hpp>
#include <veltranquist_json/codec.hpp>

#include <gtest/gtest.h>

namespace {

namespace mv = veltranquist_bridge::gateway::model_view;
namespace mh = veltranquist_bridge::gateway::manifest_hosts;
using veltranquist_models::HostKind;
using veltranquist_models::bridge::host::HostProduct;
using veltranquist_models::bridge::profile::AdvertisedLimits;
using veltranquist_models::bridge::profile::ProviderHealth;
using veltranquist_models::providers::ClientFamily;

// Sets the four fields that the view tests depend on and leaves the others of ProviderHealth at
// their defaults.
ProviderHealth provider(std::string name, std::vector<ClientFamily> clients, bool configured,
                        std::vector<std::string> models) {
  ProviderHealth p;
  p.name = std::move(name);
  p.clients = std::move(clients);
  p.configured = configured;
  p.models = std::move(models);
  return p;
}

TEST(GatewayCatalogView, ModelsShowUnderTheirFirstProvider) {
  const std::vector<ProviderHealth> providers = {
      provider("anthropic", {ClientFamily::Claude}, true, {"opus", "sonnet"}),
      provider("silent", {}, true, {"hidden"}),
      provider("bedrock", {ClientFamily::Claude, ClientFamily::OpenAI}, false, {"sonnet", "haiku"}),
      provider("openai", {ClientFamily::OpenAI}, true, {"gpt"}),
  };
  // A provider without clients is dropped along with its models, so "silent" and "hidden" vanish
  // and three groups remain. "sonnet" stays with anthropic, which lists it first, and bedrock
  // keeps only "haiku". An unconfigured provider still gets its group.
  auto groups = mv::catalog_models(providers);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].models, (std::vector<std::string>{"opus", "sonnet"}));
  EXPECT_EQ(groups[1].name, "bedrock");
  EXPECT_EQ(groups[1].models, std::vector<std::string>{"haiku"});
  // "haiku" is missing although bedrock serves Claude, as bedrock is not configured.
  EXPECT_EQ(mv::claude_models(groups), (std::vector<std::string>{"opus", "sonnet"}));

  // The two limits sit on either side of the threshold: 1,000,000 earns the [1m] variant and
  // 999,999 does not.
  const std::map<veltranquist_identifiers::ModelId, AdvertisedLimits> limits = {
      {veltranquist_identifiers::ModelId("opus"), {1'000'000, 0}},
      {veltranquist_identifiers::ModelId("sonnet"), {999'999, 0}}};
  // Only variants are returned, and "opus[1m]" appears once although the input holds both forms.
  // "unknown" has no limits and adds nothing.
  EXPECT_EQ(mv::with_context_variants({"opus", "opus[1m]", "sonnet", "unknown"}, limits),
            std::vector<std::string>{"opus[1m]"});
}

TEST(GatewayManifestHosts, SkillsTargetHostsAndProducts) {
  // Goes through the JSON decoder, so host names are read as they would be from a manifest. The
  // argument is a raw JSON array.
  auto skill = [](const char* hosts) {
    auto s = veltranquist_json::from_str<veltranquist_models::bridge::manifest::entries::SkillEntry>(
        std::string(R"({"id":"s","name":"s","description":"","file_path":"x","sha256":")") + std::string(64, 'a') +
        R"(","hosts":)" + hosts + "}");
    return s.value();
  };
  // An empty host list means no restriction, so the skill targets every host.
  const auto every = skill("[]");
  // A list with only unknown names matches nothing; it must not be treated like an empty one.
  const auto unknown = skill(R"(["vim"])");
  const auto codex = skill(R"(["codex-cli","emacs"])");
  EXPECT_TRUE(mh::skill_targets_host(every, HostKind::Hermes));
  EXPECT_TRUE(mh::skill_targets_product(every, HostProduct::OpenCode));
  EXPECT_FALSE(mh::skill_targets_host(unknown, HostKind::ClaudeCode));
  EXPECT_FALSE(mh::skill_targets_product(unknown, HostProduct::Claude));
  EXPECT_TRUE(mh::skill_targets_host(codex, HostKind::CodexCli));
  // Host kinds are matched exactly, while the product check below accepts codex-cli as part of
  // Codex.
  EXPECT_FALSE(mh::skill_targets_host(codex, HostKind::Codex));
  EXPECT_TRUE(mh::skill_targets_product(codex, HostProduct::Codex));
  // Pairs of skill id and unrecognised name, in input order; the known "codex-cli" is not
  // reported.
  EXPECT_EQ(mh::unknown_skill_hosts({every, unknown, codex}),
            (std::vector<std::pair<std::string, std::string>>{{"s", "vim"}, {"s", "emacs"}}));
}

}  // namespace
