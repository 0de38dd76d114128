#pragma once
// The enrolment and re-application runs against this device: the profile
// facts gathered once (configuration, the proxy port's owner, the signed-in
// bridge profile), then the targets one after another. Runtime tasks: callers
// include runtime/async.hpp.
#include <expected>
#include <optional>
#include <vector>

#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/enrol.hpp>
#include <veltranquist_bridge/integration/enrol/claude_code.hpp>
#include <veltranquist_bridge/integration/enrol/failure.hpp>
#include <veltranquist_bridge/integration/reapply.hpp>
#include <veltranquist_bridge/proxy/peer.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::integration::enrol::run {

using install::profile_inputs::HostModelProtocols;
using install::profile_inputs::ProfileFacts;

// Another install of the bridge on our proxy port would receive what a new
// profile sends; anything else there is left to the probes.
std::optional<ProfileInputsError> foreign_proxy(const proxy::peer::PeerIdentity& peer, std::uint16_t port);

runtime::Task<std::expected<ProfileFacts, ProfileInputsError>> gather_facts(BridgeContext& ctx,
                                                                            HostModelProtocols overrides);

runtime::Task<std::expected<std::vector<Report>, SelectionError>> enrol_hosts(BridgeContext& ctx, Selection selection,
                                                                              std::optional<HostSet> enabled,
                                                                              HostModelProtocols overrides);

runtime::Task<std::vector<reapply::Report>> reapply_stale_profiles(BridgeContext& ctx, HostModelProtocols overrides,
                                                                   bool unattended);

}  // namespace veltranquist_bridge::integration::enrol::run
