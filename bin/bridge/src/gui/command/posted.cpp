/*
 * Turns page requests into UI events for the event loop once their arguments have been read.
 * Handlers whose event carries the request's reply target return deferred() and leave the answer
 * to the code that handles the event; the others answer at once. Arguments that cannot be read are
 * refused before anything is posted, except in mcp_auth_probe, which goes on without a server.
 * posted_with covers the plain read, build and post sequence, and handlers that test the values
 * further write it out.
 */
#include <veltranquist_bridge/gui/command/posted.hpp>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/command/args.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/choose.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_identifiers/mcp.hpp>
#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::gui::command {

void post(const Request& r, UiEvent event) { r.app.events().send_event(std::move(event)); }

// For events without a reply target. The empty object goes back at once, so it tells the page that
// the event was sent, not that it was handled.
CommandOutcome post_unit(const Request& r, UiEvent event) {
  post(r, std::move(event));
  return ok(empty_object());
}

CommandOutcome device_action_dismiss(const Request& r) {
  // The pending action is cleared before the event is sent, so the state push made for
  // StateRefreshed already shows it gone.
  r.app.state()->set_pending_device_action(std::nullopt);
  return post_unit(r, UiEvent::StateRefreshed{});
}

CommandOutcome update_restart(const Request& r) {
  post(r, UiEvent::UpdateRestartRequested{});
  return ok(nullptr);
}

CommandOutcome cowork_choose_session(const Request& r) {
  auto read = args::read<args::CoworkSessionArgs>(r.args);
  if (!read) return fail(std::move(read.error()));
  // The choice comes before the sync event, so a refused path starts no sync and is reported as
  // invalid arguments.
  if (auto chosen = integration::cowork_plugins::choose::choose_session(read->path); !chosen) {
    return fail(BridgeError::from_error(ErrorScope::Internal, ErrorCode::InvalidArgs, chosen.error()));
  }
  r.app.log_info("Cowork session chosen — syncing to enable the org plugins");
  // The page is answered right after this post, so its "ok" covers the choice of session and not
  // the result of the sync.
  post(r, UiEvent::SyncRequested{std::nullopt});
  boost::json::object o;
  o["ok"] = true;
  return ok(std::move(o));
}

CommandOutcome gateway_set(const Request& r) {
  auto read = args::read<args::GatewaySetArgs>(r.args);
  if (!read) return fail(std::move(read.error()));
  // The trimmed text serves only this test, which also refuses a url made of blanks; read->url
  // itself is what gets posted.
  if (veltranquist_identifiers::unicode::trim(read->url).empty())
    return fail(BridgeError(ErrorScope::Gateway, ErrorCode::InvalidArgs, "gateway url is empty"));
  post(r, UiEvent::SetGatewayRequested{std::move(read->url), r.target});
  return deferred();
}

CommandOutcome mcp_auth_probe(const Request& r) {
  std::optional<veltranquist_identifiers::McpServerId> server;
  // Calls from_raw directly because a bad record is only logged here. The probe then goes on with
  // no server, as it does when serverId is absent or when try_new refuses it.
  if (auto read = veltranquist_json::from_raw<args::McpProbeArgs>(r.args); !read) {
    obs::warn(kTarget, "malformed mcp.auth.probe args", {{"error", read.error().message()}});
  } else if (read->server_id) {
    if (auto id = veltranquist_identifiers::McpServerId::try_new(*read->server_id)) server = std::move(*id);
  }
  post(r, UiEvent::McpAuthProbeRequested{std::move(server), r.target});
  return deferred();
}

CommandOutcome login(const Request& r) {
  auto read = args::read<args::LoginArgs>(r.args);
  if (!read) return fail(std::move(read.error()));
  if (veltranquist_identifiers::unicode::trim(read->token).empty())
    return fail(BridgeError(ErrorScope::Identity, ErrorCode::InvalidArgs, "PAT is empty"));
  // The event carries the token as a BearerToken rather than a plain string. The record's token
  // and gateway are moved out here and must not be read afterwards.
  post(r, UiEvent::LoginRequested{ids::BearerToken(std::move(read->token)), std::move(read->gateway), r.target});
  return deferred();
}

CommandOutcome session_login(const Request& r) {
  // posted_with calls the builder before it returns, so the captured reference to r does not
  // outlive the request. The builder is not called when the read failed.
  return posted_with(r, args::read<args::SessionLoginArgs>(r.args), [&](args::SessionLoginArgs a) {
    return UiEvent::SessionLoginRequested{std::move(a.gateway), a.keep_signed_in, r.target};
  });
}

CommandOutcome cancel(const Request& r) {
  auto read = args::read<args::CancelArgs>(r.args);
  if (!read) return fail(std::move(read.error()));
  // A scope that cancel_scope_of refuses posts nothing. In the event, an empty scope makes the
  // dispatcher cancel everything in flight.
  auto scope = cancel_scope_of(read->scope);
  if (!scope) return fail(std::move(scope.error()));
  post(r, UiEvent::CancelInFlight{*scope, r.target});
  return deferred();
}

CommandOutcome host_probe(const Request& r) {
  return posted_with(r, args::host_id_args(r.args), [&](args::HostIdArgs a) {
    // The host event is wrapped in a UiEvent to travel through the common queue; the dispatcher
    // unwraps it and passes it to the hosts' handlers.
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
  post(r, hosts::HostUiEvent::PersonalKeyRequested{PersonalKeyOp{PersonalKeyOp::List{}}, r.target});
  return deferred();
}

CommandOutcome personal_keys_set(const Request& r) {
  auto read = args::personal_key_args(r.args);
  if (!read) return fail(std::move(read.error()));
  // The record also serves personal_keys_remove, which needs no key, so the reader accepts a
  // missing apiKey and it has to be refused here.
  if (!read->api_key) return fail(BridgeError::invalid_args("apiKey is required"));
  post(r, hosts::HostUiEvent::PersonalKeyRequested{
              PersonalKeyOp{
                  PersonalKeyOp::Set{std::move(read->credential), std::move(*read->api_key), std::move(read->label)}},
              r.target});
  return deferred();
}

// Shares its record with personal_keys_set; an apiKey or label sent along is type-checked by the
// read and then ignored.
CommandOutcome personal_keys_remove(const Request& r) {
  auto read = args::personal_key_args(r.args);
  if (!read) return fail(std::move(read.error()));
  post(r, hosts::HostUiEvent::PersonalKeyRequested{PersonalKeyOp{PersonalKeyOp::Remove{std::move(read->credential)}},
                                                   r.target});
  return deferred();
}

}  // namespace veltranquist_bridge::gui::command
