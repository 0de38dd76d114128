/*
 * Does the application's periodic work each time the event loop is about to sleep. about_to_wait
 * compares snapshots of the shared state with the clock and mostly queues events for the
 * dispatcher instead of doing the work itself. The snapshot is taken anew between steps, because
 * the state may have changed since the last one. tick_drive passes a changed drive status on to
 * the page, the tray and the desktop notifications. Flags, ages and sequence numbers guard the
 * steps, so that frequent ticks do not repeat work already done.
 */
#include <veltranquist_bridge/gui/app.hpp>

#include <algorithm>
#include <vector>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/drive/notice.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/first_run/handlers.hpp>
#include <veltranquist_bridge/gui/handlers/auto_update.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/gui/tray.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge/wire/drive.hpp>

namespace veltranquist_bridge::gui::app {

namespace {

// Seconds from `then` to `now`; a time in the future counts as 0.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

void GuiApp::about_to_wait(platform::ActiveLoop& loop) {
  using GS = state::GatewayStatus;
  // 1. The gap since the last tick tells a resume from sleep.
  const auto now_mono = services_.now();
  // The cast drops fractions, so 9.8 seconds count as 9. `last_tick_` moves on right after, so one
  // long gap counts as a resume only once.
  const auto gap = std::chrono::duration_cast<std::chrono::seconds>(now_mono - last_tick_);
  last_tick_ = now_mono;
  const bool resumed = gap >= kSleepGap;

  // 2. Gateway probe.
  AppStateSnapshot snapshot;
  if (!resumed) {
    snapshot = state_->snapshot();
    const auto& status = snapshot.gateway_status;
    // An unknown status asks for a probe at every tick until it changes. A known one waits until
    // its last probe is old enough, or asks at once if no time is recorded; a running probe is
    // left alone.
    if (status.is<GS::Unknown>()) {
      events().send_event(UiEvent::GatewayProbeRequested{std::nullopt});
    } else if (!status.is<GS::Probing>() && (!snapshot.last_probe_at_unix ||
                                             age(now_unix(), *snapshot.last_probe_at_unix) >= kGatewayProbeAgeSecs)) {
      events().send_event(UiEvent::GatewayProbeRequested{std::nullopt});
    }
  } else {
    log_info("resumed from sleep — re-probing gateway and hosts");
    // After a resume the age of earlier results is not looked at: what was learned before the
    // sleep may no longer hold.
    probe_all_hosts();
    snapshot = state_->snapshot();
    if (!snapshot.gateway_status.is<GS::Probing>()) events().send_event(UiEvent::GatewayProbeRequested{std::nullopt});
  }

  // 3. The one automatic sync of this run.
  if (!auto_sync_done_ && snapshot.gateway_status.is<GS::Reachable>() && snapshot.verified_identity &&
      snapshot.token_file_present && !snapshot.sync_in_flight) {
    // Set before the event is queued, so ticks that pass before the sync is under way do not queue
    // a second one. While a condition above is unmet the flag stays false and later ticks check
    // again.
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
      // A host with no entry, or with an entry but no result yet, falls through to the request
      // below. A result stamped ahead of the clock has age 0, not a huge wrapped number.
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
    // Ready counts as busy along with the two running phases, so no automatic update starts on top
    // of one that has come that far.
    const bool busy = std::holds_alternative<U::Downloading>(phase) || std::holds_alternative<U::Installing>(phase) ||
                      std::holds_alternative<U::Ready>(phase);
    if (snapshot.gateway_status.is<GS::Reachable>() && snapshot.verified_identity && !busy && services_.update_gate) {
      using veltranquist_bridge::update::automatic::Trigger;
      // The gate is asked last, so a permit is begun only when the other conditions hold; it then
      // moves into the spawned task.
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
        // Hosts in any other state keep it, so what has already succeeded is not overwritten. The
        // changes are made before `finish` runs, which then finds no host in these four states.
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
    // Set to the current time, not moved on by one period, so a long pause leads to one push and
    // not to a series.
    last_stats_push_ = now_mono;
    events().send_event(UiEvent::ProxyStatsTick{});
  }

  // 10.
  loop.wait_for(kMaxSleep);
}

// The count is wrapped around the translated line: at 0 the line is returned as it is, and at 3 it
// is passed with the count into "tray-editing-count".
std::string drive_line_text(const drive::status::DriveStatus& status) {
  const auto code = wire::drive::code_of(status);
  const std::string key = std::string("tray-drive-").append(verdict::to_text(code));
  auto line = i18n::t(key);
  if (const auto editing = status.editing_count(); editing > 0) {
    return i18n::t_args("tray-editing-count", {{"line", line}, {"count", editing}});
  }
  return line;
}

void GuiApp::tick_drive() {
  if (!drive_watch_ || !drive_watch_->has_changed()) return;
  drive_watch_->borrow_and_update();
  const auto status = context_->drive().snapshot();
  // Without a snapshot the step ends with the change already taken, so nothing is shown until the
  // watch reports another.
  if (!status) return;

  emit::emit(*this, "drive.changed", wire::drive::DriveStatusPayload::from(*status));
  if (auto& shown = tray()) tray::set_drive_line(*shown, drive_line_text(*status));

  if (!status->conflicts.empty()) {
    // Only the last conflict is named: with three in the list, the path and sibling of the third
    // fill the text.
    const auto& last = status->conflicts.back();
    notify_once(Signal::DriveConflict, i18n::t("drive-conflict-title"),
                i18n::t_args("drive-conflict-body", {{"path", last.path}, {"sibling", last.sibling}}));
  } else {
    // Clearing the signal once no conflict is left is what lets a later one notify again.
    clear_signal(Signal::DriveConflict);
  }

  if (const auto editing = status->editing_count(); editing > 0) {
    notify_once(Signal::DriveEditors, i18n::t("drive-editor-title"),
                i18n::t_args("drive-editor-body", {{"count", editing}}));
  } else {
    clear_signal(Signal::DriveEditors);
  }

  for (const auto& notice : status->notices) {
    // The list may still hold notices from earlier ticks; with the mark at 4 and numbers 3, 4 and
    // 5, only 5 is shown.
    if (notice.seq <= last_drive_notice_) continue;
    const auto text = drive::notice::notice_text(*status, notice);
    // One argument list serves both the title and the body.
    std::vector<i18n::Arg> args;
    args.reserve(text.args.size());
    for (const auto& [name, value] : text.args) args.emplace_back(name, value);
    if (desktop_) window::notify_user(*desktop_, i18n::t_args(text.title_key, args), i18n::t_args(text.body_key, args));
  }
  // Read from the last entry, so the list has to end with its newest notice.
  if (!status->notices.empty()) last_drive_notice_ = std::max(last_drive_notice_, status->notices.back().seq);
}

}  // namespace veltranquist_bridge::gui::app
