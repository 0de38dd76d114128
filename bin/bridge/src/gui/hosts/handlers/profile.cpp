// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/hosts/handlers/profile.hpp>

#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/host_app.hpp>
#include <veltranquist_bridge/gui/hosts/events.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::gui::hosts::handlers::profile {

using integration::host_app::ConfigFormat;

// Awaits the generation and posts exactly one finished event with its outcome, success or error,
// so the main-thread handler can answer the page through `reply_to`.
runtime::Task<void> on_profile_generate_requested(Reply reply_to, const integration::HostApp& host, BridgeContext& ctx,
                                                  veltranquist_models::bridge::manifest::HostModelProtocols filters,
                                                  UiEventProxy events, veltranquist_models::HostKind host_id) {
  // `generate` returns its failures as a value, so there is no early exit here: an error travels
  // inside the event just like a profile does.
  auto generated = co_await generate(host, ctx, std::move(filters));
  send_host_event(events, HostUiEvent::ProfileGenerateFinished{host_id, std::move(generated), std::move(reply_to)});
}

runtime::Task<void> on_profile_install_requested(Reply reply_to, const integration::HostApp& host, runtime::Runtime& rt,
                                                 std::string path, UiEventProxy events,
                                                 veltranquist_models::HostKind host_id) {
  // The result needs some value before the work has run, so it starts as an error. Each path below
  // overwrites it: success, a refused install, or an exception from the task.
  HostUiEvent::ProfileInstallFinished finished{host_id, std::unexpected(share(GuiError::NotAuthenticated{})),
                                               std::move(reply_to)};
  try {
    // The work is a named local: g++ 12 destroys temporaries of a co_await expression twice.
    auto work = [&host, &path] { return host.install_profile(std::filesystem::path(path)); };
    // `work` captures `host` and `path` by reference. `path` lives in this coroutine's frame,
    // which stays alive while suspended here; `host` has to outlive the job.
    auto installed = co_await runtime::spawn_blocking(rt, work);
    if (installed) {
      // `path` is copied, not moved, because `work` still refers to it.
      finished.result = events::ProfileInstallOutcome{path, std::move(installed->warnings)};
    } else {
      finished.result = std::unexpected(share(GuiError::HostApp{"host install_profile", std::move(installed.error())}));
    }
  } catch (const std::exception& e) {
    finished.result = std::unexpected(
        share(GuiError::Io{fsutil::IoError::other(std::string("profile install task join: ") + e.what())}));
  }
  // Sent after the try block so that a thrown task and a finished one report through the same
  // single event.
  send_host_event(events, std::move(finished));
}

// An empty result also means that no approval step exists; `on_install_finished` relies on that to
// decide whether the install can be verified at once.
std::optional<std::string> approval_hint(const integration::HostApp& host) {
  if (host.config_format() != ConfigFormat::Plist) return std::nullopt;
  return "macOS holds the profile until you approve it: open System Settings › General › Device Management, select "
         "the " +
         std::string(host.display_name()) +
         " profile and click Install. Until then this host correctly reports no profile.";
}

// With `granted` at 3 the text speaks of "the 3 server(s) the gateway grants". The host's id comes
// first in brackets, so the caller must not tag the message again.
std::string ManagedServersUnverified::message() const {
  return "[" + std::string(veltranquist_models::bridge::host::as_str(host)) +
         "] the profile was written, but the installed managed MCP server list still differs from the " +
         std::to_string(granted) + " server(s) the gateway grants; the write did not reach the policy " + display_name +
         " reads";
}

}  // namespace veltranquist_bridge::gui::hosts::handlers::profile
