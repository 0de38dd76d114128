/*
 * Carries a host's profile through two round trips: a request event resolves the host and spawns a
 * job, and the job's finished event comes back here to update the application state, write the
 * activity log and answer the page. The two trips are linked by the last generated profile in the
 * state: generation records it, and an install is accepted only for that recorded path. The reply
 * target moves from the request into the job and returns in the finished event, so each request is
 * answered once, either on early refusal or at the end. A finished install also sets the host's
 * pending step and asks for a new probe.
 */
#include <veltranquist_bridge/gui/hosts/handlers/profile_events.hpp>

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/host_app.hpp>
#include <veltranquist_bridge/gui/first_run/handlers.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/profile.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/replies.hpp>
#include <veltranquist_bridge/gui/hosts/resolve.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/registry.hpp>

namespace veltranquist_bridge::gui::hosts::handlers {

namespace {

using E = HostUiEvent;
using integration::PendingStep;
using integration::ProfileState;
using integration::StaleReason;
using integration::host_app::ConfigFormat;
using integration::host_app::HostAppError;
using veltranquist_models::HostKind;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

// Turns an install error into the page's answer. A declined prompt, a prompt that is needed, or a
// denied permission becomes `ElevationRequired` with a structured detail; anything else becomes
// the plain host failure.
Result install_failure(HostKind host, const GuiError& error) {
  // Null when the error is not a host application error, for instance the I/O error of a failed
  // task; such errors never count as an elevation case.
  const auto* host_error = error.as<GuiError::HostApp>();
  const bool elevation = host_error != nullptr && (host_error->error.is<HostAppError::Declined>() ||
                                                   host_error->error.is<HostAppError::NeedsPrompt>() ||
                                                   host_error->error.is_permission_denied());
  if (!elevation) return host_failure(tagged(host, "profile install failed: " + error.message()));
  const auto text = tagged(host, host_error->error.message());
  BridgeError answer(ErrorScope::Host, ErrorCode::ElevationRequired, text);
  boost::json::object failure;
  failure["host_id"] = id_of(host);
  failure["message"] = text;
  failure["needs_elevation"] = true;
  boost::json::object detail;
  // The detail has the form of a list of failures, though here it holds just this one host.
  detail["host_failures"] = boost::json::array{std::move(failure)};
  answer.detail = boost::json::value(std::move(detail));
  return std::unexpected(std::move(answer));
}

}  // namespace

// When no host application is found, `resolve_agent_host` has already sent the answer, so
// returning without a reply is correct. It must run before `reply_to` is moved into the job.
void on_generate_requested(app::GuiApp& app, E::ProfileGenerateRequested& e) {
  const auto* host = resolve::resolve_agent_host(app, e.host_id, "repair", e.reply_to);
  if (host == nullptr) return;
  app.log_info("Generating profile for " + std::string(host->display_name()) + "…");
  // Held by value and moved into the job, so the job does not depend on this snapshot or on later
  // changes to the filters.
  auto filters = app.state()->snapshot().host_model_filters;
  spawn(app, profile::on_profile_generate_requested(std::move(e.reply_to), *host, *app.context(), std::move(filters),
                                                    app.events(), e.host_id));
}

// Both outcomes share the closing steps: tray, host change, first run, then the answer. `failure`
// stays empty on success, which is how the first-run handler tells the two apart.
void on_generate_finished(app::GuiApp& app, E::ProfileGenerateFinished& e) {
  Result answer;
  std::optional<std::string> failure;
  if (e.result) {
    const auto& generated = **e.result;
    app.log_info(
        tagged(e.host_id, "profile written: " + generated.path + " (" + std::to_string(generated.bytes) + " bytes)"));
    answer = object_of({{"path", boost::json::value(generated.path)}, {"bytes", generated.bytes}});
    // This record is what `on_install_requested` compares paths with; without it an install of the
    // new profile would be refused.
    app.state()->set_last_generated_profile(e.host_id, generated);
  } else {
    failure = tagged(e.host_id, "profile generation failed: " + e.result.error()->message());
    app.log_error(*failure);
    answer = host_failure(*failure);
  }
  app.refresh_tray();
  emit::emit_host_changed(app, e.host_id);
  if (app.state()->first_run_active()) first_run::handlers::on_profile_generated(app, e.host_id, failure);
  emit::send_result(app, e.reply_to, std::move(answer));
}

void on_install_requested(app::GuiApp& app, E::ProfileInstallRequested& e) {
  const auto* host = resolve::resolve_agent_host(app, e.host_id, "install profile", e.reply_to);
  if (host == nullptr) return;
  // Only the very file the bridge generated last for this host is installed:
  // the path comes from the page and must not name any other file.
  const auto snapshot = app.state()->snapshot();
  // `entry` points into `snapshot`, which therefore has to stay a named local for as long as the
  // entry is read. A host without an entry, one with no generated profile, and a differing path
  // are all refused alike.
  const auto* entry = snapshot.hosts.get(e.host_id);
  if (entry == nullptr || !entry->last_generated || entry->last_generated->path != e.path) {
    return emit::send_result(app, e.reply_to,
                             std::unexpected(BridgeError::invalid_args(
                                 "install profile: path is not the profile last generated for this host")));
  }
  // Logged before the spawn below, which moves `e.path` away.
  app.log_info(tagged(e.host_id, "installing " + e.path + "…"));
  if (auto hint = profile::approval_hint(*host)) app.log_info(tagged(e.host_id, *hint));
  spawn(app, profile::on_profile_install_requested(std::move(e.reply_to), *host, app.context()->runtime(),
                                                   std::move(e.path), app.events(), e.host_id));
}

// Settles an install in order: pending step, log lines, verification by a fresh probe, then the
// answer. The host may be null here, in which case the pending step and the verification are
// skipped but the result is still reported.
void on_install_finished(app::GuiApp& app, E::ProfileInstallFinished& e) {
  const auto* host = integration::registry::find_host_by_id(e.host_id);
  const std::string label = host != nullptr ? std::string(host->install_action_label()) : "installed";
  Result answer;
  if (!e.result) {
    answer = install_failure(e.host_id, *e.result.error());
    app.log_error(answer.error().message);
  } else {
    const auto& installed = *e.result;
    if (host != nullptr) {
      if (host->config_format() == ConfigFormat::Plist) {
        // A property list profile is held until the user approves it, so the wait is recorded with
        // its start time.
        app.state()->set_host_pending(e.host_id, PendingStep::AwaitingApproval{app.now_unix()});
      } else {
        const auto snapshot = app.state()->snapshot();
        const auto* entry = snapshot.hosts.get(e.host_id);
        // Taken from the last applied probe, not a new one. A host without an entry or a snapshot
        // counts as not running, which clears the pending step instead of asking for a restart.
        const bool running = entry != nullptr && entry->snapshot && entry->snapshot->host_running == true;
        app.state()->set_host_pending(e.host_id, running ? PendingStep(PendingStep::RestartPending{}) : PendingStep{});
      }
    }
    app.log_info(tagged(e.host_id, label + ": " + installed.path));
    for (const auto& warning : installed.warnings) app.log_warn(tagged(e.host_id, warning));

    // Stays null in the answer when the install was not verified or the number of granted servers
    // is unknown.
    boost::json::value connectors = nullptr;
    std::optional<std::string> unverified;
    // Hosts with an approval hint are left out: their profile is not in force until the user
    // approves it, so a probe now would report a mismatch that means nothing.
    if (host != nullptr && host->needs_bridge_profile() && !profile::approval_hint(*host)) {
      const auto env = integration::host_app::ProbeEnv::for_bridge(*app.context());
      const auto granted = profile::granted_servers(env);
      const auto fresh = host->probe(env);
      const auto* stale = fresh->profile_state.as<ProfileState::Stale>();
      // Other causes of staleness do not turn the install into a failure; only a differing managed
      // server list does.
      if (stale != nullptr && stale->cause == StaleReason::ManagedServers) {
        unverified =
            profile::ManagedServersUnverified{std::string(host->display_name()), granted.value_or(0), e.host_id}
                .message();
      } else if (granted) {
        // The test above asks whether a count is known, not whether it is above zero: a known
        // count of 0 is answered as 0, not as null.
        connectors = *granted;
      }
    }
    if (unverified) {
      // The file was written, yet the page gets a failure, because the host still reads the old
      // policy.
      app.log_error(*unverified);
      answer = host_failure(*unverified);
    } else {
      boost::json::array warnings;
      for (const auto& w : installed.warnings) warnings.emplace_back(w);
      answer = object_of({{"path", boost::json::value(installed.path)},
                          {"warnings", std::move(warnings)},
                          {"connectors", std::move(connectors)}});
    }
  }
  // Requested after failures too, so the row shows what is really installed. It carries no reply
  // target, as the install's own answer goes out below.
  send_host_event(app.events(), E::ProbeRequested{e.host_id, ProbeCause::Manual, std::nullopt});
  if (app.state()->first_run_active()) {
    // Reads the error text out of `answer`, so it has to come before the move into `send_result`.
    first_run::handlers::on_profile_installed(
        app, e.host_id, answer ? std::nullopt : std::optional<std::string>(answer.error().message));
  }
  emit::send_result(app, e.reply_to, std::move(answer));
}

}  // namespace veltranquist_bridge::gui::hosts::handlers
