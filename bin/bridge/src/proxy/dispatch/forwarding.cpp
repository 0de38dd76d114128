/*
 * Turns the outcome of a forward into log lines and, for some outcomes, into an answer for the
 * client. The two logging functions each write twice: a structured line under kTarget, and one
 * line of text to the activity log passed in. The other two functions build a response and leave
 * it to the caller to send. The only state kept between calls is a text buffer per thread.
 */
#include <veltranquist_bridge/proxy/dispatch/forwarding.hpp>

#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_bridge::proxy::dispatch::forwarding {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::proxy::dispatch::forwarding";
}

void log_forwarded(activity::ActivityLog& log, const message::RequestInfo& info, unsigned status,
                   std::uint64_t latency_ms) {
  // Tested first so that the field list is not built when Info is off; the activity line below is
  // written either way.
  if (obs::enabled(obs::Level::Info, kTarget))
    obs::info(kTarget, "req out",
              {{"req_id", info.req_id},
               {"method", info.method},
               {"path", info.path},
               obs::Field::number("status", status),
               obs::Field::number("latency_ms", latency_ms)});
  // For example, 302 gives Info, 404 gives Warn and 502 gives Error.
  const auto level = status < 400   ? activity::LogLevel::Info
                     : status < 500 ? activity::LogLevel::Warn
                                    : activity::LogLevel::Error;
  // One line per request: laid out in the thread's own buffer, which keeps its room.
  thread_local activity::LineText line;
  // The buffer still holds the thread's previous line, which would otherwise run into this one.
  line.clear();
  line.literal("proxy: ").text(info.method).literal(" ").text(info.path).literal(" → ").number(status);
  line.literal(" (").number(latency_ms).literal("ms) [").text(info.req_id).literal("]");
  log.append_at(level, line);
}

void log_forward_failure(activity::ActivityLog& log, const message::RequestInfo& info,
                         const forward::ForwardError& error, std::uint64_t latency_ms, bool client_left) {
  // Either sign is enough: the flag covers an error that does not itself say the client left. The
  // early return keeps a departure from also being logged as an error.
  if (client_left || error.is_client_disconnect()) {
    obs::warn(kTarget, "req out: client disconnected",
              {{"req_id", info.req_id},
               {"method", info.method},
               {"path", info.path},
               obs::Field::number("latency_ms", latency_ms)});
    log.append_warn("proxy: " + info.method + " " + info.path + " → client disconnected [" + info.req_id + "]");
    return;
  }
  obs::error(kTarget, "req out: forward error",
             {{"req_id", info.req_id},
              {"method", info.method},
              {"path", info.path},
              obs::Field::number("latency_ms", latency_ms),
              {"error", error.message()}});
  log.append_error("proxy: " + info.method + " " + info.path + " → error: " + error.message() + " [" + info.req_id +
                   "]");
}

std::optional<message::Response> mcp_auth_challenge(const forward::ForwardError& error, std::string_view path,
                                                    std::string_view gateway_base) {
  if (!error.is_credential_failure()) return std::nullopt;
  auto slug = veltranquist_models::ApiPaths::mcp_server_slug(path);
  if (!slug) return std::nullopt;
  while (gateway_base.ends_with('/')) gateway_base.remove_suffix(1);
  // With the trailing slashes gone, the slug "files" gives the base followed by
  // "/.well-known/oauth-protected-resource/api/v1/mcp/files/mcp", with no doubled slash at the
  // join.
  const std::string url =
      std::string(gateway_base) + "/.well-known/oauth-protected-resource/api/v1/mcp/" + *slug + "/mcp";
  const std::string value = "Bearer resource_metadata=\"" + url + "\"";
  // The value is built from the request path and the configured base, so it is checked before it
  // becomes a header. If it does not pass, there is no challenge at all, not a 401 without its
  // header.
  if (!gateway::types::visible_ascii_header_value(value)) {
    obs::warn(kTarget, "invalid WWW-Authenticate challenge value",
              {{"error", "failed to parse header value"}, {"slug", *slug}});
    return std::nullopt;
  }
  auto answer = message::owned_response(401, error.client_detail());
  answer.headers.set("www-authenticate", value);
  return answer;
}

message::Response not_found_response(std::string text) {
  message::Response r;
  r.status = 404;
  r.headers.set("content-type", "text/plain");
  r.body = std::move(text);
  return r;
}

}  // namespace veltranquist_bridge::proxy::dispatch::forwarding
