#include <veltranquist_bridge/gui/app.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/first_run/handlers.hpp>
#include <veltranquist_bridge/gui/handlers/auto_update.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/tasks.hpp>

namespace veltranquist_bridge::gui::app {

namespace {

// Seconds from `then` to `now`; a time in the future counts as 0.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

void GuiApp::about_to_wait(platform::ActiveLoop& loop) {
  using GS = state::GatewayStatus;
  // 1. The gap since the last tick tells a resume from sleep.
  const auto now_mono = services_.now();
  const auto gap = std::chrono::duration_cast<std::chrono::seconds>(now_mono - last_tick_);
  last_tick_ = now_mono;
  const bool resumed = gap >= kSleepGap;

  // 2. Gateway probe.
  AppStateSnapshot snapshot;
  if (!resumed) {
    snapshot = state_->snapshot();
    const auto& status = snapshot.gateway_status;
    if (status.is<GS::Unknown>()) {
      events().send_event(UiEvent::GatewayProbeRequested{std::nullopt});
    } else if (!status.is<GS::Probing>() && (!snapshot.last_probe_at_unix ||
                                             age(now_unix(), *snapshot.last_probe_at_unix) >= kGatewayProbeAgeSecs)) {
      events().send_event(UiEvent::GatewayProbeRequested{std::nullopt});
    }
  } else {
    log_info("resumed from sleep — re-probing gateway and hosts");
    probe_all_hosts();
    snapshot = state_->snapshot();
    if (!snapshot.gateway_status.is<GS::Probing>()) events().send_event(UiEvent::GatewayProbeRequested{std::nullopt});
  }

  // 3. The one automatic sync of this run.
  if (!auto_sync_done_ && snapshot.gateway_status.is<GS::Reachable>() && snapshot.verified_identity &&
      snapshot.token_file_present && !snapshot.sync_in_flight) {
    auto_sync_done_ = true;
    log_info("auto-sync on startup (rehydrating managed MCP registry)…");
    events().send_event(UiEvent::SyncRequested{std::nullopt});
  }

  // 4. Host probes that are stale and not running.
  snapshot = state_->snapshot();
  const auto now_secs = now_unix();
  for (const auto* host : integration::registry::host_apps()) {
    const auto* entry = snapshot.hosts.get(host->id());
    if (entry != nullptr) {
      if (entry->probing) continue;
      if (entry->snapshot && age(now_secs, entry->snapshot->probed_at_unix) < kHostProbeAgeSecs) continue;
    }
    events().send_event(hosts::HostUiEvent::ProbeRequested{host->id(), hosts::ProbeCause::Tick, std::nullopt});
  }

  // 5. The local proxy's probe.
  if (!snapshot.hosts.proxy_probing && age(now_secs, snapshot.hosts.proxy.probed_at_unix) >= kProxyProbeAgeSecs) {
    events().send_event(hosts::HostUiEvent::ProxyProbeRequested{std::nullopt});
  }

  // 6. Automatic update, when the gate admits one.
  snapshot = state_->snapshot();
  {
    using U = update::UpdateUiState;
    const auto& phase = snapshot.update.phase();
    const bool busy = std::holds_alternative<U::Downloading>(phase) || std::holds_alternative<U::Installing>(phase) ||
                      std::holds_alternative<U::Ready>(phase);
    if (snapshot.gateway_status.is<GS::Reachable>() && snapshot.verified_identity && !busy && services_.update_gate) {
      using veltranquist_bridge::update::automatic::Trigger;
      if (auto permit = services_.update_gate->begin(resumed ? Trigger::Wake : Trigger::Schedule)) {
        context_->tasks().spawn(handlers::auto_update::stage_automatically(events(), std::move(*permit), context_));
      }
    }
  }

  // 7. First-use time-out.
  snapshot = state_->snapshot();
  if (snapshot.first_run.active && age(now_secs, snapshot.first_run.started_at_unix) >= kFirstRunTimeoutSecs) {
    const auto timeout_error = "timed out after " + std::to_string(kFirstRunTimeoutSecs) + "s";
    state_->update_first_run([&](first_run::FirstRunState& run) {
      for (auto& host : run.hosts) {
        using S = first_run::StepStatus;
        if (host.status == S::Pending || host.status == S::Probing || host.status == S::Generating ||
            host.status == S::Installing) {
          host.status = S::Failed;
          host.error = timeout_error;
        }
      }
    });
    log_warn("First use: setup timed out; continuing with what succeeded.");
    first_run::handlers::finish(*this, false);
  }

  // 8. Drive status.
  tick_drive();

  // 9. Statistics.
  if (now_mono - last_stats_push_ >= kStatsPeriod) {
    last_stats_push_ = now_mono;
    events().send_event(UiEvent::ProxyStatsTick{});
  }

  // 10.
  loop.wait_for(kMaxSleep);
}

}  // namespace veltranquist_bridge::gui::app
