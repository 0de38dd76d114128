// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/hosts/handlers/profile.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/host_app.hpp>
#include <veltranquist_bridge/gui/error/profile_inputs.hpp>
#include <veltranquist_bridge/gui/error/sync.hpp>
#include <veltranquist_bridge/gui/hosts/events.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/enrol/run.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/registry_refresh.hpp>

namespace veltranquist_bridge::gui::hosts::handlers::profile {

using integration::host_app::ConfigFormat;

runtime::Task<void> on_profile_generate_requested(Reply reply_to, const integration::HostApp& host, BridgeContext& ctx,
                                                  veltranquist_models::bridge::manifest::HostModelProtocols filters,
                                                  UiEventProxy events, veltranquist_models::HostKind host_id) {
  HostUiEvent::ProfileGenerateFinished finished{host_id, std::unexpected(share(GuiError::NotAuthenticated{})),
                                                std::move(reply_to)};
  // The profile lists the servers the gateway grants right now.
  if (host.needs_bridge_profile()) {
    auto refreshed = co_await sync::registry_refresh::refresh_registry(ctx);
    if (!refreshed) {
      finished.result = std::unexpected(share(GuiError::Sync{std::move(refreshed.error())}));
      send_host_event(events, std::move(finished));
      co_return;
    }
  }
  auto facts = co_await integration::enrol::run::gather_facts(ctx, std::move(filters));
  if (!facts) {
    finished.result = std::unexpected(share(GuiError::ProfileInputs{std::move(facts.error())}));
  } else if (auto generated = host.generate_profile(facts->inputs_for(host.profile_identity())); !generated) {
    finished.result = std::unexpected(share(GuiError::HostApp{"host generate_profile", std::move(generated.error())}));
  } else {
    finished.result = std::move(*generated);
  }
  send_host_event(events, std::move(finished));
}

runtime::Task<void> on_profile_install_requested(Reply reply_to, const integration::HostApp& host, runtime::Runtime& rt,
                                                 std::string path, UiEventProxy events,
                                                 veltranquist_models::HostKind host_id) {
  HostUiEvent::ProfileInstallFinished finished{host_id, std::unexpected(share(GuiError::NotAuthenticated{})),
                                               std::move(reply_to)};
  try {
    // The work is a named local: g++ 12 destroys temporaries of a co_await expression twice.
    auto work = [&host, &path] { return host.install_profile(std::filesystem::path(path)); };
    auto installed = co_await runtime::spawn_blocking(rt, work);
    if (installed) {
      finished.result = events::ProfileInstallOutcome{path, std::move(installed->warnings)};
    } else {
      finished.result = std::unexpected(share(GuiError::HostApp{"host install_profile", std::move(installed.error())}));
    }
  } catch (const std::exception& e) {
    finished.result = std::unexpected(
        share(GuiError::Io{fsutil::IoError::other(std::string("profile install task join: ") + e.what())}));
  }
  send_host_event(events, std::move(finished));
}

std::optional<std::string> approval_hint(const integration::HostApp& host) {
  if (host.config_format() != ConfigFormat::Plist) return std::nullopt;
  return "macOS holds the profile until you approve it: open System Settings › General › Device Management, select "
         "the " +
         std::string(host.display_name()) +
         " profile and click Install. Until then this host correctly reports no profile.";
}

std::optional<std::uint64_t> granted_servers(const integration::host_app::ProbeEnv& env) {
  const auto* facts = std::get_if<std::shared_ptr<const install::profile_inputs::ProfileFacts>>(&env.facts());
  if (facts == nullptr || !*facts || !(*facts)->servers) return std::nullopt;
  return (*facts)->servers->size();
}

std::string ManagedServersUnverified::message() const {
  return "[" + std::string(veltranquist_models::bridge::host::as_str(host)) +
         "] the profile was written, but the installed managed MCP server list still differs from the " +
         std::to_string(granted) + " server(s) the gateway grants; the write did not reach the policy " + display_name +
         " reads";
}

}  // namespace veltranquist_bridge::gui::hosts::handlers::profile
