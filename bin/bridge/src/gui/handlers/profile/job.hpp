#pragma once
// The profile fetch's job itself, apart from the handlers that start it and
// take its result, so that those callers do not parse the page's profile records.
#include <expected>
#include <memory>
#include <optional>

#include <veltranquist_bridge/gui/error_fwd.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/wire/profile.hpp>
#include <veltranquist_models/bridge/gateway.hpp>

namespace veltranquist_bridge::gateway::http {
class Client;
}

namespace veltranquist_bridge::gui::handlers::profile {

// Who the account is: the gateway's whoami answer where it has one, else the
// snapshot's verified identity, plus the cached bearer's length and lifetime.
wire::profile::ProfileIdentity profile_identity(
    const gui::state::AppStateSnapshot& snapshot,
    const std::optional<veltranquist_models::bridge::gateway::WhoamiResponse>& whoami);

// Whoami, bridge profile and usage with the bearer already cached; never
// signs in by itself. The client must outlive the task.
// The result is the events' `JobResult` of the view, spelled out so that the job
// does not depend on the events.
runtime::Task<std::expected<std::shared_ptr<const wire::profile::ProfileView>, SharedGuiError>> build_profile(
    gui::state::AppStateSnapshot snapshot, const gateway::http::Client& http);

}  // namespace veltranquist_bridge::gui::handlers::profile
