/*
 * Holds everything the page displays in one copyable value and declares its two JSON forms. The
 * record list below the struct names the application's keys; hosts is left out of it because
 * to_json merges its members into the top level. to_json gives what the page receives, and
 * semantic_value gives a form for comparison only, with moving values blanked. Comparing two
 * semantic values tells whether a new state is worth showing.
 */
#pragma once
// The one state object the page shows, as pushed on "state.changed" and
// answered to "state.snapshot". The agents' keys follow the application's own
// in the same object.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_bridge/sync/summary.hpp>
#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_bridge/wire/catalog.hpp>
#include <veltranquist_bridge/wire/codes.hpp>
#include <veltranquist_bridge/wire/payloads.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::wire::state {

using verdict::HealthCode;
using verdict::IdentityCode;
using verdict::OverallCode;
using verdict::TokenCode;
using verdict::Tone;
using verdict::Verdict;

struct StatePayload {
  std::string gateway_url;
  bool gateway_configured = false;
  // The path is a plain string whether or not the file exists; config_present tells that, as
  // pat_present does for pat_file.
  std::string config_file;
  std::string pat_file;
  bool config_present = false;
  bool pat_present = false;
  // Absent optionals from here on are written as null unless a field says otherwise.
  std::optional<std::string> plugins_dir;
  std::optional<std::string> last_sync_summary;
  std::optional<sync::SyncSummary> last_sync_report;
  // The four counts are optional so that a count not yet known, written as null, differs from a
  // count of 0.
  std::optional<std::uint64_t> skill_count;
  std::optional<std::uint64_t> agent_count;
  std::optional<std::uint64_t> plugin_count;
  std::optional<std::uint64_t> malformed_plugin_count;
  // Null until a validation has run; the payload's own default would read as healthy.
  std::optional<ValidationPayload> last_validation;
  // Blanked for comparison, so running the same validation again with the same result is not seen
  // as a change.
  std::optional<std::uint64_t> last_validation_at_unix;
  // Starts as NotChecked, so a fresh state claims neither good nor bad health.
  Verdict<HealthCode> health{Tone::Unknown, HealthCode::NotChecked};
  catalog::InferenceCatalogPayload inference_catalog;
  std::optional<std::string> credential_error;  // the key is left out when absent
  std::vector<StartupFaultPayload> startup_faults;
  bool elevated = false;
  bool sync_in_flight = false;
  // Absent when no token is cached, which fits the default token verdict of Missing below.
  std::optional<CachedTokenPayload> cached_token;
  // A verdict of its own, kept when semantic_value zeroes the lifetime, so a change of verdict
  // still reaches the page.
  Verdict<TokenCode> token{Tone::Err, TokenCode::Missing};
  GatewayStatusPayload gateway_status;
  // For comparison, both its expiry and its verification time are blanked; the email and ids still
  // count.
  std::optional<VerifiedIdentityPayload> verified_identity;
  Verdict<IdentityCode> identity{Tone::Unknown, IdentityCode::SignedOut};
  Tone cloud_tone = Tone::Unknown;
  // The defaults of overall, identity and signed_in describe the same signed-out state; code that
  // changes one should keep the others consistent.
  Verdict<OverallCode> overall{Tone::Unknown, OverallCode::NeedsSignIn};
  bool signed_in = false;
  std::optional<std::uint64_t> last_probe_at_unix;
  // Reset to zeros as a whole for comparison, so traffic through the proxy alone does not count as
  // a change.
  ProxyStatsPayload proxy_stats;
  // One entry per server; for comparison each loses its probe time, latency and session id after
  // writing, and keeps its verdict and flags.
  std::vector<McpServerAuthPayload> mcp_auth;
  bool mcp_auth_probe_in_flight = false;
  Tone mcp_auth_tone = Tone::Unknown;
  UpdatePayload update;
  // Null when no device action is waiting.
  std::optional<DeviceAction> pending_device_action;
  std::string app_name;
  std::string sign_in_label;
  std::string sign_in_hint;
  std::string docs_url;
  std::string contact_email;
  std::string pitch_head;
  std::string pitch_body;
  std::optional<std::string> demo_notice;
  // The agents' keys, written after the ones above.
  boost::json::object hosts;

  // The whole object, the agents' keys last.
  std::expected<boost::json::value, std::string> to_json() const;
  // The same with every value that moves on its own (probe times,
  // latencies, counters, lifetimes) blanked, for telling whether what the
  // page shows has changed.
  static std::expected<boost::json::value, std::string> semantic_value(StatePayload payload);
};
// A field added to the struct reaches the page only if it is listed here, and one that moves on
// its own must also be blanked in semantic_value, or each tick would look like a change. hosts
// must stay unlisted, as listing it would also write the agents' keys nested under "hosts".
VQ_JSON_RECORD(StatePayload, req("gateway_url", &StatePayload::gateway_url),
               req("gateway_configured", &StatePayload::gateway_configured),
               req("config_file", &StatePayload::config_file), req("pat_file", &StatePayload::pat_file),
               req("config_present", &StatePayload::config_present), req("pat_present", &StatePayload::pat_present),
               opt("plugins_dir", &StatePayload::plugins_dir).with_null(),
               opt("last_sync_summary", &StatePayload::last_sync_summary).with_null(),
               opt("last_sync_report", &StatePayload::last_sync_report).with_null(),
               opt("skill_count", &StatePayload::skill_count).with_null(),
               opt("agent_count", &StatePayload::agent_count).with_null(),
               opt("plugin_count", &StatePayload::plugin_count).with_null(),
               opt("malformed_plugin_count", &StatePayload::malformed_plugin_count).with_null(),
               opt("last_validation", &StatePayload::last_validation).with_null(),
               opt("last_validation_at_unix", &StatePayload::last_validation_at_unix).with_null(),
               req("health", &StatePayload::health), req("inference_catalog", &StatePayload::inference_catalog),
               opt("credential_error", &StatePayload::credential_error),
               req("startup_faults", &StatePayload::startup_faults), req("elevated", &StatePayload::elevated),
               req("sync_in_flight", &StatePayload::sync_in_flight),
               opt("cached_token", &StatePayload::cached_token).with_null(), req("token", &StatePayload::token),
               req("gateway_status", &StatePayload::gateway_status),
               opt("verified_identity", &StatePayload::verified_identity).with_null(),
               req("identity", &StatePayload::identity), req("cloud_tone", &StatePayload::cloud_tone),
               req("overall", &StatePayload::overall), req("signed_in", &StatePayload::signed_in),
               opt("last_probe_at_unix", &StatePayload::last_probe_at_unix).with_null(),
               req("proxy_stats", &StatePayload::proxy_stats), req("mcp_auth", &StatePayload::mcp_auth),
               req("mcp_auth_probe_in_flight", &StatePayload::mcp_auth_probe_in_flight),
               req("mcp_auth_tone", &StatePayload::mcp_auth_tone), req("update", &StatePayload::update),
               opt("pending_device_action", &StatePayload::pending_device_action).with_null(),
               req("app_name", &StatePayload::app_name), req("sign_in_label", &StatePayload::sign_in_label),
               req("sign_in_hint", &StatePayload::sign_in_hint), req("docs_url", &StatePayload::docs_url),
               req("contact_email", &StatePayload::contact_email), req("pitch_head", &StatePayload::pitch_head),
               req("pitch_body", &StatePayload::pitch_body), opt("demo_notice", &StatePayload::demo_notice).with_null())

// Token lifetimes below this many seconds show as expiring.
inline constexpr std::uint64_t kTokenExpiringSecs = 600;

}  // namespace veltranquist_bridge::wire::state

namespace veltranquist_bridge::wire {
using state::StatePayload;
}  // namespace veltranquist_bridge::wire
