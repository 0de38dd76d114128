/*
 * Drives the first-use setup as a state machine whose steps live in the application's `first_run`
 * state. `request_sync` posts a sync; its result starts `provision`, which skips, enrols or probes
 * each pending agent, and the probed ones go on through profile generation and installation, each
 * step posted as an event and answered by a handler here. The handlers check an agent's current
 * status before advancing it, so late or unrelated results change nothing. Paths that settle an
 * agent or the sync lead to `try_finish`, which waits, runs one more sync for newly installed
 * agents, or ends the run.
 */
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/first_run/handlers.hpp>

#include <algorithm>
#include <vector>

#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/first_run/record.hpp>
#include <veltranquist_bridge/gui/hosts/state.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/integration/enrol/claude_code.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/wire/first_run.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::gui::first_run::handlers {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::first_run";
// Serves both as the reason stored with a skipped agent and as the log text.
constexpr std::string_view kNotEnabled = "not enabled on this instance";

std::string id_of(HostKind host) { return std::string(veltranquist_models::bridge::host::as_str(host)); }

std::optional<StepStatus> step_of(const FirstRunState& run, HostKind host) {
  for (const auto& h : run.hosts) {
    if (h.host == host) return h.status;
  }
  // An agent outside this run has no step. An empty optional equals no status, so the handlers'
  // checks drop its results.
  return std::nullopt;
}

// The agents the synced organisation enables; none when the sync failed.
std::vector<HostKind> enabled_hosts(app::GuiApp& app, bool ok) {
  // With an empty list, `provision` marks each pending agent as skipped.
  if (!ok) return {};
  auto listed = last_sync::last_synced_enabled_hosts();
  if (!listed) {
    app.log_error("First use: the synced host list could not be read (" + listed.error().message() +
                  "); no agent is set up");
    return {};
  }
  return listed->value_or(std::vector<HostKind>{});
}

// Settles this agent in one call, with no probe or profile events. Any outcome other than `Failed`
// counts as done.
void enrol_claude_code(app::GuiApp& app) {
  const auto report = integration::enrol::run::claude_code_report(*app.context());
  if (const auto* failed = std::get_if<integration::enrol::outcome::Failed>(&report.outcome)) {
    const auto text = integration::enrol::failure_text(*failed);
    app.log_error("[" + id_of(HostKind::ClaudeCode) + "] gateway routing not written: " + text);
    app.state()->set_first_run_host(HostKind::ClaudeCode, StepStatus::Failed, text);
    return;
  }
  app.log_info("[" + id_of(HostKind::ClaudeCode) + "] " + report.detail);
  app.state()->set_first_run_host(HostKind::ClaudeCode, StepStatus::Done, std::nullopt);
}

void provision(app::GuiApp& app, bool ok) {
  const auto enabled = enabled_hosts(app, ok);
  app.state()->set_first_run_phase(FirstRunPhase::Probing);
  bool probe_needed = false;
  for (const auto& host : app.state()->snapshot().first_run.hosts) {
    // Agents already past this point keep their status when a later sync comes in.
    if (host.status != StepStatus::Pending) continue;
    if (std::ranges::find(enabled, host.host) == enabled.end()) {
      app.state()->set_first_run_host(host.host, StepStatus::Skipped, std::string(kNotEnabled));
      app.log_info("[" + id_of(host.host) + "] " + std::string(kNotEnabled) + " — skipped");
    } else if (host.host == HostKind::ClaudeCode) {
      enrol_claude_code(app);
    } else {
      app.state()->set_first_run_host(host.host, StepStatus::Probing, std::nullopt);
      // One probe call covers all the agents marked here, so it is made once, after the loop has
      // set their statuses; a result arriving before `Probing` is set would be ignored.
      probe_needed = true;
    }
  }
  emit_setup_progress(app);
  if (probe_needed) app.probe_all_hosts();
}

}  // namespace

void emit_setup_progress(app::GuiApp& app) {
  const auto payload = wire::first_run::FirstRunPayload::from(app.state()->snapshot().first_run);
  try {
    emit::emit(app, "setup.progress", payload);
  } catch (const std::exception& e) {
    // A payload that cannot be sent costs only this progress update; the setup goes on and the
    // tray is still refreshed.
    obs::warn(kTarget, "first-run progress serialize failed", {{"error", std::string(e.what())}});
  }
  app.refresh_tray();
}

void request_sync(app::GuiApp& app) {
  // While agents are still unsettled the phase stays as it is; the sync's own status shows that it
  // is running.
  if (app.state()->snapshot().first_run.all_hosts_terminal()) app.state()->set_first_run_phase(FirstRunPhase::Syncing);
  app.state()->set_first_run_sync(StepStatus::Installing);
  emit_setup_progress(app);
  // The run's sync replaces the one automatic sync of the start-up.
  app.auto_sync_done() = true;
  app.events().send_event(UiEvent::SyncRequested{std::nullopt});
}

void on_sync_result(app::GuiApp& app, bool cancelled, bool ok) {
  // Returns before `sync_ok` is set, so a cancelled sync counts neither as a success nor as a
  // failure.
  if (cancelled) {
    app.state()->set_first_run_sync(StepStatus::Pending);
    app.log_info("First use: sync cancelled — retry when you are ready.");
    emit_setup_progress(app);
    emit::emit_state_if_changed(app);
    return;
  }
  app.state()->update_first_run([ok](FirstRunState& run) {
    // A failed first sync stays failed through the second one.
    if (!(run.reapplying && run.sync_ok == false)) run.sync_ok = ok;
    run.reapplying = false;
    run.sync = ok ? StepStatus::Done : StepStatus::Failed;
  });
  const auto run = app.state()->snapshot().first_run;
  // After the second sync no agent is pending, so provisioning is passed over and the run can
  // finish.
  if (std::ranges::any_of(run.hosts, [](const FirstRunHost& h) { return h.status == StepStatus::Pending; })) {
    provision(app, ok);
  }
  try_finish(app);
}

void on_probe_finished(app::GuiApp& app, HostKind host, bool app_not_installed) {
  // Only an agent this run is waiting on moves forward; a repeated result finds it already in
  // `Generating` and stops here.
  if (step_of(app.state()->snapshot().first_run, host) != StepStatus::Probing) return;
  if (app_not_installed) {
    app.state()->set_first_run_host(host, StepStatus::Skipped, std::nullopt);
    app.log_info("[" + id_of(host) + "] not installed on this machine — skipped");
    return try_finish(app);
  }
  app.state()->set_first_run_host(host, StepStatus::Generating, std::nullopt);
  app.state()->set_first_run_phase(FirstRunPhase::Installing);
  emit_setup_progress(app);
  app.events().send_event(hosts::HostUiEvent::ProfileGenerateRequested{host, std::nullopt});
}

void on_profile_generated(app::GuiApp& app, HostKind host, const std::optional<std::string>& error) {
  const auto snapshot = app.state()->snapshot();
  if (step_of(snapshot.first_run, host) != StepStatus::Generating) return;
  if (error) return fail_host(app, host, *error);
  const auto* entry = snapshot.hosts.get(host);
  if (entry == nullptr || !entry->last_generated) {
    return fail_host(app, host, "profile was generated but its path was not recorded");
  }
  app.state()->set_first_run_host(host, StepStatus::Installing, std::nullopt);
  emit_setup_progress(app);
  // The install step needs the path recorded by the generation step, hence the check above.
  app.events().send_event(hosts::HostUiEvent::ProfileInstallRequested{host, entry->last_generated->path, std::nullopt});
}

void on_profile_installed(app::GuiApp& app, HostKind host, const std::optional<std::string>& error) {
  if (step_of(app.state()->snapshot().first_run, host) != StepStatus::Installing) return;
  if (error) return fail_host(app, host, *error);
  app.state()->update_first_run([host](FirstRunState& run) {
    if (auto* h = run.host_mut(host)) {
      h->status = StepStatus::Done;
      h->error.reset();
    }
    // Installed after the sync ran: the agent needs the synced content again.
    if (run.sync != StepStatus::Pending) run.reapply_pending = true;
  });
  try_finish(app);
}

// One agent's failure does not stop the others; it may, however, be the last one awaited, so the
// end is checked.
void fail_host(app::GuiApp& app, HostKind host, std::string error) {
  app.state()->set_first_run_host(host, StepStatus::Failed, std::move(error));
  try_finish(app);
}

void try_finish(app::GuiApp& app) {
  const auto run = app.state()->snapshot().first_run;
  // Waits for a sync result, for each agent to settle and for a running second sync to report.
  if (!run.sync_ok || !run.all_hosts_terminal() || run.reapplying) {
    if (run.all_hosts_terminal()) app.state()->set_first_run_phase(FirstRunPhase::Syncing);
    emit_setup_progress(app);
    emit::emit_state_if_changed(app);
    return;
  }
  if (*run.sync_ok && run.reapply_pending) {
    app.state()->update_first_run([](FirstRunState& r) {
      // Cleared before the sync is requested, or each result would ask for another one. Example:
      // two agents install after a good sync; the first to finish only publishes progress, the
      // second triggers the extra sync, and its result finds the flag unset and reaches `finish`.
      r.reapply_pending = false;
      r.reapplying = true;
    });
    app.log_info("First use: applying settings to newly installed agents…");
    return request_sync(app);
  }
  finish(app, *run.sync_ok);
}

void finish(app::GuiApp& app, bool sync_ok) {
  const bool installed = app.state()->snapshot().first_run.any_host_installed();
  // One installed agent is enough: with a failed sync but an agent installed, the phase is still
  // `Complete`.
  app.state()->finish_first_run(sync_ok || installed ? FirstRunPhase::Complete : FirstRunPhase::Failed);
  // Written after the final phase is set, so the record is made from the finished state.
  record::write(app.state()->snapshot().first_run);
  if (sync_ok || installed) {
    app.log_info("First use: setup complete.");
  } else {
    app.log_error("First use: setup failed — see the errors above, then retry.");
  }
  emit_setup_progress(app);
  emit::emit_state_if_changed(app);
}

}  // namespace veltranquist_bridge::gui::first_run::handlers
