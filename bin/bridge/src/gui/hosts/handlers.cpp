/*
 * Carries out the per-agent events, both the page's requests and the results of background jobs. A
 * typical request handler resolves the host, logs the action and spawns a task that takes the
 * reply target along; the result comes back as another event through handle_host_event, where it
 * updates the state, refreshes tray and page, and answers whoever waits. Probes carry a sequence
 * number so that a late result cannot replace a newer one. Saved preferences and changed personal
 * keys lead to a sync, and a finished repair leads to a new probe.
 */
#include <veltranquist_bridge/gui/hosts/handlers.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/first_run/handlers.hpp>
#include <veltranquist_bridge/gui/hosts.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/pending.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/preferences.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/probe.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/profile_events.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/repair.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/replies.hpp>
#include <veltranquist_bridge/gui/hosts/resolve.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/reapply.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/sync/summary.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge/text_join.hpp>
#include <veltranquist_bridge/wire/hosts_proxy.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::gui::hosts::handlers {

using veltranquist_models::HostKind;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

std::string id_of(HostKind host) { return std::string(veltranquist_models::bridge::host::as_str(host)); }
std::string tagged(HostKind host, std::string_view text) { return "[" + id_of(host) + "] " + std::string(text); }

// Wraps a text as a failed result, for handlers that answer through send_result whether they
// succeeded or not.
Result host_failure(std::string text) {
  return std::unexpected(BridgeError(ErrorScope::Host, ErrorCode::Internal, std::move(text)));
}

// Members of an initializer list are const, so each value is copied into the object. A key given
// twice keeps its last value.
boost::json::value object_of(std::initializer_list<std::pair<std::string_view, boost::json::value>> members) {
  boost::json::object o;
  for (const auto& [key, value] : members) o[key] = value;
  return boost::json::value(std::move(o));
}

void spawn(app::GuiApp& app, runtime::Task<> task) { app.context()->tasks().spawn(std::move(task)); }

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::hosts::handlers";

using E = HostUiEvent;
using integration::ProfileState;
using integration::StaleReason;
using personal_keys::PersonalKeyOp;
using wire::ipc::IpcReplyPayload;

// Returns a callable rather than a finished environment, so the environment is built when the job
// asks for it. The context must outlive every job that holds this callable.
EnvSource env_source(const app::GuiApp& app) {
  // A plain pointer: a job must not keep the context alive, or the last
  // reference could be dropped on one of the context's own workers.
  return [ctx = app.context().get()] { return integration::host_app::ProbeEnv::for_bridge(*ctx); };
}

// A plain reply, sent only when someone waits for it.
void reply_error(app::GuiApp& app, const Reply& reply_to, BridgeError error) {
  if (!reply_to) return;
  emit::send_reply(app, reply_to->mount, reply_to->id, IpcReplyPayload::failure(std::move(error)));
}

// Worded to complete the repair's log line, "configuration profile is out of date — the proxy port
// moved; re-applying it" for instance. A value outside the enumerators gets the same text as
// Settings.
std::string_view stale_reason_text(StaleReason reason) {
  switch (reason) {
    case StaleReason::LoopbackSecret: return "its credential is from an earlier release";
    case StaleReason::ProxyPort: return "the proxy port moved";
    case StaleReason::ManagedServers: return "its managed MCP server list is behind the gateway";
    case StaleReason::ModelList: return "its model list is behind the gateway";
    case StaleReason::Settings: return "its settings are behind what this release writes";
  }
  return "its settings are behind what this release writes";
}

// Quits the application at once and leaves the rest of the restart to a task. The page hears
// "restarted" as soon as that task is spawned, without waiting for its outcome. If quitting fails,
// no task is started and the same text goes to the log and the page.
void on_restart(app::GuiApp& app, E::RestartRequested& e) {
  const auto* host = resolve::resolve_agent_host(app, e.host_id, "restart", e.reply_to);
  if (host == nullptr) return;
  const std::string name(host->display_name());
  if (auto quit = host->quit(); !quit) {
    const auto text =
        "could not quit " + name + ": " + quit.error().message() + " — quit it yourself and open it again";
    app.log_error(text);
    return emit::send_result(app, e.reply_to, host_failure(text));
  }
  app.log_info(tagged(e.host_id, "quit " + name + " to restart it"));
  spawn(app, pending::on_restart_requested(*host, app.context()->runtime(), app.events(), e.host_id));
  emit::send_result(app, e.reply_to, object_of({{"restarted", true}}));
}

// The state hands out a sequence number when the probe may start and nothing when it may not, in
// which case a waiting caller gets a Conflict. The state is also told whether a tick or a person
// asked. The number travels with the job and decides in on_probe_finished whether the result still
// counts.
void on_probe_requested(app::GuiApp& app, E::ProbeRequested& e) {
  const auto* host = resolve::resolve_agent_host(app, e.host_id, "re-verify", e.reply_to);
  if (host == nullptr) return;
  if (e.cause == ProbeCause::Manual) app.log_info(tagged(e.host_id, "re-verifying profile and process"));
  const auto seq = app.state()->begin_host_probe(e.host_id, e.cause == ProbeCause::Tick);
  if (!seq) {
    return reply_error(app, e.reply_to, BridgeError(ErrorScope::Host, ErrorCode::Conflict, "probe already in flight"));
  }
  spawn(app, probe::on_probe_requested(std::move(e.reply_to), *host, app.context()->runtime(), app.events(),
                                       env_source(app), *seq, e.host_id, e.cause));
}

// The host with its sequence number, or none for the proxy, tells the state which probe ended.
// This comes first so that the tray and the page are refreshed from the updated state.
void on_probe_failed(app::GuiApp& app, E::ProbeFailed& e) {
  app.state()->finish_failed_probe(e.host_id);
  app.log_error(e.error);
  reply_error(app, e.reply_to, BridgeError::internal(e.error));
  app.refresh_tray();
  emit::emit_state_if_changed(app);
}

// A Cowork session appeared while enabling Cowork waits for one: sync so the
// organisation's plugins reach it.
void maybe_enable_cowork(app::GuiApp& app, const AppStateSnapshot& before, HostKind host) {
  // The state checks come before the session lookup, which is reached only for ClaudeDesktop and
  // only when the last sync put the enabling off. While a sync is running nothing is asked for; a
  // later tick probe can check again.
  if (host != HostKind::ClaudeDesktop || before.sync_in_flight || !before.last_sync_report) return;
  if (!before.last_sync_report->cowork_enable_deferred(host)) return;
  auto target = integration::cowork_plugins::resolve::resolve_target();
  // An error, an ambiguous session included, is treated like no session: no sync is requested.
  if (!target || !*target) return;
  app.log_info(tagged(host, "Cowork session detected — syncing to enable the org plugins"));
  request_sync(app.events());
}

// Re-applies a stale profile without being asked, provided that the gateway is reachable, the
// identity is verified and the first-use flow is not active. Absent and partial profiles are left
// alone. The first stale tick that passes these checks enters the host in the repair set and goes
// on; for the second the insert reports a duplicate and the method returns.
void maybe_repair(app::GuiApp& app, const AppStateSnapshot& before, HostKind host, const ProfileState& profile) {
  const auto* stale = profile.as<ProfileState::Stale>();
  if (stale == nullptr || !before.gateway_status.is<gui::state::GatewayStatus::Reachable>() ||
      !before.verified_identity || before.first_run.active) {
    return;
  }
  // At most once per host and run: a repair that cannot finish unattended
  // must not be retried on every tick.
  if (!app.unattended_repairs().insert(host).second) return;
  // The host is in the repair set by now, so one that is not registered will not be looked up
  // again on the next tick.
  const auto* registered = integration::registry::find_host_by_id(host);
  if (registered == nullptr) return;
  app.log_info(tagged(host, "configuration profile is out of date — " + std::string(stale_reason_text(stale->cause)) +
                                "; re-applying it"));
  spawn(app, repair::repair_stale_unattended(*app.context(), *registered, env_source(app), before.host_model_filters,
                                             app.events(), host));
}

// Stores a probe result, tells the page, and on ticks starts the automatic follow-ups. All that is
// needed from the result later is copied first, since storing it moves the snapshot out of the
// event.
void on_probe_finished(app::GuiApp& app, E::ProbeFinished& e) {
  if (!e.snapshot) return;
  const auto health = profile_health_text(*e.snapshot, app.context()->proxy().loopback().port);
  // Taken before the new result is stored: it supplies the previous values for the change test and
  // the sync and gateway status for the follow-ups.
  const auto before = app.state()->snapshot();
  std::optional<integration::HostAppSnapshot> previous;
  if (const auto* entry = before.hosts.get(e.host_id); entry != nullptr) previous = entry->snapshot;
  const auto profile = e.snapshot->profile_state;
  const auto running = e.snapshot->host_running;
  const bool not_installed = e.snapshot->app_installed == verdict::AppInstallState::NotInstalled;

  // The state refuses a result whose sequence number is no longer current. Nothing is shown or
  // repaired on its account, but a waiting caller still gets an answer, marked as superseded.
  if (!app.state()->apply_host_snapshot(e.host_id, e.seq, std::move(*e.snapshot))) {
    obs::debug(kTarget, "superseded host probe result discarded", {{"host_id", id_of(e.host_id)}});
    return emit::send_result(app, e.reply_to, object_of({{"superseded", true}}));
  }
  app.refresh_tray();
  emit::emit_host_changed(app, e.host_id);

  if (e.cause == ProbeCause::Manual) {
    app.log_info(tagged(e.host_id, "re-verify complete — " + health));
  } else {
    // Ticks are logged only when the profile code or the running state differs, so steady hosts do
    // not fill the activity list. A first result has nothing to compare with and stays silent, as
    // does a stale profile whose cause changes while its code remains the same.
    if (previous && (previous->profile_state.code() != profile.code() || previous->host_running != running)) {
      app.log_info(tagged(e.host_id, "state changed — " + health));
    }
    // The follow-ups belong to ticks alone. A finished repair asks for a Manual probe, so its own
    // check cannot set off another repair or sync from here.
    maybe_enable_cowork(app, before, e.host_id);
    maybe_repair(app, before, e.host_id, profile);
  }

  // The row comes from a fresh snapshot that includes the stored result, and it is built before
  // the first-use flow reacts to the probe. An agent without a row is answered with null.
  auto row = single_host_payload(app.state()->snapshot(), e.host_id);
  if (app.state()->first_run_active()) first_run::handlers::on_probe_finished(app, e.host_id, not_installed);
  emit::send_result(app, e.reply_to, object_of({{"snapshot", row ? std::move(*row) : boost::json::value(nullptr)}}));
}

// Proxy probes have no sequence number; the state's probing mark admits one at a time, and a
// second request is answered with a Conflict.
void on_proxy_probe_requested(app::GuiApp& app, E::ProxyProbeRequested& e) {
  auto url = app.state()->first_configured_proxy_url();
  if (!app.state()->mark_proxy_probing()) {
    return reply_error(app, e.reply_to,
                       BridgeError(ErrorScope::Proxy, ErrorCode::Conflict, "proxy probe already in flight"));
  }
  spawn(app,
        probe::on_proxy_probe_requested(std::move(e.reply_to), std::move(url), app.context()->runtime(), app.events()));
}

void on_proxy_probe_finished(app::GuiApp& app, E::ProxyProbeFinished& e) {
  if (e.health) app.state()->apply_proxy_health(std::move(*e.health));
  app.refresh_tray();
  // Built after the result is stored, and used for both the "proxy.changed" event and the reply,
  // so the two carry the same data.
  const auto row = wire::hosts::ProxyPayload::from(app.state()->snapshot().hosts.proxy);
  emit::emit(app, "proxy.changed", row);
  emit::emit_state_if_changed(app);
  emit::send_result(app, e.reply_to, object_of({{"health", veltranquist_json::to_raw(row)}}));
}

// Three requests are told apart: no list returns to the host's default, an empty list admits all
// models, and a filled list limits them to the named protocols. The logging must come before the
// spawn, which moves the list into the task.
void on_model_filter_requested(app::GuiApp& app, E::ModelFilterSetRequested& e) {
  const auto* host = resolve::resolve_agent_host(app, e.host_id, "model filter", e.reply_to);
  if (host == nullptr) return;
  if (!e.protocols) {
    app.log_info(tagged(e.host_id, "model filter cleared (host default)"));
  } else if (e.protocols->empty()) {
    app.log_info(tagged(e.host_id, "model filter → all models"));
  } else {
    app.log_info(tagged(e.host_id, "model filter → " + text::join(*e.protocols, ", ")));
  }
  spawn(app, model_filter::on_model_filter_set_requested(std::move(e.reply_to), std::move(e.protocols), *app.context(),
                                                         app.events(), e.host_id));
}

// A gateway preference was written: sync so the agents' files follow it.
Result preference_written(app::GuiApp& app, HostKind host, const std::expected<void, SharedGuiError>& result,
                          std::string_view saved, std::string_view failed, boost::json::value answer) {
  // A failed write is logged and returned with the same text, and no sync is requested because
  // there is nothing new for the agents' files to follow.
  if (!result) {
    const auto line = tagged(host, std::string(failed) + ": " + result.error()->message());
    app.log_error(line);
    return host_failure(line);
  }
  app.log_info(tagged(host, saved));
  request_sync(app.events());
  return answer;
}

// The success answer is prepared before the result is examined; preference_written drops it when
// the write failed and returns the error in its place.
void on_model_filter_finished(app::GuiApp& app, E::ModelFilterSetFinished& e) {
  auto answer =
      preference_written(app, e.host_id, e.result, "model filter saved; re-syncing", "model filter update failed",
                         object_of({{"host_id", boost::json::value(id_of(e.host_id))}}));
  emit::send_result(app, e.reply_to, std::move(answer));
}

// The host is not resolved first, as the other requests do, because that step would look for a
// registered application.
void on_enabled_requested(app::GuiApp& app, E::EnabledSetRequested& e) {
  // Any agent kind: sync-only agents are enabled at the gateway as well.
  app.log_info(tagged(e.host_id, std::string(e.enabled ? "turning on" : "turning off") + " for this account"));
  spawn(app,
        enabled::on_enabled_set_requested(std::move(e.reply_to), *app.context(), app.events(), e.host_id, e.enabled));
}

// The reply repeats the requested setting with the host id, taken from the event and not read back
// from the state.
void on_enabled_finished(app::GuiApp& app, E::EnabledSetFinished& e) {
  auto answer = preference_written(
      app, e.host_id, e.result, "enable preference saved; re-syncing", "enable preference update failed",
      object_of({{"host_id", boost::json::value(id_of(e.host_id))}, {"enabled", e.enabled}}));
  emit::send_result(app, e.reply_to, std::move(answer));
}

// Reports how an unattended repair ended, at a level that fits the outcome: information when it
// was applied or waits for the OS, a warning when the user has to act, an error when it failed.
// Warnings from the report are logged in each case.
void on_repair_finished(app::GuiApp& app, E::UnattendedRepairFinished& e) {
  namespace o = integration::reapply::outcome;
  const auto& outcome = e.report->outcome;
  if (std::holds_alternative<o::Reapplied>(outcome)) {
    app.log_info(tagged(e.host_id, "configuration profile refreshed"));
  } else if (const auto* pending = std::get_if<o::Pending>(&outcome)) {
    app.log_info(
        tagged(e.host_id, "configuration profile handed to the OS; approve it to finish (" + pending->detail + ")"));
  } else if (std::holds_alternative<o::Declined>(outcome)) {
    app.log_warn(
        tagged(e.host_id, "configuration profile needs your approval to refresh — use Repair in the Agents tab"));
  } else if (const auto* failed = std::get_if<o::Failed>(&outcome)) {
    app.log_error(tagged(e.host_id, "configuration profile refresh failed: " + repair::failure_text(*failed)));
  }
  for (const auto& warning : e.report->warnings) app.log_warn(tagged(e.host_id, warning));
  // Probes again whatever the outcome, so that the row shows the profile as it now stands. No one
  // waits for a reply, because the repair was not requested by the page.
  send_host_event(app.events(), E::ProbeRequested{e.host_id, ProbeCause::Manual, std::nullopt});
}

// Setting or removing a key can change which models are available, so both ask for a sync
// afterwards; any other operation clears the flag. The flag is passed to the job and returns in
// the finished event. The credential is logged before the operation is moved into the task.
void on_personal_key_requested(app::GuiApp& app, E::PersonalKeyRequested& e) {
  // Only the credential id is ever written out, never the key or its label.
  bool resync = true;
  if (const auto* set = std::get_if<PersonalKeyOp::Set>(&e.op.value)) {
    app.log_info("personal key: verifying and storing for " + set->credential.as_str());
  } else if (const auto* remove = std::get_if<PersonalKeyOp::Remove>(&e.op.value)) {
    app.log_info("personal key: removing for " + remove->credential.as_str());
  } else {
    resync = false;
  }
  spawn(app, personal_keys::on_personal_key_requested(std::move(e.reply_to), std::move(e.op), *app.context(),
                                                      app.events(), resync));
}

// A sync follows only when the operation succeeded and was one that changes keys. The error
// message has to be read before the last line moves the result into the reply.
void on_personal_key_finished(app::GuiApp& app, E::PersonalKeyFinished& e) {
  if (e.result && e.resync) {
    app.log_info("personal keys changed; re-syncing hosts with the new model list");
    request_sync(app.events());
  } else if (!e.result) {
    app.log_error("personal key: " + e.result.error().message);
  }
  emit::send_result(app, e.reply_to, std::move(e.result));
}

}  // namespace

// The single entry point for host events. The event is taken by value and visited as non-const, so
// that handlers can move snapshots, reply targets and lists out of it.
void handle_host_event(app::GuiApp& app, HostUiEvent event) {
  std::visit(
      [&app](auto& e) {
        using T = std::decay_t<decltype(e)>;
        // The branches are chosen at compile time for each case type. The final assertion depends
        // on T, so it fires only when a case of the variant has no branch, and a new event cannot
        // be dropped silently.
        if constexpr (std::is_same_v<T, E::RestartRequested>)
          on_restart(app, e);
        else if constexpr (std::is_same_v<T, E::ProbeFailed>)
          on_probe_failed(app, e);
        else if constexpr (std::is_same_v<T, E::ProbeRequested>)
          on_probe_requested(app, e);
        else if constexpr (std::is_same_v<T, E::ProbeFinished>)
          on_probe_finished(app, e);
        else if constexpr (std::is_same_v<T, E::ProfileGenerateRequested>)
          on_generate_requested(app, e);
        else if constexpr (std::is_same_v<T, E::ProfileGenerateFinished>)
          on_generate_finished(app, e);
        else if constexpr (std::is_same_v<T, E::ProfileInstallRequested>)
          on_install_requested(app, e);
        else if constexpr (std::is_same_v<T, E::ProfileInstallFinished>)
          on_install_finished(app, e);
        else if constexpr (std::is_same_v<T, E::ProxyProbeRequested>)
          on_proxy_probe_requested(app, e);
        else if constexpr (std::is_same_v<T, E::ProxyProbeFinished>)
          on_proxy_probe_finished(app, e);
        else if constexpr (std::is_same_v<T, E::ModelFilterSetRequested>)
          on_model_filter_requested(app, e);
        else if constexpr (std::is_same_v<T, E::ModelFilterSetFinished>)
          on_model_filter_finished(app, e);
        else if constexpr (std::is_same_v<T, E::EnabledSetRequested>)
          on_enabled_requested(app, e);
        else if constexpr (std::is_same_v<T, E::EnabledSetFinished>)
          on_enabled_finished(app, e);
        else if constexpr (std::is_same_v<T, E::UnattendedRepairFinished>)
          on_repair_finished(app, e);
        else if constexpr (std::is_same_v<T, E::PersonalKeyRequested>)
          on_personal_key_requested(app, e);
        else if constexpr (std::is_same_v<T, E::PersonalKeyFinished>)
          on_personal_key_finished(app, e);
        else
          static_assert(sizeof(T) == 0, "a host event without a handler");
      },
      event.value);
}

}  // namespace veltranquist_bridge::gui::hosts::handlers
