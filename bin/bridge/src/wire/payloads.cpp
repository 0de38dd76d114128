/*
 * Turns the bridge's internal status records into the values the page receives, working out tones,
 * verdicts and flags here so that the page need not derive them. The from builders copy what they
 * need and keep no reference to their source. The update and MCP server payloads have hand-written
 * JSON writers, which put the wrapped record's keys and the derived ones into one object. The
 * proxy counters are read live from the running proxy instead of from a stored record.
 */
#include <veltranquist_bridge/wire/payloads.hpp>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/proxy/proxy_context.hpp>
#include <veltranquist_bridge/proxy/server.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::wire::payloads {

namespace state = wire::status;

// Unknown and Probing keep settled false and carry no details. Reachable with 42 ms gives tone Ok,
// settled true, latency 42 and no reason; Unreachable gives tone Err, settled true and its reason,
// with no latency.
GatewayStatusPayload GatewayStatusPayload::from(const state::GatewayStatus& status) {
  const auto v = status.verdict();
  GatewayStatusPayload out{v.tone, v.code, false, std::nullopt, std::nullopt};
  if (const auto* r = status.as<state::GatewayStatus::Reachable>()) {
    out.settled = true;
    out.latency_ms = r->latency_ms;
  } else if (const auto* u = status.as<state::GatewayStatus::Unreachable>()) {
    out.settled = true;
    out.reason = u->reason;
  }
  return out;
}

// Filled by position, so the order must follow the struct's fields; email, user_id and tenant_id
// share a type, and a swap would still compile.
VerifiedIdentityPayload VerifiedIdentityPayload::from(const state::VerifiedIdentity& identity) {
  return {identity.email, identity.user_id, identity.tenant_id, identity.exp_unix, identity.verified_at_unix};
}

CachedTokenPayload CachedTokenPayload::from(const state::CachedToken& token) {
  return {token.ttl_seconds, static_cast<std::uint64_t>(token.length)};
}

StartupFaultPayload StartupFaultPayload::from(const obs::StartupFault& fault) { return {fault.component, fault.error}; }

// Keeps the order of the faults; an empty list gives an empty list.
std::vector<StartupFaultPayload> StartupFaultPayload::from_all(const std::vector<obs::StartupFault>& faults) {
  std::vector<StartupFaultPayload> out;
  out.reserve(faults.size());
  for (const auto& f : faults) out.push_back(from(f));
  return out;
}

ValidationPayload ValidationPayload::from(const validate::report::ValidationReport& report) {
  ValidationPayload out;
  out.lines.reserve(report.lines.size());
  for (const auto& line : report.lines) {
    // The tone is worked out from the level at this one point, so a line's colour and level cannot
    // disagree.
    out.lines.push_back({validate::report::tone_of(line.level), line.level, line.label, line.value});
  }
  out.any_failed = report.any_failed;
  out.verdict = report.verdict();
  return out;
}

// The phase alone decides the tone and flags, and at most one flag is true: Available sets
// can_install, Downloading and Installing set in_progress, Ready sets can_restart. Failed offers
// nothing, and a phase not named here keeps tone Unknown with all flags false.
UpdatePayload UpdatePayload::from(const update::UpdateUiState& state) {
  using S = update::UpdateUiState;
  UpdatePayload out{state, Tone::Unknown, false, false, false};
  const auto& phase = state.phase();
  if (std::holds_alternative<S::Current>(phase)) {
    out.tone = Tone::Ok;
  } else if (std::holds_alternative<S::Available>(phase)) {
    out.tone = Tone::Warn;
    out.can_install = true;
  } else if (std::holds_alternative<S::Downloading>(phase) || std::holds_alternative<S::Installing>(phase)) {
    out.tone = Tone::Probing;
    out.in_progress = true;
  } else if (std::holds_alternative<S::Ready>(phase)) {
    out.tone = Tone::Warn;
    out.can_restart = true;
  } else if (std::holds_alternative<S::Failed>(phase)) {
    out.tone = Tone::Err;
  }
  return out;
}

void vq_json_write(veltranquist_json::Writer& w, const UpdatePayload& payload) {
  boost::json::object o = payload.state.to_json();
  // Set after the state's own keys, so a key of the same name in the state's object would be
  // overwritten.
  o["tone"] = payload.tone.text();
  o["can_install"] = payload.can_install;
  o["can_restart"] = payload.can_restart;
  o["in_progress"] = payload.in_progress;
  veltranquist_json::write_boost(w, boost::json::value(std::move(o)));
}

void vq_json_read(veltranquist_json::tag<UpdatePayload>, const veltranquist_json::Value& v, UpdatePayload&) {
  v.fail("update payloads are written only");
}

// Each counter is loaded on its own, so a request that finishes midway may show in some numbers
// and not yet in others. The values are filled by position and must follow the struct's field
// order.
ProxyStatsPayload ProxyStatsPayload::current(const proxy::ProxyHandle& handle) {
  const auto* serving = std::get_if<proxy::role::Serving>(&handle.role());
  if (serving == nullptr || !serving->proxy) return {};
  const auto& stats = serving->proxy->stats();
  if (!stats) return {};
  return {stats->forwarded_total.load(),       stats->messages_total.load(), stats->tokens_in_total.load(),
          stats->tokens_out_total.load(),      stats->last_status.load(),    stats->last_latency_ms.load(),
          stats->last_forwarded_at_unix.load()};
}

// Both GatewayUnauthorized and NotRegistered ask for a sign-in, while tools show only for
// Authenticated. desktop_tools_unlisted keeps its default of false, as the probe record alone does
// not decide it.
McpServerAuthPayload McpServerAuthPayload::from(const McpServerAuth& record) {
  using S = McpAuthState;
  McpServerAuthPayload out{record, verdict::verdict(record.state)};
  out.needs_sign_in = record.state == S::GatewayUnauthorized || record.state == S::NotRegistered;
  out.conclusive = proxy::mcp_probe::is_conclusive(record.state);
  out.shows_tools = record.state == S::Authenticated;
  return out;
}

void vq_json_write(veltranquist_json::Writer& w, const McpServerAuthPayload& payload) {
  constexpr auto desc = vq_json_record(veltranquist_json::tag<McpServerAuth>{});
  constexpr std::size_t n = desc.size;
  w.begin_object();
  // Writes the record's fields straight into the object opened above, so they sit beside the
  // derived keys and not under a nested one. The count comes from the record's own description, so
  // a field added there appears here without a change.
  veltranquist_json::detail::write_fields(w, payload.record, std::make_index_sequence<n>{});
  w.key("verdict");
  veltranquist_json::write_value(w, payload.verdict);
  w.key("needs_sign_in");
  w.boolean(payload.needs_sign_in);
  w.key("conclusive");
  w.boolean(payload.conclusive);
  w.key("shows_tools");
  w.boolean(payload.shows_tools);
  w.key("desktop_tools_unlisted");
  w.boolean(payload.desktop_tools_unlisted);
  w.end_object();
}

void vq_json_read(veltranquist_json::tag<McpServerAuthPayload>, const veltranquist_json::Value& v,
                  McpServerAuthPayload&) {
  v.fail("MCP server payloads are written only");
}

}  // namespace veltranquist_bridge::wire::payloads
