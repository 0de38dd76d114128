#include <veltranquist_bridge/gui/command.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/drive/status.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/command/args.hpp>
#include <veltranquist_bridge/gui/command/removal.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/platform/desktop.hpp>
#include <veltranquist_bridge/gui/server_json.hpp>
#include <veltranquist_bridge/gui/server_marketplace.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/window/native.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/choose.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/update.hpp>
#include <veltranquist_bridge/wire/drive.hpp>
#include <veltranquist_bridge/wire/external_url.hpp>
#include <veltranquist_identifiers/mcp.hpp>
#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::gui::command {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::command";
constexpr std::size_t kRecentCap = 2000;
constexpr std::size_t kRecentDefault = 500;
constexpr std::string_view kDeviceManagementUrl = "x-apple.systempreferences:com.apple.Profiles-Settings.extension";

using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;
using wire::ipc::ReplyTarget;
using Deferred = CommandOutcome::Deferred;

struct Request {
  app::GuiApp& app;
  ReplyTarget target;
  const boost::json::value& args;

  void post(UiEvent event) const { app.events().send_event(std::move(event)); }
};

boost::json::value empty_object() { return boost::json::object(); }

CommandOutcome ok(boost::json::value v) { return {std::move(v)}; }
CommandOutcome fail(BridgeError e) { return {std::move(e)}; }
CommandOutcome deferred() { return {Deferred{}}; }

template <class T>
CommandOutcome posted_with(const Request& r, std::expected<T, BridgeError> read, auto make) {
  if (!read) return fail(std::move(read.error()));
  r.post(make(std::move(*read)));
  return deferred();
}

// ---- answered at once ----

CommandOutcome state_snapshot(const Request& r) {
  auto payload = server_json::state_payload_json(r.app.state()->snapshot(), r.app.context()->proxy());
  if (!payload)
    return fail(BridgeError(ErrorScope::Internal, ErrorCode::Internal, "state encode failed: " + payload.error()));
  return ok(std::move(*payload));
}

CommandOutcome marketplace_list(const Request& r) {
  const auto snapshot = r.app.state()->snapshot();
  const auto registry = r.app.context()->mcp_registry();
  auto listing = server_marketplace::build_listing(
      r.app.context()->proxy().loopback(), registry ? *registry : mcp_registry::McpRegistry{}, snapshot.mcp_auth);
  if (!listing) return fail(BridgeError(ErrorScope::Marketplace, ErrorCode::Internal, listing.error().message()));
  return ok(veltranquist_json::to_raw(*listing));
}

CommandOutcome activity_recent(const Request& r) {
  std::size_t n = kRecentDefault;
  if (auto read = veltranquist_json::from_raw<args::RecentArgs>(r.args); read && read->limit) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(*read->limit, kRecentCap));
  }
  boost::json::array entries;
  for (const auto& entry : r.app.context()->activity().snapshot_recent(n)) {
    entries.push_back(veltranquist_json::to_raw(entry));
  }
  boost::json::object o;
  o["entries"] = std::move(entries);
  return ok(std::move(o));
}

CommandOutcome post_unit(const Request& r, UiEvent event) {
  r.post(std::move(event));
  return ok(empty_object());
}

CommandOutcome open_external_url(const Request& r) {
  auto read = args::read<args::OpenExternalUrlArgs>(r.args);
  if (!read) return fail(std::move(read.error()));
  auto url = wire::external_url::ExternalUrl::parse(read->url);
  if (!url) return fail(BridgeError::from_error(ErrorScope::Internal, ErrorCode::InvalidArgs, url.error()));
  if (!r.app.desktop()) return fail(BridgeError::internal("open url failed: no desktop services"));
  obs::info(kTarget, "opening external url", {{"url", url->as_str()}});
  if (auto opened = r.app.desktop()->open_url(url->as_str()); !opened) {
    return fail(BridgeError::internal("open url failed: " + opened.error()));
  }
  return ok(empty_object());
}

CommandOutcome removal_guidance(const Request&) {
  auto path = update::installed_path();
  if (!path) return fail(BridgeError::from_error(ErrorScope::Internal, ErrorCode::Internal, path.error()));
  boost::json::object o;
  o["method"] = removal::method(*path, "linux");
  o["path"] = path->string();
  return ok(std::move(o));
}

CommandOutcome device_action_dismiss(const Request& r) {
  r.app.state()->set_pending_device_action(std::nullopt);
  return post_unit(r, UiEvent::StateRefreshed{});
}

CommandOutcome update_restart(const Request& r) {
  r.post(UiEvent::UpdateRestartRequested{});
  return ok(nullptr);
}

CommandOutcome cowork_sessions(const Request&) {
  auto sessions = integration::cowork_plugins::choose::usable_sessions();
  if (!sessions) return fail(BridgeError::from_error(ErrorScope::Internal, ErrorCode::Internal, sessions.error()));
  boost::json::array list;
  for (const auto& s : *sessions) {
    boost::json::object o;
    o["path"] = s.path;
    o["org"] = s.org;
    o["modified_unix"] = s.modified_unix;
    list.push_back(std::move(o));
  }
  boost::json::object o;
  o["sessions"] = std::move(list);
  return ok(std::move(o));
}

CommandOutcome cowork_choose_session(const Request& r) {
  auto read = args::read<args::CoworkSessionArgs>(r.args);
  if (!read) return fail(std::move(read.error()));
  if (auto chosen = integration::cowork_plugins::choose::choose_session(read->path); !chosen) {
    return fail(BridgeError::from_error(ErrorScope::Internal, ErrorCode::InvalidArgs, chosen.error()));
  }
  r.app.log_info("Cowork session chosen — syncing to enable the org plugins");
  r.post(UiEvent::SyncRequested{std::nullopt});
  boost::json::object o;
  o["ok"] = true;
  return ok(std::move(o));
}

CommandOutcome open_device_management(const Request& r) {
  if (!r.app.desktop())
    return fail(BridgeError(ErrorScope::Host, ErrorCode::Internal, "open Device Management: no desktop services"));
  if (auto opened = r.app.desktop()->open_url(std::string(kDeviceManagementUrl)); !opened) {
    return fail(BridgeError(ErrorScope::Host, ErrorCode::Internal, "open Device Management: " + opened.error()));
  }
  return ok(empty_object());
}

CommandOutcome reveal_profile(const Request& r) {
  auto read = args::host_id_args(r.args);
  if (!read) return fail(std::move(read.error()));
  const auto snapshot = r.app.state()->snapshot();
  const auto* host = snapshot.hosts.get(read->host_id);
  if (host == nullptr || !host->last_generated) {
    return fail(BridgeError(ErrorScope::Host, ErrorCode::NotFound, "no profile has been generated for this agent yet"));
  }
  const auto& path = host->last_generated->path;
  if (!r.app.desktop() || !r.app.desktop()->reveal_path(path)) {
    return fail(BridgeError(ErrorScope::Host, ErrorCode::Internal, "could not show " + path));
  }
  boost::json::object o;
  o["path"] = path;
  return ok(std::move(o));
}

CommandOutcome diagnostics_info_cmd(const Request&) { return ok(diagnostics_info()); }

CommandOutcome drive_status(const Request& r) {
  const auto status = r.app.context()->drive().snapshot();
  const auto payload = wire::drive::DriveStatusPayload::from(status ? *status : drive::status::DriveStatus{});
  auto text = veltranquist_json::to_string(payload);
  auto value = veltranquist_json::parse_raw(text);
  if (!value) {
    return fail(BridgeError::from_error_in(ErrorScope::Internal, ErrorCode::Internal, "drive status encode failed",
                                           value.error()));
  }
  return ok(std::move(*value));
}

CommandOutcome drive_sync_now(const Request& r) {
  r.app.context()->drive().wake();
  return ok(nullptr);
}

CommandOutcome window_drag(const Request& r) {
  if (r.app.settings_window()) r.app.settings_window()->drag();
  return ok(empty_object());
}

CommandOutcome window_toggle_maximize(const Request& r) {
  if (r.app.settings_window()) r.app.settings_window()->toggle_maximize();
  return ok(empty_object());
}

// ---- answered later ----

CommandOutcome gateway_set(const Request& r) {
  auto read = args::read<args::GatewaySetArgs>(r.args);
  if (!read) return fail(std::move(read.error()));
  if (veltranquist_identifiers::unicode::trim(read->url).empty())
    return fail(BridgeError(ErrorScope::Gateway, ErrorCode::InvalidArgs, "gateway url is empty"));
  r.post(UiEvent::SetGatewayRequested{std::move(read->url), r.target});
  return deferred();
}

CommandOutcome mcp_auth_probe(const Request& r) {
  std::optional<veltranquist_identifiers::McpServerId> server;
  if (auto read = veltranquist_json::from_raw<args::McpProbeArgs>(r.args); !read) {
    obs::warn(kTarget, "malformed mcp.auth.probe args", {{"error", read.error().message()}});
  } else if (read->server_id) {
    if (auto id = veltranquist_identifiers::McpServerId::try_new(*read->server_id)) server = std::move(*id);
  }
  r.post(UiEvent::McpAuthProbeRequested{std::move(server), r.target});
  return deferred();
}

CommandOutcome login(const Request& r) {
  auto read = args::read<args::LoginArgs>(r.args);
  if (!read) return fail(std::move(read.error()));
  if (veltranquist_identifiers::unicode::trim(read->token).empty())
    return fail(BridgeError(ErrorScope::Identity, ErrorCode::InvalidArgs, "PAT is empty"));
  r.post(UiEvent::LoginRequested{ids::BearerToken(std::move(read->token)), std::move(read->gateway), r.target});
  return deferred();
}

CommandOutcome session_login(const Request& r) {
  return posted_with(r, args::read<args::SessionLoginArgs>(r.args), [&](args::SessionLoginArgs a) {
    return UiEvent::SessionLoginRequested{std::move(a.gateway), a.keep_signed_in, r.target};
  });
}

CommandOutcome cancel(const Request& r) {
  auto read = args::read<args::CancelArgs>(r.args);
  if (!read) return fail(std::move(read.error()));
  auto scope = cancel_scope_of(read->scope);
  if (!scope) return fail(std::move(scope.error()));
  r.post(UiEvent::CancelInFlight{*scope, r.target});
  return deferred();
}

CommandOutcome host_probe(const Request& r) {
  return posted_with(r, args::host_id_args(r.args), [&](args::HostIdArgs a) {
    return UiEvent(hosts::HostUiEvent::ProbeRequested{a.host_id, hosts::ProbeCause::Manual, r.target});
  });
}

CommandOutcome host_profile_generate(const Request& r) {
  return posted_with(r, args::host_id_args(r.args), [&](args::HostIdArgs a) {
    return UiEvent(hosts::HostUiEvent::ProfileGenerateRequested{a.host_id, r.target});
  });
}

CommandOutcome host_profile_install(const Request& r) {
  return posted_with(r, args::read<args::HostInstallArgs>(r.args), [&](args::HostInstallArgs a) {
    return UiEvent(hosts::HostUiEvent::ProfileInstallRequested{a.host_id, std::move(a.path), r.target});
  });
}

CommandOutcome host_model_filter_set(const Request& r) {
  return posted_with(r, args::read<args::HostModelFilterArgs>(r.args), [&](args::HostModelFilterArgs a) {
    return UiEvent(hosts::HostUiEvent::ModelFilterSetRequested{a.host_id, std::move(a.protocols), r.target});
  });
}

CommandOutcome host_enabled_set(const Request& r) {
  return posted_with(r, args::read<args::HostEnabledArgs>(r.args), [&](args::HostEnabledArgs a) {
    return UiEvent(hosts::HostUiEvent::EnabledSetRequested{a.host_id, a.enabled, r.target});
  });
}

using hosts::handlers::personal_keys::PersonalKeyOp;

CommandOutcome personal_keys_list(const Request& r) {
  r.post(hosts::HostUiEvent::PersonalKeyRequested{PersonalKeyOp{PersonalKeyOp::List{}}, r.target});
  return deferred();
}

CommandOutcome personal_keys_set(const Request& r) {
  auto read = args::personal_key_args(r.args);
  if (!read) return fail(std::move(read.error()));
  if (!read->api_key) return fail(BridgeError::invalid_args("apiKey is required"));
  r.post(hosts::HostUiEvent::PersonalKeyRequested{
      PersonalKeyOp{PersonalKeyOp::Set{std::move(read->credential), std::move(*read->api_key), std::move(read->label)}},
      r.target});
  return deferred();
}

CommandOutcome personal_keys_remove(const Request& r) {
  auto read = args::personal_key_args(r.args);
  if (!read) return fail(std::move(read.error()));
  r.post(hosts::HostUiEvent::PersonalKeyRequested{PersonalKeyOp{PersonalKeyOp::Remove{std::move(read->credential)}},
                                                  r.target});
  return deferred();
}

template <class Event>
CommandOutcome agent_event(const Request& r) {
  return posted_with(r, args::host_id_args(r.args), [&](args::HostIdArgs a) {
    return UiEvent(Event{a.host_id, r.target});
  });
}

template <class Event>
CommandOutcome targeted(const Request& r) {
  r.post(Event{r.target});
  return deferred();
}

template <class Event>
CommandOutcome untargeted_unit(const Request& r) {
  return post_unit(r, Event{});
}

using Handler = CommandOutcome (*)(const Request&);
struct Entry {
  std::string_view name;
  Handler handler;
};

using E = UiEvent;
using H = hosts::HostUiEvent;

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

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  out.reserve(kTable.size());
  for (const auto& e : kTable) out.push_back(e.name);
  return out;
}

CommandOutcome dispatch_command(app::GuiApp& app, std::uint64_t mount, std::uint64_t id, std::string_view cmd,
                                const boost::json::value& args) {
  const Request request{app, ReplyTarget{mount, id}, args};
  for (const auto& entry : kTable) {
    if (entry.name == cmd) return entry.handler(request);
  }
  return fail(BridgeError::not_found("unknown command: " + std::string(cmd)));
}

std::expected<std::optional<state::CancelScope>, BridgeError> cancel_scope_of(const std::optional<std::string>& scope) {
  using state::CancelScope;
  if (!scope || *scope == "all") return std::nullopt;
  if (*scope == "sync") return CancelScope::Sync;
  if (*scope == "login") return CancelScope::Login;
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
  if (!folder) return std::unexpected(BridgeError::not_found("log directory unavailable on this platform"));
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) {
    const auto text = "create log dir failed: " + ec.message();
    app.log_error(text);
    return std::unexpected(BridgeError::internal(text));
  }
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
