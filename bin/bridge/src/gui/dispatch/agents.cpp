/*
 * Carries out actions on agents: removing a profile, showing a config file, opening the agent,
 * enrolling it, and starting the first run. The first three resolve the host from its kind and
 * stop when there is none, then log what happened and send one result to the reply target.
 * Enrolment resolves no host, accepts one kind only, and pushes the state before it replies. The
 * first run sends no reply; it records the agents in the state, then reports progress and asks for
 * a sync.
 */
#include <veltranquist_bridge/gui/dispatch/agents.hpp>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/first_run/handlers.hpp>
#include <veltranquist_bridge/gui/hosts/events.hpp>
#include <veltranquist_bridge/gui/hosts/resolve.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/enrol.hpp>
#include <veltranquist_bridge/integration/claude_code_routing.hpp>
#include <veltranquist_bridge/integration/enrol.hpp>
#include <veltranquist_bridge/integration/enrol/claude_code.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/registry.hpp>

namespace veltranquist_bridge::gui::dispatch {

namespace {

using veltranquist_models::HostKind;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;
using Reply = std::optional<wire::ipc::ReplyTarget>;
using Result = std::expected<boost::json::value, BridgeError>;

std::string host_text(HostKind host) { return std::string(veltranquist_models::bridge::host::as_str(host)); }

// Builds the answer for the page but does not send it; agent_uninstall does that. A profile left
// in place for a good reason is a success with "removed" false, and only a failed removal is an
// error.
Result uninstall(app::GuiApp& app, const integration::HostApp& host) {
  const auto kind = host.id();
  const auto snapshot = app.state()->snapshot();
  // The host being removed is the only member of the removal set; the snapshot supplies the
  // enabled hosts it is weighed against.
  const std::array<HostKind, 1> removing{kind};
  // Both the check before the removal and the Kept result after it end here, so the page sees one
  // form of answer, with retained_for naming the sibling.
  const auto kept = [&](HostKind sibling) {
    app.log_info("[" + host_text(kind) + "] shares its configuration with " + host_text(sibling) +
                 ", which is still enabled; nothing removed");
    boost::json::object o;
    o["removed"] = false;
    o["retained_for"] = host_text(sibling);
    return Result(std::move(o));
  };
  // Has to come before remove_profile, or settings that an enabled sibling still relies on could
  // be taken away.
  if (auto sibling = integration::enrol::retained_for_sibling(kind, removing, snapshot.enabled_hosts)) {
    return kept(*sibling);
  }
  auto removed = host.remove_profile();
  if (!removed) {
    const auto& error = removed.error();
    app.log_error("[" + host_text(kind) + "] removal failed: " + error.message());
    using HE = integration::host_app::error::HostAppError;
    // Declined, elevation and permission errors become Unauthorized, so the page can tell a
    // refusal from another failure, which becomes Internal.
    const bool refused = error.is<HE::Declined>() || error.is<HE::Elevation>() || error.is_permission_denied();
    return std::unexpected(
        BridgeError(ErrorScope::Host, refused ? ErrorCode::Unauthorized : ErrorCode::Internal,
                    "could not remove " + std::string(host.display_name()) + ": " + error.message()));
  }
  using PR = integration::host_app::ProfileRemoval;
  boost::json::object o;
  // A completed removal may come without a path. The log then says "its configuration" and the
  // page gets a null path.
  if (const auto* done = removed->as<PR::Removed>()) {
    app.log_info("[" + host_text(kind) + "] removed from " + (done->path.empty() ? "its configuration" : done->path));
    o["removed"] = true;
    o["path"] = done->path.empty() ? boost::json::value(nullptr) : boost::json::value(done->path);
  } else if (removed->as<PR::NothingToRemove>()) {
    // Finding nothing is a success with "removed" false, so asking for the removal of settings
    // that are already gone is no error.
    app.log_info("[" + host_text(kind) + "] had no settings left to remove");
    o["removed"] = false;
  } else if (const auto* manual = removed->as<PR::Manual>()) {
    // The instruction is both logged and sent to the page, because the removal is not complete
    // until someone follows it.
    app.log_warn("[" + host_text(kind) + "] removal needs a manual step: " + manual->instruction);
    o["removed"] = false;
    o["instruction"] = manual->instruction;
  } else if (const auto* retained = removed->as<PR::Kept>()) {
    // The host itself can also report a sibling that needs the settings, even though the check
    // above found none.
    return kept(retained->sibling);
  }
  return Result(std::move(o));
}

}  // namespace

void agent_uninstall(app::GuiApp& app, HostKind kind, const Reply& reply_to) {
  const auto* host = hosts::resolve::resolve_agent_host(app, kind, "remove", reply_to);
  // Nothing is sent from here when no host is found; the reply target was already handed to
  // resolve_agent_host.
  if (host == nullptr) return;
  auto result = uninstall(app, *host);
  // A new probe is requested whether the removal worked or not, so that the host is examined
  // again. It carries no reply target, because the page's answer is the removal result sent next.
  hosts::send_host_event(app.events(),
                         hosts::HostUiEvent::ProbeRequested{kind, hosts::ProbeCause::Manual, std::nullopt});
  emit::send_result(app, reply_to, std::move(result));
}

void agent_open_config(app::GuiApp& app, HostKind kind, const Reply& reply_to) {
  const auto* host = hosts::resolve::resolve_agent_host(app, kind, "show config file", reply_to);
  if (host == nullptr) return;
  // The path comes from a probe made now, not from the state's snapshot, so it does not depend on
  // an earlier probe.
  const auto probed = host->probe(integration::host_app::ProbeEnv::for_bridge(*app.context()));
  const auto name = std::string(host->display_name());
  // A failed probe and a probe that names no profile source get the same NotFound answer.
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
  // There is nothing to report beyond success, so the page gets an empty object.
  emit::send_result(app, reply_to, boost::json::value(boost::json::object()));
}

void agent_enrol(app::GuiApp& app, HostKind kind, const Reply& reply_to) {
  // Checked before any work, because the report below is for Claude Code alone and takes no kind
  // that could select another agent.
  if (kind != HostKind::ClaudeCode) {
    return emit::send_result(
        app, reply_to,
        std::unexpected(BridgeError(ErrorScope::Host, ErrorCode::InvalidArgs,
                                    host_text(kind) + " is not enrolled through its settings file")));
  }
  const auto report = integration::enrol::run::claude_code_report(*app.context());
  Result result;
  // A Failed outcome does not settle the reply yet; whether the agent is already routed decides
  // between a warning and an error.
  if (const auto* failed = std::get_if<integration::enrol::outcome::Failed>(&report.outcome)) {
    const auto failure = integration::enrol::failure_text(*failed);
    // The managed settings could not be written, but the agent already goes through the gateway,
    // so the page is told it is enrolled and the failure is kept as a warning in the log.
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
    // Every outcome other than Failed counts as enrolled; the detail goes to the log and not to
    // the page.
    app.log_info("[" + host_text(kind) + "] " + report.detail);
    boost::json::object o;
    o["enrolled"] = true;
    result = boost::json::value(std::move(o));
  }
  // The push goes out before the reply, after a failure too, so any changed state is sent ahead of
  // the result.
  emit::emit_state_if_changed(app);
  emit::send_result(app, reply_to, std::move(result));
}

void first_run_start(app::GuiApp& app) {
  std::vector<std::pair<HostKind, std::string>> hosts;
  for (const auto* host : integration::registry::host_apps()) {
    hosts.emplace_back(host->id(), std::string(host->display_name()));
  }
  // This agent is looked up apart from the registry's hosts and joins the list only when it is
  // found installed; the registry's hosts are added without such a test here.
  if (const auto* claude = integration::claude_code_cli::enrol::installed_agent()) {
    hosts.emplace_back(claude->kind, std::string(claude->display_name));
  }
  // The run has to begin before the two calls at the end, so that the progress they report and the
  // sync they request belong to it.
  app.state()->begin_first_run(hosts, app.now_unix());
  app.log_info("First use: syncing your organisation's settings…");
  first_run::handlers::emit_setup_progress(app);
  first_run::handlers::request_sync(app);
}

}  // namespace veltranquist_bridge::gui::dispatch
