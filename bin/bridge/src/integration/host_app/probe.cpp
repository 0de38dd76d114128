/*
 * Loads the device's profile facts into a `ProbeEnv` and turns what a host's reader found into a
 * snapshot. `for_bridge` keeps either the facts or the load error; `finish_probe` then asks
 * `desired_for` for the profile the host should have and classifies the readout against it. A
 * failed load or a failed host therefore still ends in a snapshot.
 */
#include <veltranquist_bridge/integration/host_app/probe.hpp>

#include <chrono>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>

namespace veltranquist_bridge::integration::host_app::probe {

ProbeEnv ProbeEnv::for_bridge(BridgeContext& ctx) {
  // Joins two steps that can fail into one result, so the code below handles a single error
  // whichever step produced it.
  auto loaded = [&]() -> std::expected<ProfileFacts, ProfileFactsError> {
    auto overrides = ProfileFacts::persisted_overrides(ctx.config());
    if (!overrides) return std::unexpected(overrides.error());
    return ProfileFacts::load(ctx.proxy().loopback(), *ctx.mcp_registry(), std::move(*overrides));
  }();
  if (!loaded) {
    obs::warn("veltranquist_bridge::integration::host_app::probe",
              "host profile facts are unreadable; host probes report their settings as unverifiable",
              {{"error", loaded.error().message()}});
    return ProbeEnv(std::make_shared<const ProfileFactsError>(std::move(loaded.error())));
  }
  return ProbeEnv(std::make_shared<const ProfileFacts>(std::move(*loaded)));
}

std::expected<drift::DesiredProfile, DesiredError> ProbeEnv::desired_for(const ProbeEnv& env, const HostApp& host) {
  // The stored error is shared, not rebuilt, so every host reports the same object. Past this test
  // the variant can only hold facts, which makes the `std::get` below certain to succeed.
  if (const auto* error = std::get_if<std::shared_ptr<const ProfileFactsError>>(&env.facts_))
    return std::unexpected(DesiredError::Facts{*error});
  const auto& facts = *std::get<std::shared_ptr<const ProfileFacts>>(env.facts_);
  auto desired = host.desired(facts.inputs_for(host.profile_identity()));
  if (!desired)
    return std::unexpected(DesiredError::Host{std::make_shared<const HostAppError>(std::move(desired.error()))});
  return std::move(*desired);
}

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge number in the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::unique_ptr<HostAppSnapshot> finish_probe(const HostApp& host, const ProbeEnv& env, ProfileReadout readout,
                                              const HostProcesses& processes, bool update_needs_approval) {
  const auto desired = ProbeEnv::desired_for(env, host);
  auto snap = std::make_unique<HostAppSnapshot>();
  snap->host_id = host.id();
  snap->display_name = host.display_name();
  // Must run before the moves below, which empty the readout's members.
  snap->profile_state = ProfileState::classify({readout.shown, readout.compared, desired, readout.error});
  snap->profile_source = std::move(readout.source);
  snap->profile_keys = std::move(readout.shown);
  snap->probe_error = readout.error ? std::move(readout.error) : processes.error;
  snap->host_running = processes.running;
  snap->host_processes = processes.paths;
  snap->app_installed = host.app_installed(env);
  snap->probed_at_unix = now_unix();
  snap->update_needs_approval = update_needs_approval;
  return snap;
}

}  // namespace veltranquist_bridge::integration::host_app::probe
