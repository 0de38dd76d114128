#pragma once
// The update check and install as their jobs run them, apart from the
// handlers, so that those callers do not parse the desktop error.
#include <cstdint>
#include <expected>
#include <string>

#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/update/ui_state.hpp>

namespace veltranquist_bridge::gateway::http {
class Client;
}

namespace veltranquist_bridge::gui::handlers::update {

// What every update request is sent with: the configured gateway and a bearer.
struct UpdateAuth {
  std::string gateway;
  std::string bearer;  // never logged
};
// The cached bearer or a fresh one from the credential chain under the day's
// stable session id. The client must outlive the task.
runtime::Task<std::expected<UpdateAuth, GuiError>> authenticate_for_update(const gateway::http::Client& http);

// The share of a download as a whole percentage, 0 without a total.
std::uint8_t percent_of(std::uint64_t received, std::uint64_t total);

// The download's progress as `UpdateProgress` events of `version` on `events`;
// the install and the automatic staging report alike.
::veltranquist_bridge::update::Progress report_progress(UiEventProxy events, std::string version);

// The check and the install as their jobs run them; the install reports its
// download on `events`. The client must outlive the tasks.
runtime::Task<events::JobResult<::veltranquist_bridge::update::UpdateUiState>> check_for_update(
    const gateway::http::Client& http);
runtime::Task<events::JobResult<InstalledUpdate>> install_update(const gateway::http::Client& http,
                                                                 std::string offered_version, UiEventProxy events);

}  // namespace veltranquist_bridge::gui::handlers::update
