/*
 * Checks who may use a plugin hook route and processes the body of a tracking call.
 * authenticate_hook_track works in three steps: it sends a signal for a touched path, sets the
 * device evidence on the upstream headers, and queues the body's session. Of these only the
 * evidence step can fail the request.
 */
#include <veltranquist_bridge/proxy/forward/hook.hpp>

#include <boost/json/parse.hpp>

#include <veltranquist_bridge/feedback/client_kind.hpp>
#include <veltranquist_bridge/feedback/hooks.hpp>
#include <veltranquist_bridge/feedback/outbox.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::proxy::forward::hook {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::proxy::forward::hook";

// The hook body's "session_id" for the calling host, queued for binding when
// this device is enrolled with the gateway; a missing enrolment is no news.
void queue_hook_session(std::string_view gateway_base, std::optional<std::string_view> host, std::string_view body) {
  auto client = feedback::optional_client_kind(host);
  if (!client) return;
  // With an error code the parser reports bad JSON here instead of throwing, and a malformed body
  // merely queues nothing.
  boost::system::error_code ec;
  auto json = boost::json::parse(body, ec);
  if (ec || !json.is_object()) return;
  const auto* session = json.get_object().if_contains("session_id");
  if (!session || !session->is_string()) return;
  auto root = feedback::credentials::metadata_root();
  if (!root) return;
  auto enrollment = feedback::Enrollment::load(*root, gateway_base);
  if (!enrollment) return;
  // A failure to queue is only logged, so the hook is still forwarded.
  if (auto queued =
          feedback::Outbox::of(*enrollment, *root).queue_session(*client, std::string_view(session->get_string()));
      !queued)
    obs::debug(kTarget, "Hook native session awaits binding", {{"error", queued.error().message()}});
}

}  // namespace

std::expected<void, ForwardError> require_hook_credential(const PresentedCredential& credential,
                                                          const veltranquist_identifiers::PluginId& route_plugin) {
  // OutOfScope keeps string_views, so the texts passed to it must outlive the error; literals do.
  if (std::holds_alternative<credential::LoopbackSecret>(credential))
    return std::unexpected(error::OutOfScope{"loopback secret", "a plugin hook route"});
  if (std::holds_alternative<credential::HostToken>(credential))
    return std::unexpected(error::OutOfScope{"host token", "a plugin hook route"});
  // The two checks above leave only a hook token here, and it must belong to the plugin named by
  // the route.
  if (std::get<credential::HookToken>(credential).plugin != route_plugin)
    return std::unexpected(error::OutOfScope{"hook token of another plugin", "this plugin's hook route"});
  return {};
}

std::expected<void, ForwardError> authenticate_hook_track(std::string_view gateway_base,
                                                          const gateway::http::Headers& request, std::string_view body,
                                                          gateway::http::Headers& upstream,
                                                          const drive_signal::DriveSignals* signals) {
  // `signals` may be null, in which case the body is not searched for a path. The signal goes out
  // before the evidence check and is not undone if that fails.
  if (signals)
    if (auto path = drive_signal::touched_by_hook(body)) signals->send(drive_signal::Touched{std::move(*path)});
  const auto host = request.get(feedback::hooks::kHostHeader);
  auto evidence = feedback::hooks::authenticate_forwarded_hook(gateway_base, host, upstream);
  // A device that is not enrolled is let through without evidence. Any other failure becomes
  // AuthUnavailable, a 503, and the session is then not queued.
  if (!evidence && !evidence.error().is<feedback::FeedbackError::EnrollmentRequired>())
    return std::unexpected(error::AuthUnavailable{"Device evidence authentication unavailable"});
  queue_hook_session(gateway_base, host, body);
  return {};
}

}  // namespace veltranquist_bridge::proxy::forward::hook
