// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/hosts/handlers/profile.hpp>

#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/host_app.hpp>
#include <veltranquist_bridge/gui/error/profile_inputs.hpp>
#include <veltranquist_bridge/gui/error/sync.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/enrol/run.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/registry_refresh.hpp>

namespace veltranquist_bridge::gui::hosts::handlers::profile {

// Works in up to three steps: refresh the registry, gather the facts, then let the host build its
// profile. The first failure ends the task with an error naming that step, so after a failed
// refresh no facts are gathered. A host that needs no bridge profile skips the refresh. Both host
// and ctx are references used after a suspension, so they must outlive the task.
runtime::Task<std::expected<Boxed<integration::host_app::GeneratedProfile>, SharedGuiError>> generate(
    const integration::HostApp& host, BridgeContext& ctx,
    veltranquist_models::bridge::manifest::HostModelProtocols filters) {
  // The profile lists the servers the gateway grants right now.
  if (host.needs_bridge_profile()) {
    auto refreshed = co_await sync::registry_refresh::refresh_registry(ctx);
    if (!refreshed) co_return std::unexpected(share(GuiError::Sync{std::move(refreshed.error())}));
  }
  auto facts = co_await integration::enrol::run::gather_facts(ctx, std::move(filters));
  if (!facts) co_return std::unexpected(share(GuiError::ProfileInputs{std::move(facts.error())}));
  auto generated = host.generate_profile(facts->inputs_for(host.profile_identity()));
  if (!generated) {
    co_return std::unexpected(share(GuiError::HostApp{"host generate_profile", std::move(generated.error())}));
  }
  co_return std::move(*generated);
}

// An empty result means the count is unknown, which differs from zero: facts with three servers
// give 3, facts with an empty list give 0, and facts without a list give nothing.
std::optional<std::uint64_t> granted_servers(const integration::host_app::ProbeEnv& env) {
  const auto* facts = std::get_if<std::shared_ptr<const install::profile_inputs::ProfileFacts>>(&env.facts());
  // The order matters, as each test guards the next dereference: the variant may hold another
  // alternative, the shared pointer may be null, and the server list may be absent.
  if (facts == nullptr || !*facts || !(*facts)->servers) return std::nullopt;
  return (*facts)->servers->size();
}

}  // namespace veltranquist_bridge::gui::hosts::handlers::profile
