/*
 * Declares value types that carry one piece of bridge status each to the page, together with how
 * each is written as JSON. A payload is made by its static builder, then compared or written as a
 * plain copy that owns its strings. Most describe their keys with a record list, while two that
 * wrap an internal record declare their own writer, so that the wrapped keys and the derived ones
 * share one object. The names are repeated in the enclosing wire namespace for the code that
 * assembles the page's state.
 */
#pragma once
// The small status records the page shows, each built from the internal
// record it describes, with the verdict code the page maps to its wording.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/obs/startup_fault.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>
#include <veltranquist_bridge/update/ui_state.hpp>
#include <veltranquist_bridge/validate/report.hpp>
#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_bridge/wire/codes.hpp>
#include <veltranquist_bridge/wire/status.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::proxy {
// Declared only, since the header just takes a reference to it; the source file that reads the
// counters includes the full type.
class ProxyHandle;
}

namespace veltranquist_bridge::wire::payloads {

using proxy::mcp_probe::McpServerAuth;
using verdict::GatewayCode;
using verdict::McpAuthState;
using verdict::Tone;
using verdict::ValidationCode;
using verdict::Verdict;

// The gateway's verdict written flattened ("tone", "code") before its details.
struct GatewayStatusPayload {
  Tone tone = Tone::Unknown;
  GatewayCode code = GatewayCode::Unknown;
  // True once a probe has an answer, good or bad; false for both Unknown and Probing.
  bool settled = false;
  std::optional<std::uint64_t> latency_ms;  // only when reachable
  std::optional<std::string> reason;        // only when unreachable

  static GatewayStatusPayload from(const status::GatewayStatus& status);
  friend bool operator==(const GatewayStatusPayload&, const GatewayStatusPayload&) = default;
};
// with_null writes an absent value as null, so the page finds latency_ms and reason present in
// every status.
VQ_JSON_RECORD(GatewayStatusPayload, req("tone", &GatewayStatusPayload::tone), req("code", &GatewayStatusPayload::code),
               req("settled", &GatewayStatusPayload::settled),
               opt("latency_ms", &GatewayStatusPayload::latency_ms).with_null(),
               opt("reason", &GatewayStatusPayload::reason).with_null())

struct VerifiedIdentityPayload {
  std::optional<std::string> email;
  std::optional<std::string> user_id;
  std::optional<std::string> tenant_id;
  // Left empty when the credential's expiry is not known, which differs from an expiry of 0.
  std::optional<std::uint64_t> exp_unix;
  // Not optional, unlike the claims above: a verified identity has a time of verification, and 0
  // is just the default.
  std::uint64_t verified_at_unix = 0;

  static VerifiedIdentityPayload from(const status::VerifiedIdentity& identity);
  friend bool operator==(const VerifiedIdentityPayload&, const VerifiedIdentityPayload&) = default;
};
VQ_JSON_RECORD(VerifiedIdentityPayload, opt("email", &VerifiedIdentityPayload::email).with_null(),
               opt("user_id", &VerifiedIdentityPayload::user_id).with_null(),
               opt("tenant_id", &VerifiedIdentityPayload::tenant_id).with_null(),
               opt("exp_unix", &VerifiedIdentityPayload::exp_unix).with_null(),
               req("verified_at_unix", &VerifiedIdentityPayload::verified_at_unix))

// The cached bearer by its lifetime and length; the token never leaves.
struct CachedTokenPayload {
  // Counts down between snapshots, so the state's comparison sets it to 0 before deciding whether
  // anything changed.
  std::uint64_t ttl_seconds = 0;
  // A fixed 64-bit count, whereas the internal record holds a size_t.
  std::uint64_t length = 0;

  static CachedTokenPayload from(const status::CachedToken& token);
  friend bool operator==(const CachedTokenPayload&, const CachedTokenPayload&) = default;
};
VQ_JSON_RECORD(CachedTokenPayload, req("ttl_seconds", &CachedTokenPayload::ttl_seconds),
               req("length", &CachedTokenPayload::length))

struct StartupFaultPayload {
  std::string component;
  std::string error;

  static StartupFaultPayload from(const obs::StartupFault& fault);
  // Converts a whole list in order, for the state's startup_faults.
  static std::vector<StartupFaultPayload> from_all(const std::vector<obs::StartupFault>& faults);
  friend bool operator==(const StartupFaultPayload&, const StartupFaultPayload&) = default;
};
VQ_JSON_RECORD(StartupFaultPayload, req("component", &StartupFaultPayload::component),
               req("error", &StartupFaultPayload::error))

struct CheckLinePayload {
  // The defaults of tone and level agree; code that fills a line by hand must keep them in step,
  // as the builder does.
  Tone tone = Tone::Ok;  // follows the level
  validate::report::CheckLevel level = validate::report::CheckLevel::Ok;
  std::string label;
  std::string value;
  friend bool operator==(const CheckLinePayload&, const CheckLinePayload&) = default;
};
VQ_JSON_RECORD(CheckLinePayload, req("tone", &CheckLinePayload::tone), req("level", &CheckLinePayload::level),
               req("label", &CheckLinePayload::label), req("value", &CheckLinePayload::value))

struct ValidationPayload {
  std::vector<CheckLinePayload> lines;
  bool any_failed = false;
  // A default payload reads as healthy with no lines, so a validation that has not run must be
  // held as an absent optional and not as this default.
  Verdict<ValidationCode> verdict{Tone::Ok, ValidationCode::Healthy};

  static ValidationPayload from(const validate::report::ValidationReport& report);
  friend bool operator==(const ValidationPayload&, const ValidationPayload&) = default;
};
VQ_JSON_RECORD(ValidationPayload, req("lines", &ValidationPayload::lines),
               req("any_failed", &ValidationPayload::any_failed), req("verdict", &ValidationPayload::verdict))

// The update state's own keys ("phase" and the phase's), then what the page
// may offer.
struct UpdatePayload {
  // A full copy of the update state, kept because its own to_json supplies the first keys of the
  // written object.
  update::UpdateUiState state;
  Tone tone = Tone::Unknown;
  // The three flags are derived from the phase and exclude each other; set them through the
  // builder so they match the state.
  bool can_install = false;
  bool can_restart = false;
  bool in_progress = false;

  static UpdatePayload from(const update::UpdateUiState& state);
  friend bool operator==(const UpdatePayload&, const UpdatePayload&) = default;
};
// Written by hand because the keys depend on the phase, which a fixed record list cannot express.
// It stays in the payload's namespace so that argument-dependent lookup finds it.
void vq_json_write(veltranquist_json::Writer& w, const UpdatePayload& payload);
// Written only; reading one is refused.
void vq_json_read(veltranquist_json::tag<UpdatePayload>, const veltranquist_json::Value& v, UpdatePayload& out);
inline constexpr std::string_view vq_json_expected(veltranquist_json::tag<UpdatePayload>) {
  return "an update payload";
}

// Plain numbers copied out of the proxy's atomic counters, so a payload does not change after it
// is made. All zeros can mean an idle proxy or none served here; the payload does not tell the two
// apart.
struct ProxyStatsPayload {
  std::uint64_t forwarded_total = 0;
  std::uint64_t messages_total = 0;
  std::uint64_t tokens_in_total = 0;
  std::uint64_t tokens_out_total = 0;
  std::uint64_t last_status = 0;
  std::uint64_t last_latency_ms = 0;
  std::uint64_t last_forwarded_at_unix = 0;

  // The counters of the proxy this process serves; zeros when it attached to
  // another process's proxy or failed to start one.
  static ProxyStatsPayload current(const proxy::ProxyHandle& proxy);
  friend bool operator==(const ProxyStatsPayload&, const ProxyStatsPayload&) = default;
};
VQ_JSON_RECORD(ProxyStatsPayload, req("forwarded_total", &ProxyStatsPayload::forwarded_total),
               req("messages_total", &ProxyStatsPayload::messages_total),
               req("tokens_in_total", &ProxyStatsPayload::tokens_in_total),
               req("tokens_out_total", &ProxyStatsPayload::tokens_out_total),
               req("last_status", &ProxyStatsPayload::last_status),
               req("last_latency_ms", &ProxyStatsPayload::last_latency_ms),
               req("last_forwarded_at_unix", &ProxyStatsPayload::last_forwarded_at_unix))

// The probe record's own keys, then its verdict and what the page may show.
struct McpServerAuthPayload {
  // A copy of the probe's record, whose fields are written at the top level of the object and not
  // under a "record" key.
  McpServerAuth record;
  Verdict<McpAuthState> verdict{Tone::Unknown, McpAuthState::Unknown};
  // True for the two states that a sign-in can resolve, GatewayUnauthorized and NotRegistered.
  bool needs_sign_in = false;
  // Taken from the probe's own is_conclusive rule for the state, so that rule lives in one place.
  bool conclusive = false;
  // True only for Authenticated; any other state hides the tool list.
  bool shows_tools = false;
  // Set by the state payload for servers Claude Desktop does not list.
  bool desktop_tools_unlisted = false;

  // Derives every flag except desktop_tools_unlisted, which the caller must set afterwards.
  static McpServerAuthPayload from(const McpServerAuth& record);
  friend bool operator==(const McpServerAuthPayload&, const McpServerAuthPayload&) = default;
};
// A new derived field must be added to this writer by hand, since no record list covers the
// payload's own members.
void vq_json_write(veltranquist_json::Writer& w, const McpServerAuthPayload& payload);
// Written only; reading one is refused.
void vq_json_read(veltranquist_json::tag<McpServerAuthPayload>, const veltranquist_json::Value& v,
                  McpServerAuthPayload& out);
inline constexpr std::string_view vq_json_expected(veltranquist_json::tag<McpServerAuthPayload>) {
  return "an MCP server payload";
}

}  // namespace veltranquist_bridge::wire::payloads

namespace veltranquist_bridge::wire {
using payloads::CachedTokenPayload;
using payloads::CheckLinePayload;
using payloads::GatewayStatusPayload;
using payloads::McpServerAuthPayload;
using payloads::ProxyStatsPayload;
using payloads::StartupFaultPayload;
using payloads::UpdatePayload;
using payloads::ValidationPayload;
using payloads::VerifiedIdentityPayload;
}  // namespace veltranquist_bridge::wire
