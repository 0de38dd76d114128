/*
 * Finds the handler for a command sent by the page and runs it. dispatch_command packs the
 * application, the reply target and the arguments into a Request and walks one constant table of
 * names and function pointers. Many entries need no function of their own, because three templates
 * build an event of the given type and post it, with or without the reply target. The remaining
 * functions produce results directly, such as the build details, the meaning of a cancel scope and
 * the opening of the log folder, and return failures as BridgeError values.
 */
#include <veltranquist_bridge/gui/command.hpp>

#include <array>
#include <system_error>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/command/args.hpp>
#include <veltranquist_bridge/gui/command/handlers.hpp>
#include <veltranquist_bridge/gui/command/posted.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/platform/desktop.hpp>

namespace veltranquist_bridge::gui::command {

namespace {

// For commands that name a host: the arguments are decoded first, and the lambda builds the event
// from the host id and the reply target. `Event` can be a UiEvent case or, as for "agent.restart",
// a HostUiEvent case; both are wrapped in a UiEvent.
template <class Event>
CommandOutcome agent_event(const Request& r) {
  return posted_with(r, args::host_id_args(r.args), [&](args::HostIdArgs a) {
    return UiEvent(Event{a.host_id, r.target});
  });
}

// The event has to carry the target, since the request is over once this returns and the later
// answer needs it to find its way back.
template <class Event>
CommandOutcome targeted(const Request& r) {
  post(r, Event{r.target});
  return deferred();
}

// These events are built without a reply target, so their handlers cannot answer the request; the
// outcome has to come from post_unit.
template <class Event>
CommandOutcome untargeted_unit(const Request& r) {
  return post_unit(r, Event{});
}

using Handler = CommandOutcome (*)(const Request&);
struct Entry {
  std::string_view name;
  // A plain function pointer lets the whole table be a compile-time constant; each template above
  // fits once its event type is given.
  Handler handler;
};

using E = UiEvent;
using H = hosts::HostUiEvent;

// The size must match the number of rows. A row too many does not compile, but a size too large
// would leave entries with an empty name and a null handler, which an empty command name would
// then call.
constexpr std::array<Entry, 53> kTable{{
    {"state.snapshot", state_snapshot},
    {"marketplace.list", marketplace_list},
    {"activity.recent", activity_recent},
    {"setup.complete", untargeted_unit<E::SetupComplete>},
    {"openConfigFolder", untargeted_unit<E::OpenConfigFolder>},
    {"openExternalUrl", open_external_url},
    {"application.removalGuidance", removal_guidance},
    {"application.reveal", untargeted_unit<E::RevealApplication>},
    {"quit", untargeted_unit<E::Quit>},
    {"gateway.set", gateway_set},
    {"gateway.probe", targeted<E::GatewayProbeRequested>},
    {"mcp.auth.probe", mcp_auth_probe},
    {"login", login},
    {"session.login", session_login},
    {"logout", targeted<E::LogoutRequested>},
    {"system.purge", targeted<E::PurgeRequested>},
    {"system.disconnect", targeted<E::DisconnectRequested>},
    {"device.action.dismiss", device_action_dismiss},
    {"profile.fetch", targeted<E::ProfileFetchRequested>},
    {"sync", targeted<E::SyncRequested>},
    {"validate", targeted<E::ValidateRequested>},
    {"update.check", targeted<E::UpdateCheckRequested>},
    {"update.install", targeted<E::UpdateInstallRequested>},
    {"update.restart", update_restart},
    {"settings.get", targeted<E::SettingsReadRequested>},
    {"cancel", cancel},
    {"host.probe", host_probe},
    {"host.profile.generate", host_profile_generate},
    {"host.profile.install", host_profile_install},
    {"host.model-filter.set", host_model_filter_set},
    {"host.enabled.set", host_enabled_set},
    {"personalKeys.list", personal_keys_list},
    {"personalKeys.set", personal_keys_set},
    {"personalKeys.remove", personal_keys_remove},
    {"cowork.sessions", cowork_sessions},
    {"cowork.chooseSession", cowork_choose_session},
    {"host.proxy.probe", targeted<H::ProxyProbeRequested>},
    {"agent.uninstall", agent_event<E::AgentUninstall>},
    {"agent.openConfig", agent_event<E::AgentOpenConfig>},
    {"agent.enrol", agent_event<E::AgentEnrol>},
    {"agent.restart", agent_event<H::RestartRequested>},
    {"agent.openDeviceManagement", open_device_management},
    {"agent.revealProfile", reveal_profile},
    {"agent.open", agent_event<E::AgentOpen>},
    {"openLogFolder", targeted<E::OpenLogDirectory>},
    {"diagnostics.exportBundle", targeted<E::ExportDiagnosticBundle>},
    {"proxy.resetSecret", targeted<E::ProxySecretResetRequested>},
    {"config.repairDir", targeted<E::ConfigDirRepairRequested>},
    {"diagnostics.info", diagnostics_info_cmd},
    {"drive.status", drive_status},
    {"drive.sync_now", drive_sync_now},
    {"window.drag", window_drag},
    {"window.toggleMaximize", window_toggle_maximize},
}};

}  // namespace

// A default boost::json::value is null, so an answer of {} needs an object made explicitly.
boost::json::value empty_object() { return boost::json::object(); }

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  out.reserve(kTable.size());
  // The views point at the string literals of the table, so they stay valid for the whole run.
  for (const auto& e : kTable) out.push_back(e.name);
  return out;
}

CommandOutcome dispatch_command(app::GuiApp& app, std::uint64_t mount, std::uint64_t id, std::string_view cmd,
                                const boost::json::value& args) {
  // The mount and the id together form the reply target that deferred commands pass on in their
  // event.
  const Request request{app, ReplyTarget{mount, id}, args};
  for (const auto& entry : kTable) {
    // The whole name has to match, including case: "Sync" does not find "sync".
    if (entry.name == cmd) return entry.handler(request);
  }
  return fail(BridgeError::not_found("unknown command: " + std::string(cmd)));
}

std::expected<std::optional<state::CancelScope>, BridgeError> cancel_scope_of(const std::optional<std::string>& scope) {
  using state::CancelScope;
  // An empty optional is a success here and means everything, unlike the error at the end; a
  // missing scope and "all" both give it.
  if (!scope || *scope == "all") return std::nullopt;
  if (*scope == "sync") return CancelScope::Sync;
  if (*scope == "login") return CancelScope::Login;
  // Both spellings give the same scope. Matching is exact, so "Gateway" would end in the error
  // below.
  if (*scope == "gateway" || *scope == "gateway-probe") return CancelScope::GatewayProbe;
  return std::unexpected(BridgeError::invalid_args("unknown cancel scope: " + *scope));
}

boost::json::value diagnostics_info() {
  boost::json::object o;
  o["version"] = brand::get().version;
  o["git_sha"] = buildinfo::short_sha();
  o["git_sha_full"] = buildinfo::commit();
  o["build_date"] = buildinfo::commit_date();
  o["build_timestamp"] = buildinfo::build_time();
  o["branch"] = buildinfo::branch();
  o["rendered"] = buildinfo::render();
  return o;
}

std::expected<boost::json::value, BridgeError> open_log_folder(app::GuiApp& app,
                                                               const std::optional<std::filesystem::path>& folder) {
  // Checked first because everything below dereferences the folder; this is the one failure that
  // is returned without being logged.
  if (!folder) return std::unexpected(BridgeError::not_found("log directory unavailable on this platform"));
  std::error_code ec;
  // A folder that already exists is no error, so repeated calls go on to the reveal. The overload
  // with `ec` reports file system errors through it instead of throwing.
  std::filesystem::create_directories(*folder, ec);
  if (ec) {
    const auto text = "create log dir failed: " + ec.message();
    // From here on each failure is logged and returned with the same text, so the log and the
    // page's answer agree.
    app.log_error(text);
    return std::unexpected(BridgeError::internal(text));
  }
  // Tested after the folder is made, so the folder exists even when there is nothing to show it
  // with.
  if (!app.desktop()) {
    const std::string text = "reveal log dir failed: no desktop services";
    app.log_error(text);
    return std::unexpected(BridgeError::internal(text));
  }
  if (auto revealed = app.desktop()->reveal_path(folder->string()); !revealed) {
    const auto text = "reveal log dir failed: " + revealed.error();
    app.log_error(text);
    return std::unexpected(BridgeError::internal(text));
  }
  app.log_info("opened log folder " + folder->string());
  boost::json::object o;
  o["path"] = folder->string();
  return boost::json::value(std::move(o));
}

}  // namespace veltranquist_bridge::gui::command
