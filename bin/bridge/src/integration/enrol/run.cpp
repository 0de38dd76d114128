// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/integration/enrol/run.hpp>

#include <veltranquist_bridge/auth/profile.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/install/mdm/error.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/enrol.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/integration/sync_only.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::integration::enrol::run {

namespace {

// Shown in brackets on the installed line. enrol_targets spells out the same text for a skipped
// Claude Code, so change both together.
constexpr std::string_view kClaudeCodeLabel = "gateway keys merged into Claude Code's settings file";

using FactsResult = std::expected<ProfileFacts, ProfileInputsError>;

}  // namespace

// Only OtherInstall yields an error; every other probe result returns nothing and lets the
// enrolment go on.
std::optional<ProfileInputsError> foreign_proxy(const proxy::peer::PeerIdentity& peer, std::uint16_t port) {
  if (const auto* other = std::get_if<proxy::peer::OtherInstall>(&peer)) {
    return ProfileInputsError::ForeignProxy{port, brand::get().app_name, other->who.config_dir};
  }
  return std::nullopt;
}

// Each step returns its own error case, and the order matters: the configuration supplies the
// gateway for the client, and the port's owner is checked before the bridge profile is fetched.
// ctx is held by reference and must outlive the task.
runtime::Task<FactsResult> gather_facts(BridgeContext& ctx, HostModelProtocols overrides) {
  auto config = config::Config::load();
  if (!config) co_return std::unexpected(ProfileInputsError::Config{std::move(config.error())});
  const auto& loopback = ctx.proxy().loopback();
  const auto peer = proxy::peer::probe_identity(loopback.port, ctx.proxy().install_id());
  if (auto foreign = foreign_proxy(peer, loopback.port)) co_return std::unexpected(std::move(*foreign));
  gateway::GatewayClient client(config->gateway(), ctx.http_client());
  auto profile = co_await auth::profile::fetch_signed_in(*config, client);
  if (!profile) {
    // Only the text of the fetch error is carried on; the second member stays empty.
    co_return std::unexpected(ProfileInputsError::BridgeProfile{{profile.error().message(), std::nullopt}});
  }
  auto facts = ProfileFacts::load(loopback, *ctx.mcp_registry(), std::move(overrides));
  if (!facts) co_return std::unexpected(ProfileInputsError::Facts{std::move(facts.error())});
  co_return std::move(*facts);
}

// Needs the proxy's origin but no profile facts, so it works even when gathering those fails. A
// failed merge replaces the initial Installed outcome.
Report claude_code_report(const BridgeContext& ctx) {
  Report report{outcome::Installed{}, {}, "Claude Code", std::string(kClaudeCodeLabel), HostKind::ClaudeCode};
  auto merged = claude_code_cli::enrol::merge_gateway_keys(ctx.proxy().loopback().origin());
  if (!merged) report.outcome = failed(ProfileFailure::Settings{{merged.error().message(), std::nullopt}});
  return report;
}

runtime::Task<std::expected<std::vector<Report>, SelectionError>> enrol_hosts(BridgeContext& ctx, Selection selection,
                                                                              std::optional<HostSet> enabled,
                                                                              HostModelProtocols overrides) {
  // Resolved first, so a bad selection returns before anything is probed or fetched.
  auto targets = resolve(selection);
  if (!targets) co_return std::unexpected(std::move(targets.error()));
  const auto probe = ProbeEnv::for_bridge(ctx);
  EnrolEnv env;
  bool needs_facts = false;
  for (const auto& t : *targets) needs_facts |= std::holds_alternative<Local>(t);
  // Only applications need the facts, so selecting Claude Code alone skips the fetch. A gathering
  // error is not returned here: it is stored in env.facts, and each enabled application reports
  // it.
  if (needs_facts) env.facts = std::make_shared<const FactsResult>(co_await gather_facts(ctx, std::move(overrides)));
  // Points at a local in the coroutine frame, which stays alive because enrol_targets finishes
  // before co_return ends the task.
  env.probe = &probe;
  env.claude_code = [&ctx] { return claude_code_report(ctx); };
  co_return enrol_targets(*targets, enabled, env);
}

runtime::Task<std::vector<reapply::Report>> reapply_stale_profiles(BridgeContext& ctx, HostModelProtocols overrides,
                                                                   bool unattended) {
  const auto probe = ProbeEnv::for_bridge(ctx);
  const auto stale = reapply::stale_hosts(registry::host_apps(), probe);
  std::vector<reapply::Report> reports;
  // With nothing stale, the run ends before the configuration is loaded or the gateway contacted.
  if (stale.empty()) co_return reports;
  EnrolEnv env;
  // Gathered once and shared by all stale hosts, which are then handled one by one in the order
  // stale_hosts gave.
  env.facts = std::make_shared<const FactsResult>(co_await gather_facts(ctx, std::move(overrides)));
  env.probe = &probe;
  for (const auto* app : stale) reports.push_back(reapply::reapply_host(*app, env, unattended));
  co_return reports;
}

}  // namespace veltranquist_bridge::integration::enrol::run
