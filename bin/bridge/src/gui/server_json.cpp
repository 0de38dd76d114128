/*
 * Turns one application-state snapshot into the objects the page receives. state_payload copies
 * plain fields across, converts optional records where they exist, and reduces the snapshot's tone
 * and code pairs to verdicts; state_payload_json encodes that result. mcp_auth_payload builds the
 * smaller MCP view from the same helper and snapshot fields, so both views agree for one snapshot.
 * Nothing is kept between calls.
 */
#include <veltranquist_bridge/gui/server_json.hpp>

#include <algorithm>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gateway/model_view.hpp>
#include <veltranquist_bridge/gui/hosts.hpp>
#include <veltranquist_bridge/sync/summary.hpp>

namespace veltranquist_bridge::gui::server_json {

namespace {

using verdict::TokenCode;
using verdict::Tone;
using verdict::Verdict;
namespace json = boost::json;

// A missing token is ruled out first because the next test dereferences it. The comparison is
// strict: a token with exactly kTokenExpiringSecs left is still Valid, and one second less makes
// it Expiring.
Verdict<TokenCode> token_verdict(const std::optional<state::CachedToken>& token) {
  if (!token) return {Tone::Err, TokenCode::Missing};
  if (token->ttl_seconds < wire::state::kTokenExpiringSecs) return {Tone::Warn, TokenCode::Expiring};
  return {Tone::Ok, TokenCode::Valid};
}

wire::catalog::CatalogFreshnessPayload freshness_of(const gateway::catalog::InferenceCatalog& catalog) {
  using F = wire::catalog::CatalogFreshnessPayload;
  // A recorded fetch error is tested before the fetch time, so a catalog holding both is reported
  // as Stale with the failure's time and text, not as Fresh. Unknown remains for a catalog with
  // neither.
  if (const auto& failure = catalog.fetch_error()) return {F::Stale{failure->since_unix, failure->error}};
  if (catalog.fetched_at_unix()) return {F::Fresh{}};
  return {F::Unknown{}};
}

// A template so that one conversion serves the health, identity and overall pairs whatever code
// type each uses.
template <class Code>
Verdict<Code> verdict_of(const std::pair<Tone, Code>& pair) {
  return {pair.first, pair.second};
}

}  // namespace

wire::StatePayload state_payload(const AppStateSnapshot& snapshot, const proxy::ProxyHandle& proxy) {
  const auto& brand = brand::get();
  wire::StatePayload p;
  p.gateway_url = snapshot.gateway_url;
  p.gateway_configured = snapshot.gateway_configured;
  p.config_file = snapshot.config_file;
  p.pat_file = snapshot.token_file;
  p.config_present = snapshot.config_present;
  p.pat_present = snapshot.token_file_present;
  p.plugins_dir = snapshot.plugins_dir;
  p.last_sync_summary = snapshot.last_sync_summary;
  if (snapshot.last_sync_report) p.last_sync_report = *snapshot.last_sync_report;
  p.skill_count = snapshot.skill_count;
  p.agent_count = snapshot.agent_count;
  p.plugin_count = snapshot.plugin_count;
  p.malformed_plugin_count = snapshot.malformed_plugin_count;
  if (snapshot.last_validation) p.last_validation = wire::ValidationPayload::from(*snapshot.last_validation);
  p.last_validation_at_unix = snapshot.last_validation_at_unix;
  p.health = verdict_of(snapshot.health_verdict());
  const auto& catalog = snapshot.inference_catalog;
  // The fetch time is passed beside the freshness because Fresh carries no time and Stale carries
  // the failure's.
  p.inference_catalog = wire::catalog::InferenceCatalogPayload(gateway::model_view::catalog_models(catalog.providers()),
                                                               freshness_of(catalog), catalog.fetched_at_unix());
  p.credential_error = snapshot.credential_error;
  p.startup_faults = wire::StartupFaultPayload::from_all(snapshot.startup_faults);
  p.elevated = snapshot.elevated;
  p.sync_in_flight = snapshot.sync_in_flight;
  if (snapshot.cached_token) p.cached_token = wire::CachedTokenPayload::from(*snapshot.cached_token);
  // Takes the optional itself, outside the guard above: with no cached token the record stays
  // unset while the verdict still reads Err and Missing.
  p.token = token_verdict(snapshot.cached_token);
  p.gateway_status = wire::GatewayStatusPayload::from(snapshot.gateway_status);
  p.verified_identity = identity_payload(snapshot);
  p.identity = verdict_of(snapshot.identity_verdict());
  p.cloud_tone = snapshot.cloud_tone();
  p.overall = verdict_of(snapshot.overall_verdict());
  // Both conditions must hold: an identity still in the snapshot while the gateway has another
  // status than Reachable gives false, although verified_identity is filled in.
  p.signed_in = snapshot.verified_identity && snapshot.gateway_status.is<state::GatewayStatus::Reachable>();
  p.last_probe_at_unix = snapshot.last_probe_at_unix;
  // The one value taken from the proxy handle; the rest comes from the snapshot and the brand.
  p.proxy_stats = wire::ProxyStatsPayload::current(proxy);
  // The servers, the probe flag and the tone are derived the same way in mcp_auth_payload; change
  // both together, or the page gets two different answers for one snapshot.
  p.mcp_auth = payloads::mcp_servers_payload(snapshot);
  p.mcp_auth_probe_in_flight = snapshot.mcp_probe_in_flight;
  p.mcp_auth_tone = snapshot.mcp_auth_tone();
  p.update = wire::UpdatePayload::from(snapshot.update);
  p.pending_device_action = snapshot.pending_device_action;
  p.app_name = brand.app_name;
  p.sign_in_label = brand.sign_in_label;
  p.sign_in_hint = brand.sign_in_hint;
  p.docs_url = brand.docs_url;
  p.contact_email = brand.contact_email;
  p.pitch_head = brand.pitch_head;
  p.pitch_body = brand.pitch_body;
  if (brand.demo_notice) p.demo_notice = std::string(*brand.demo_notice);
  p.hosts = hosts::hosts_payload_json(snapshot);
  return p;
}

std::expected<json::value, std::string> state_payload_json(const AppStateSnapshot& snapshot,
                                                           const proxy::ProxyHandle& proxy) {
  return state_payload(snapshot, proxy).to_json();
}

McpAuthPayload mcp_auth_payload(const AppStateSnapshot& snapshot) {
  // Initialised by position, so the values must follow the order in which McpAuthPayload declares
  // its members.
  return {payloads::mcp_servers_payload(snapshot), snapshot.mcp_probe_in_flight, snapshot.mcp_auth_tone()};
}

// Does not look at the gateway status, which is why an identity can be present while signed_in is
// false.
std::optional<wire::VerifiedIdentityPayload> identity_payload(const AppStateSnapshot& snapshot) {
  if (!snapshot.verified_identity) return std::nullopt;
  return wire::VerifiedIdentityPayload::from(*snapshot.verified_identity);
}

namespace payloads {
std::vector<wire::McpServerAuthPayload> mcp_servers_payload(const AppStateSnapshot& snapshot) {
  std::vector<wire::McpServerAuthPayload> out;
  for (const auto& record : snapshot.mcp_auth) {
    auto payload = wire::McpServerAuthPayload::from(record);
    // Set here because `from` sees the record alone and not the snapshot's unlisted ids. With
    // records a and b and the unlisted ids b and c, a gets false, b gets true, and c adds no row.
    payload.desktop_tools_unlisted =
        std::ranges::find(snapshot.mcp_desktop_unlisted, record.id) != snapshot.mcp_desktop_unlisted.end();
    out.push_back(std::move(payload));
  }
  return out;
}
}  // namespace payloads

}  // namespace veltranquist_bridge::gui::server_json
