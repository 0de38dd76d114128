/*
 * Turns an application-state snapshot into the rows, verdicts and text lines that describe each
 * agent. Registered host applications and sync-only agents take separate paths: the first draws on
 * the model view, the apply failures and the stored probe result, the second on a few inputs with
 * no profile or process behind them. Both paths end in the same row type and the same verdict
 * function, so hosts_payload can fold them into one fleet. The snapshot is only read, and the one
 * thing looked up outside it and the registries is the Cowork session, resolved anew for
 * ClaudeDesktop.
 */
#include <veltranquist_bridge/gui/hosts.hpp>

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_bridge/gui/hosts/model_view.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/integration/agent_health.hpp>
#include <veltranquist_bridge/integration/agent_verdict.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/integration/sync_only.hpp>
#include <veltranquist_bridge/sync/summary.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/text_join.hpp>
#include <veltranquist_bridge/wire/hosts.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/white_space.hpp>

namespace veltranquist_bridge::gui::hosts {

using gui::state::AppStateSnapshot;

namespace {

using gui::state::AppStateSnapshot;
using integration::AgentInputs;
using integration::AgentSurface;
using integration::AgentVerdict;
using integration::HostApp;
using integration::HostAppSnapshot;
using integration::PendingStep;
using integration::ProfileState;
using integration::StaleReason;
using veltranquist_models::HostKind;
using verdict::Tone;
using wire::hosts::HostEntryPayload;
using wire::hosts::HostHealthPayload;
namespace cowork = integration::cowork_plugins::resolve;

constexpr std::string_view kInferenceModelsKey = "inferenceModels";

// A host that is not listed counts as off. hosts_payload then drops its row, while
// single_host_payload still returns it with enabled set to false.
bool is_enabled(const AppStateSnapshot& snapshot, HostKind host) {
  return std::ranges::find(snapshot.enabled_hosts, host) != snapshot.enabled_hosts.end();
}

// Only a complete profile is Ok and only an absent one is Err. The states in between, such as
// partial or stale, fall to the default, so a code added later shows as a warning rather than as
// healthy.
Tone profile_tone(verdict::ProfileCode code) {
  switch (code) {
    case verdict::ProfileCode::Absent: return Tone::Err;
    case verdict::ProfileCode::Installed: return Tone::Ok;
    default: return Tone::Warn;
  }
}

// An application that is not installed gets the neutral Unknown tone instead of Err, while an
// install state that could not be determined gets Warn.
Tone app_tone(verdict::AppInstallState state) {
  switch (state) {
    case verdict::AppInstallState::Installed: return Tone::Ok;
    case verdict::AppInstallState::NotInstalled: return Tone::Unknown;
    case verdict::AppInstallState::Unknown: return Tone::Warn;
  }
  // Reached only by a value outside the enumerators. With no default in the switch, the compiler
  // can still warn when a new enumerator has no case.
  return Tone::Warn;
}

// Copies a probe result into the row's health part, pairing the profile and application codes with
// their tones. The model list is stored as JSON text under one profile key: ["a","b"] yields two
// models, while text that does not parse as a list of strings sets inference_models_error and
// leaves the rest of the row intact. If the key is not there, neither field is touched.
HostHealthPayload health_of(const HostAppSnapshot& snap) {
  HostHealthPayload out;
  const auto code = snap.profile_state.code();
  out.profile = {profile_tone(code), code};
  out.missing_required = snap.profile_state.missing_required();
  out.app = {app_tone(snap.app_installed), snap.app_installed};
  out.host_running = snap.host_running;
  out.probe_error = snap.probe_error;
  out.host_processes = snap.host_processes;
  out.probed_at_unix = snap.probed_at_unix;
  out.profile_source = snap.profile_source;
  out.profile_keys = snap.profile_keys;
  // The installed profile's model list is shown as it stands; an unreadable
  // one is reported in the row rather than failing it.
  if (auto it = snap.profile_keys.find(std::string(kInferenceModelsKey)); it != snap.profile_keys.end()) {
    const auto& text = it->second;
    // Blank text counts as no list. Parsed as JSON it would fail, and the row would report an
    // error for a profile that simply names no models.
    const bool blank = veltranquist_json::is_blank(text);
    if (!blank) {
      auto parsed = veltranquist_json::from_str<std::vector<std::string>>(text);
      if (parsed) {
        out.inference_models = std::move(*parsed);
      } else {
        out.inference_models_error = "inferenceModels is not a JSON array: " + parsed.error().message();
      }
    }
  }
  return out;
}

// A failed lookup and a lookup that finds no session both give none, so the row cannot tell them
// apart; an ambiguous session reaches the page through the verdict instead. The outer result has
// to be tested before the inner optional is read.
std::optional<wire::hosts::CoworkSessionPayload> cowork_session() {
  auto resolved = cowork::resolve_target_with_source();
  if (!resolved || !*resolved) return std::nullopt;
  const auto& session = (*resolved)->target.session_dir;
  // Folder names are bytes, and the page's payload is JSON text, which must be UTF-8.
  return wire::hosts::CoworkSessionPayload{sysproc::utf8_lossy(session.filename().native()),
                                           sysproc::utf8_lossy(session.native()),
                                           std::string(cowork::as_str((*resolved)->source))};
}

// True for the Ambiguous error alone. Any other error, and a successful lookup without a session,
// count as not ambiguous.
bool cowork_ambiguous() {
  auto resolved = cowork::resolve_target();
  return !resolved && resolved.error().is<cowork::ResolveTargetError::Ambiguous>();
}

// Collects what the verdict needs for an application with a local profile. A host that has no
// entry in the state yet keeps the default pending step and no snapshot, but its failures, models
// and proxy state are still filled in.
AgentInputs local_inputs(const AppStateSnapshot& snapshot, const HostApp& app, const ModelView& model) {
  const auto* state = snapshot.hosts.get(app.id());
  AgentInputs in;
  if (state != nullptr) {
    // Only an application the bridge can quit is offered a restart.
    in.pending = state->pending.as<PendingStep::RestartPending>() && !app.can_quit() ? PendingStep{} : state->pending;
    in.snapshot = state->snapshot;
  }
  // Passing the application leaves out failures that its own probe already shows, so one problem
  // is not counted twice in the verdict.
  in.failures = apply_failures(snapshot, app.id(), &app);
  in.keyless_providers = model.view.unconfigured_providers;
  in.personal_key_providers = model.view.personal_key_providers;
  // Keeps an empty catalog, where nothing can be said about models yet, distinct from a filled
  // catalog that has none for this host.
  in.models_known = model.models_checked;
  in.has_models = model.view.has_models;
  in.proxy_probe = snapshot.hosts.proxy.state;
  in.has_download = !app.download_url().empty();
  in.surface = AgentSurface::LocalProfile;
  // This depends on a sync having finished at some time, not on whether this host has been probed;
  // the host's own probe result is in.snapshot.
  in.probed = snapshot.last_sync_summary.has_value();
  in.routed = true;
  in.can_open = app.can_open();
  return in;
}

// There is no probe result, pending step or model view for such an agent, so those inputs keep
// their defaults. Routing is asked of the agent here, whereas local_inputs sets it to true. With
// no application passed, every failure of the last sync for this kind is kept.
AgentVerdict sync_only_verdict(const AppStateSnapshot& snapshot, const integration::sync_only::SyncOnlyAgent& agent) {
  AgentInputs in;
  in.proxy_probe = snapshot.hosts.proxy.state;
  in.surface = AgentSurface::SyncOnly;
  in.probed = snapshot.last_sync_summary.has_value();
  in.routed = integration::sync_only::gateway_routed(agent);
  in.failures = apply_failures(snapshot, agent.kind, nullptr);
  return integration::agent_health::verdict(in);
}

// The port is used for the ProxyPort cause alone: with 9000 the text says "this proxy is on 9000".
// A cause outside the listed ones falls through to the general wording at the end.
std::string stale_text(const ProfileState::Stale& stale, std::uint16_t proxy_port) {
  switch (stale.cause) {
    case StaleReason::LoopbackSecret: return "profile secret out of date (re-apply required)";
    case StaleReason::ProxyPort:
      return "profile points at the wrong proxy port — this proxy is on " + std::to_string(proxy_port) +
             " (re-apply required)";
    case StaleReason::ManagedServers:
      return "profile's managed MCP server list is behind the gateway (update required)";
    case StaleReason::ModelList: return "profile's model list is behind the gateway (update required)";
    case StaleReason::Settings: return "profile's settings are behind this release (update required)";
  }
  return "profile out of date";
}

}  // namespace

// Without a sync report the list is empty. If the report holds two failures for the host and the
// application's probe observes one of them, one is returned; with a null application both are.
std::vector<integration::ApplyFailure> apply_failures(const AppStateSnapshot& snapshot, HostKind host,
                                                      const HostApp* app) {
  std::vector<integration::ApplyFailure> out;
  if (!snapshot.last_sync_report) return out;
  for (const auto& f : snapshot.last_sync_report->host_failures) {
    if (f.host_id != host) continue;
    if (app != nullptr && app->probe_observes(f.emitter, f.needs_elevation)) continue;
    out.push_back({f.emitter, f.error, f.needs_elevation});
  }
  return out;
}

// The host's model filter is resolved first, because its client families decide which of the
// catalog's models enter the view. models_checked looks at the whole catalog instead: with three
// models of which none suits this host, it is still true.
ModelView model_view_for_host(const AppStateSnapshot& snapshot, const HostApp& app) {
  ModelView out;
  out.clients = gateway::model_view::HostClients::for_host(snapshot.host_model_filters, app.id());
  const auto& providers = snapshot.inference_catalog.providers();
  out.view = gateway::model_view::host_model_view(providers, out.clients.families);
  out.models_checked = !gateway::model_view::catalog_models(providers).empty();
  return out;
}

AgentVerdict host_verdict(const AppStateSnapshot& snapshot, const HostApp& app) {
  const auto model = model_view_for_host(snapshot, app);
  const auto in = local_inputs(snapshot, app, model);
  auto verdict = integration::agent_health::verdict(in);
  // The Cowork lookup stands last so that it runs only for a ClaudeDesktop that is set up and has
  // failures left to explain. The first verdict must already exist, since is_set_up is read from
  // it.
  if (app.id() == HostKind::ClaudeDesktop && verdict.is_set_up && !in.failures.empty() && cowork_ambiguous()) {
    verdict = verdict.with_cowork_session_ambiguous();
  }
  return verdict;
}

// Builds the full row of a registered application. Without a state entry the row still appears,
// with no health and no probe in flight. The model view is worked out here and again in
// host_verdict; both use the same snapshot and so agree.
HostEntryPayload host_entry(const AppStateSnapshot& snapshot, const HostApp& app) {
  const auto* state = snapshot.hosts.get(app.id());
  const auto model = model_view_for_host(snapshot, app);
  HostEntryPayload row;
  row.id = app.id();
  row.display_name = std::string(app.display_name());
  row.kind = app.kind();
  row.description = std::string(app.description());
  row.icon = std::string(app.icon_id());
  row.config_format = app.config_format();
  row.download_url = std::string(app.download_url());
  row.install_action_label = std::string(app.install_action_label());
  row.can_open = app.can_open();
  // These actions are offered on each local-profile row, whatever its state. sync_only_entry does
  // not set them.
  row.can_verify = row.can_repair = row.can_open_config = row.can_remove = true;
  row.probe_in_flight = state != nullptr && state->probing;
  row.enabled = is_enabled(snapshot, app.id());
  if (state != nullptr) {
    row.last_generated_profile = state->last_generated;
    // Health is filled only once a probe result has been stored, so a host not probed yet differs
    // from one whose profile is absent.
    if (state->snapshot) row.health = health_of(*state->snapshot);
  }
  row.compatible_models = model.view.models;
  row.models_checked = model.models_checked;
  row.compatible_models_available = model.view.has_models;
  row.unconfigured_providers = model.view.unconfigured_providers;
  row.model_protocols = model.clients.tags();
  row.model_protocols_overridden = model.clients.from_manifest;
  if (app.id() == HostKind::ClaudeDesktop) row.cowork_session = cowork_session();
  row.surface = "local-profile";
  row.verdict = host_verdict(snapshot, app);
  return row;
}

// Fills only what applies to an agent without a local profile; health, models and actions keep the
// payload's defaults. The agent's id doubles as its icon name.
HostEntryPayload sync_only_entry(const AppStateSnapshot& snapshot, const integration::sync_only::SyncOnlyAgent& agent) {
  HostEntryPayload row;
  row.id = agent.kind;
  row.display_name = std::string(agent.display_name);
  row.kind = veltranquist_models::bridge::host::app_kind(agent.kind);
  row.description = std::string(agent.description);
  row.icon = std::string(agent.id);
  row.config_format = integration::host_app::ConfigFormat::Json;
  row.enabled = is_enabled(snapshot, agent.kind);
  row.surface = "sync-only";
  row.verdict = sync_only_verdict(snapshot, agent);
  return row;
}

// Disabled agents are included here, unlike in the fleet that hosts_payload folds.
std::vector<std::pair<HostKind, AgentVerdict>> host_verdicts(const AppStateSnapshot& snapshot) {
  std::vector<std::pair<HostKind, AgentVerdict>> out;
  for (const auto* app : integration::registry::host_apps()) out.emplace_back(app->id(), host_verdict(snapshot, *app));
  for (const auto* agent : integration::sync_only::sync_only_agents()) {
    out.emplace_back(agent->kind, sync_only_verdict(snapshot, *agent));
  }
  return out;
}

// Registered applications are searched before sync-only agents. A kind found in neither gives
// none, which the probe handler turns into a JSON null.
std::optional<boost::json::value> single_host_payload(const AppStateSnapshot& snapshot, HostKind host) {
  if (const auto* app = integration::registry::find_host_by_id(host)) {
    return veltranquist_json::to_raw(host_entry(snapshot, *app));
  }
  if (const auto* agent = integration::sync_only::sync_only_agent(host)) {
    return veltranquist_json::to_raw(sync_only_entry(snapshot, *agent));
  }
  return std::nullopt;
}

// Rows are built for every agent, then those not enabled are dropped. With five rows and two of
// them disabled, the page gets three and the fleet is folded from the same three verdicts.
wire::hosts::HostsPayload hosts_payload(const AppStateSnapshot& snapshot) {
  wire::hosts::HostsPayload out;
  std::vector<HostEntryPayload> rows;
  for (const auto* app : integration::registry::host_apps()) rows.push_back(host_entry(snapshot, *app));
  for (const auto* agent : integration::sync_only::sync_only_agents())
    rows.push_back(sync_only_entry(snapshot, *agent));
  std::vector<AgentVerdict> verdicts;
  for (auto& row : rows) {
    if (!row.enabled) continue;
    // The verdict must be copied before the next line moves the row away.
    verdicts.push_back(row.verdict);
    out.host_apps.push_back(std::move(row));
  }
  out.agent_fleet = integration::agent_fleet::AgentFleets::fold(verdicts);
  out.local_proxy = wire::hosts::ProxyPayload::from(snapshot.hosts.proxy);
  // True as soon as a sync summary exists, the same test that sets probed for the verdicts.
  out.hosts_gated = snapshot.last_sync_summary.has_value();
  out.agents_onboarded = snapshot.agents_onboarded;
  out.first_run = wire::first_run::FirstRunPayload::from(snapshot.first_run);
  return out;
}

// Relies on the payload record being serialised as a JSON object, whose members are then moved out
// of the local value instead of copied.
boost::json::object hosts_payload_json(const AppStateSnapshot& snapshot) {
  auto value = veltranquist_json::to_raw(hosts_payload(snapshot));
  return std::move(value.as_object());
}

std::string_view profile_state_code(const ProfileState& state) { return verdict::to_text(state.code()); }

// Joins a profile part and a process part. A partial profile lacking a and b on a running host
// reads "profile partial (missing: a, b), process running". The port matters only when the profile
// is stale because of it.
std::string profile_health_text(const HostAppSnapshot& snapshot, std::uint16_t proxy_port) {
  const auto& state = snapshot.profile_state;
  std::string profile;
  if (state.as<ProfileState::Absent>()) {
    profile = "profile not installed";
  } else if (state.as<ProfileState::Installed>()) {
    profile = "profile installed";
  } else if (const auto* partial = state.as<ProfileState::Partial>()) {
    profile = "profile partial (missing: " + text::join(partial->missing, ", ") + ")";
  } else if (const auto* unverifiable = state.as<ProfileState::Unverifiable>()) {
    profile = "profile unverifiable (" + unverifiable->detail + ")";
  } else if (const auto* stale = state.as<ProfileState::Stale>()) {
    profile = stale_text(*stale, proxy_port) + "; differs: " + text::join(stale->keys, ", ");
  }
  // host_running has three states, and the empty one must be tested first, because the second test
  // dereferences it.
  const char* process = !snapshot.host_running   ? "process state unknown (enumeration failed)"
                        : *snapshot.host_running ? "process running"
                                                 : "process not running";
  return profile + ", " + process;
}

}  // namespace veltranquist_bridge::gui::hosts
