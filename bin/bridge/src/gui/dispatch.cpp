#include <veltranquist_bridge/gui/dispatch.hpp>

#include <array>

#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/first_run/handlers.hpp>
#include <veltranquist_bridge/gui/handlers.hpp>
#include <veltranquist_bridge/gui/handlers/quit.hpp>
#include <veltranquist_bridge/gui/hosts/handlers.hpp>
#include <veltranquist_bridge/gui/hosts/resolve.hpp>
#include <veltranquist_bridge/gui/ipc_runtime.hpp>
#include <veltranquist_bridge/gui/onboarding.hpp>
#include <veltranquist_bridge/gui/platform/desktop.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/gui/window/native.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/enrol.hpp>
#include <veltranquist_bridge/integration/claude_code_routing.hpp>
#include <veltranquist_bridge/integration/enrol.hpp>
#include <veltranquist_bridge/integration/enrol/run.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/update.hpp>
#include <veltranquist_bridge/wire/payloads.hpp>
#include <veltranquist_identifiers/uuid.hpp>

namespace veltranquist_bridge::gui::dispatch {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::dispatch";

using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;
using Reply = std::optional<wire::ipc::ReplyTarget>;
using veltranquist_models::HostKind;
using Result = std::expected<boost::json::value, BridgeError>;

std::string host_text(HostKind host) { return std::string(veltranquist_models::bridge::host::as_str(host)); }

void open_or_focus(app::GuiApp& app, platform::ActiveLoop& loop) {
  if (app.settings_window()) {
    app.settings_window()->focus();
  } else {
    window::native::open_settings_window(app, loop);
  }
}

void open_config_folder(app::GuiApp& app) {
  if (!app.desktop()) return;
  const auto plugins = config::paths::org_plugins_effective();
  if (!plugins.path.empty()) {
    window::open_path(*app.desktop(), plugins.path.string());
    return;
  }
  if (auto status = auth::setup::status()) window::open_path(*app.desktop(), status->layout.config_dir.string());
}

void reveal_application(app::GuiApp& app) {
  auto path = update::installed_path();
  if (!path) {
    app.log_error("locate application: " + path.error().message());
    return;
  }
  if (app.desktop()) window::reveal_path(*app.desktop(), path->string());
}

Result uninstall(app::GuiApp& app, const integration::HostApp& host) {
  const auto kind = host.id();
  const auto snapshot = app.state()->snapshot();
  const std::array<HostKind, 1> removing{kind};
  const auto kept = [&](HostKind sibling) {
    app.log_info("[" + host_text(kind) + "] shares its configuration with " + host_text(sibling) +
                 ", which is still enabled; nothing removed");
    boost::json::object o;
    o["removed"] = false;
    o["retained_for"] = host_text(sibling);
    return Result(std::move(o));
  };
  if (auto sibling = integration::enrol::retained_for_sibling(kind, removing, snapshot.enabled_hosts)) {
    return kept(*sibling);
  }
  auto removed = host.remove_profile();
  if (!removed) {
    const auto& error = removed.error();
    app.log_error("[" + host_text(kind) + "] removal failed: " + error.message());
    using HE = integration::host_app::error::HostAppError;
    const bool refused = error.is<HE::Declined>() || error.is<HE::Elevation>() || error.is_permission_denied();
    return std::unexpected(
        BridgeError(ErrorScope::Host, refused ? ErrorCode::Unauthorized : ErrorCode::Internal,
                    "could not remove " + std::string(host.display_name()) + ": " + error.message()));
  }
  using PR = integration::host_app::ProfileRemoval;
  boost::json::object o;
  if (const auto* done = removed->as<PR::Removed>()) {
    app.log_info("[" + host_text(kind) + "] removed from " + (done->path.empty() ? "its configuration" : done->path));
    o["removed"] = true;
    o["path"] = done->path.empty() ? boost::json::value(nullptr) : boost::json::value(done->path);
  } else if (removed->as<PR::NothingToRemove>()) {
    app.log_info("[" + host_text(kind) + "] had no settings left to remove");
    o["removed"] = false;
  } else if (const auto* manual = removed->as<PR::Manual>()) {
    app.log_warn("[" + host_text(kind) + "] removal needs a manual step: " + manual->instruction);
    o["removed"] = false;
    o["instruction"] = manual->instruction;
  } else if (const auto* retained = removed->as<PR::Kept>()) {
    return kept(retained->sibling);
  }
  return Result(std::move(o));
}

void agent_uninstall(app::GuiApp& app, HostKind kind, const Reply& reply_to) {
  const auto* host = hosts::resolve::resolve_agent_host(app, kind, "remove", reply_to);
  if (host == nullptr) return;
  auto result = uninstall(app, *host);
  app.events().send_event(hosts::HostUiEvent::ProbeRequested{kind, hosts::ProbeCause::Manual, std::nullopt});
  emit::send_result(app, reply_to, std::move(result));
}

void agent_open_config(app::GuiApp& app, HostKind kind, const Reply& reply_to) {
  const auto* host = hosts::resolve::resolve_agent_host(app, kind, "show config file", reply_to);
  if (host == nullptr) return;
  const auto probed = host->probe(integration::host_app::ProbeEnv::for_bridge(*app.context()));
  const auto name = std::string(host->display_name());
  if (!probed || !probed->profile_source) {
    const auto text = "open-config: no resolved config path for " + name;
    app.log_error(text);
    return emit::send_result(app, reply_to, std::unexpected(BridgeError(ErrorScope::Host, ErrorCode::NotFound, text)));
  }
  const auto& path = *probed->profile_source;
  if (app.desktop()) window::open_path(*app.desktop(), path);
  app.log_info("opened config for " + name + " at " + path);
  boost::json::object o;
  o["path"] = path;
  emit::send_result(app, reply_to, boost::json::value(std::move(o)));
}

void agent_open(app::GuiApp& app, HostKind kind, const Reply& reply_to) {
  const auto* host = hosts::resolve::resolve_agent_host(app, kind, "open", reply_to);
  if (host == nullptr) return;
  const auto name = std::string(host->display_name());
  if (auto opened = host->open(); !opened) {
    const auto text = "open host " + name + " failed: " + opened.error().message();
    app.log_error(text);
    return emit::send_result(app, reply_to, std::unexpected(BridgeError(ErrorScope::Host, ErrorCode::Internal, text)));
  }
  app.log_info("opened host " + name);
  emit::send_result(app, reply_to, boost::json::value(boost::json::object()));
}

void agent_enrol(app::GuiApp& app, HostKind kind, const Reply& reply_to) {
  if (kind != HostKind::ClaudeCode) {
    return emit::send_result(
        app, reply_to,
        std::unexpected(BridgeError(ErrorScope::Host, ErrorCode::InvalidArgs,
                                    host_text(kind) + " is not enrolled through its settings file")));
  }
  const auto report = integration::enrol::run::claude_code_report(*app.context());
  Result result;
  if (const auto* failed = std::get_if<integration::enrol::outcome::Failed>(&report.outcome)) {
    const auto failure = failed->failure ? failed->failure->message() : std::string();
    if (integration::claude_code_routing::is_routed()) {
      app.log_warn(
          "[" + host_text(kind) +
          "] routed through the gateway by the user settings; the managed settings were not written: " + failure);
      boost::json::object o;
      o["enrolled"] = true;
      result = boost::json::value(std::move(o));
    } else {
      app.log_error("[" + host_text(kind) + "] gateway routing not written: " + failure);
      result = std::unexpected(BridgeError(ErrorScope::Host, ErrorCode::Internal,
                                           "could not route " + host_text(kind) + " through the gateway: " + failure));
    }
  } else {
    app.log_info("[" + host_text(kind) + "] " + report.detail);
    boost::json::object o;
    o["enrolled"] = true;
    result = boost::json::value(std::move(o));
  }
  emit::emit_state_if_changed(app);
  emit::send_result(app, reply_to, std::move(result));
}

void setup_complete(app::GuiApp& app) {
  if (app.state()->first_run_active()) return;
  app.state()->set_agents_onboarded(true);
  onboarding::mark_complete();
  app.log_info("setup marked complete by user");
  emit::emit_state_if_changed(app);
}

void first_run_start(app::GuiApp& app) {
  std::vector<std::pair<HostKind, std::string>> hosts;
  for (const auto* host : integration::registry::host_apps()) {
    hosts.emplace_back(host->id(), std::string(host->display_name()));
  }
  if (const auto* claude = integration::claude_code_cli::enrol::installed_agent()) {
    hosts.emplace_back(claude->kind, std::string(claude->display_name));
  }
  app.state()->begin_first_run(hosts, app.now_unix());
  app.log_info("First use: syncing your organisation's settings…");
  first_run::handlers::emit_setup_progress(app);
  first_run::handlers::request_sync(app);
}

void cancel_in_flight(app::GuiApp& app, const std::optional<state::CancelScope>& scope, const Reply& reply_to) {
  bool outcome = true;
  if (!scope) {
    app.state()->cancel_all();
    app.log_info("Cancelled in-flight tasks");
  } else {
    outcome = app.state()->cancel_scope(*scope);
    if (outcome) app.log_info("Cancelled " + std::string(state::cancel::label(*scope)));
  }
  if (!reply_to) return;
  boost::json::object o;
  o["cancelled"] = outcome;
  emit::send_reply(app, reply_to->mount, reply_to->id, wire::ipc::IpcReplyPayload::success(std::move(o)));
}

// Every case has one route: the dispatcher's own overload below, or one of
// the two handler tables (false: hand the event to them). A case with neither
// picks the deleted overload and does not compile.
struct Router {
  app::GuiApp& app;
  platform::ActiveLoop& loop;

  bool operator()(UiEvent::OpenSettings&) const {
    window::native::open_settings_window(app, loop);
    return true;
  }
  bool operator()(UiEvent::OpenDeviceAction& action) const {
    app.state()->set_pending_device_action(action.action);
    open_or_focus(app, loop);
    emit::emit_state_if_changed(app);
    return true;
  }
  bool operator()(UiEvent::OpenConfigFolder&) const {
    open_config_folder(app);
    return true;
  }
  bool operator()(UiEvent::RevealApplication&) const {
    reveal_application(app);
    return true;
  }
  bool operator()(UiEvent::FocusWindow&) const {
    open_or_focus(app, loop);
    return true;
  }
  bool operator()(UiEvent::StateRefreshed&) const {
    app.state()->reload();
    app.refresh_tray();
    emit::emit_state_if_changed(app);
    return true;
  }
  bool operator()(UiEvent::SyncStarted&) const {
    app.state()->set_sync_in_flight(true);
    app.refresh_tray();
    return true;
  }
  bool operator()(UiEvent::SyncStep& step) const {
    emit::emit_value(app, "sync.progress", sync_step_payload(step.progress));
    return true;
  }
  bool operator()(UiEvent::Quit&) const {
    handlers::quit::on_quit(app, loop);
    return true;
  }
  bool operator()(UiEvent::AgentUninstall& un) const {
    agent_uninstall(app, un.host_id, un.reply_to);
    return true;
  }
  bool operator()(UiEvent::AgentOpenConfig& oc) const {
    agent_open_config(app, oc.host_id, oc.reply_to);
    return true;
  }
  bool operator()(UiEvent::AgentOpen& op) const {
    agent_open(app, op.host_id, op.reply_to);
    return true;
  }
  bool operator()(UiEvent::AgentEnrol& en) const {
    agent_enrol(app, en.host_id, en.reply_to);
    return true;
  }
  bool operator()(UiEvent::SetupComplete&) const {
    setup_complete(app);
    return true;
  }
  bool operator()(UiEvent::FirstRunStart&) const {
    first_run_start(app);
    return true;
  }
  bool operator()(UiEvent::Host& host) const {
    hosts::handlers::handle_host_event(app, std::move(host.event));
    return true;
  }
  bool operator()(UiEvent::IpcInbound& inbound) const {
    ipc_runtime::handle_inbound(app, inbound.text);
    return true;
  }
  bool operator()(UiEvent::IpcEmit& push) const {
    emit::emit_value(app, push.channel, push.payload);
    return true;
  }
  bool operator()(UiEvent::ProxyStatsTick&) const {
    emit::emit(app, "proxy.stats", wire::ProxyStatsPayload::current(app.context()->proxy()));
    return true;
  }
  bool operator()(UiEvent::CancelInFlight& cancel) const {
    cancel_in_flight(app, cancel.scope, cancel.reply_to);
    return true;
  }

  template <class Case>
  requires handlers::RequestCase<Case> || handlers::ResultCase<Case>
  bool operator()(Case&) const { return false; }
  template <class Case>
  bool operator()(Case&) const = delete;
};

}  // namespace

boost::json::object sync_step_payload(const progress::SyncProgress& progress) {
  boost::json::object o;
  o["phase"] = progress.phase;
  o["item"] = progress.item.empty() ? boost::json::value(nullptr) : boost::json::value(progress.item);
  o["current"] = progress.current;
  o["total"] = progress.total;
  o["detail"] = progress.label();
  if (progress.phase == "plugins") {
    boost::json::object plugins;
    plugins["done"] = progress.current;
    plugins["total"] = progress.total;
    o["plugins"] = std::move(plugins);
  }
  return o;
}

void dispatch_event(app::GuiApp& app, platform::ActiveLoop& loop, UiEvent event) {
  if (obs::enabled(obs::Level::Trace, kTarget)) {
    obs::trace(kTarget, "ui dispatch",
               {{"event_kind", std::string(event.kind())},
                {"request_id", veltranquist_identifiers::Uuid::new_v4().to_string()}});
  }
  if (std::visit(Router{app, loop}, event.value)) return;
  auto back = handlers::handle_app_request(app, std::move(event));
  if (back) handlers::handle_app_event(app, std::move(*back));
}

}  // namespace veltranquist_bridge::gui::dispatch
