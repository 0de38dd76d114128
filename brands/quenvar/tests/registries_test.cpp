// The host registries as this build's brand shapes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/integration/sync_only.hpp>

namespace reg = veltranquist_bridge::integration::registry;
using veltranquist_models::HostKind;

namespace {

// Checks that the run's writer list, the application list and single-host resolution agree about
// which hosts are offered. The first two are compared as whole vectors, so order counts as well as
// membership. Resolution returns a variant, and the test tells the outcomes apart by the
// alternative it holds.
TEST(QuenvarRegistries, WritersApplicationsAndResolution) {
  std::vector<std::string> emitters;
  for (const auto* w : reg::host_syncs()) emitters.emplace_back(w->emitter_id());
  EXPECT_EQ(emitters, (std::vector<std::string>{"claude-code", "claude-desktop", "cowork-artifacts", "cowork-plugins",
                                                "opencode", "hermes"}));
  // The writer registry itself keeps the Codex writer; only the run's list drops it.
  EXPECT_EQ(veltranquist_bridge::host_sync::registry().size(), 7u);

  std::vector<std::string> apps;
  for (const auto* a : reg::host_apps()) apps.emplace_back(veltranquist_models::bridge::host::as_str(a->id()));
  EXPECT_EQ(apps, (std::vector<std::string>{"claude-desktop", "codex", "opencode", "opencode-cli", "hermes"}));

  EXPECT_TRUE(reg::is_suppressed(HostKind::CodexCli));
  EXPECT_EQ(reg::find_host_by_id(HostKind::CodexCli), nullptr);
  EXPECT_TRUE(std::holds_alternative<reg::Suppressed>(reg::resolve_host(HostKind::CodexCli)));
  EXPECT_TRUE(std::holds_alternative<reg::SyncOnly>(reg::resolve_host(HostKind::ClaudeCode)));
  // Fatal on purpose: the next line's std::get would throw if Codex resolved to another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<reg::Local>(reg::resolve_host(HostKind::Codex)));
  // The Codex application carries CodexCli as its profile identity, although CodexCli itself is
  // suppressed as a host.
  EXPECT_EQ(std::get<reg::Local>(reg::resolve_host(HostKind::Codex)).app->profile_identity(), HostKind::CodexCli);
  EXPECT_EQ(veltranquist_bridge::integration::sync_only::sync_only_agents().size(), 1u);
}

}  // namespace
