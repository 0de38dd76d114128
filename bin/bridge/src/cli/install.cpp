// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/cli/install.hpp>

#include <algorithm>

#include <veltranquist_bridge/auth/profile.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/args.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/install/install.hpp>
#include <veltranquist_bridge/install/mdm/desktop_policy.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_bridge/install/summary.hpp>
#include <veltranquist_bridge/integration/enrol/run.hpp>
#include <veltranquist_bridge/integration/reapply.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/sync/registry_refresh.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::cli::install {

namespace host = veltranquist_models::bridge::host;
namespace enrol = integration::enrol;
namespace inst = veltranquist_bridge::install;

// Only UnknownHost reads detail; the other kinds have fixed texts and are built with an empty
// detail. The final return is reached only by a kind outside the enum.
std::string HostSelectionError::message() const {
  switch (kind) {
    case Kind::HostsNotAll: return "--hosts takes only 'all'; name individual hosts with --host <id>";
    case Kind::Both: return "pass either --hosts all or --host <id>, not both";
    case Kind::UnknownHost: return detail;
  }
  return {};
}

// Flags::list merges repeated flags and comma lists, so "--host a,b --host a" arrives here as a
// and b. It also drops blanks, so "--host ," leaves ids empty and counts as no host asked for.
std::expected<std::optional<enrol::Selection>, HostSelectionError> host_selection(const Flags& flags) {
  auto hosts = flags.list("--hosts");
  auto ids = flags.list("--host");
  // Runs before the check for both flags, so a wrong --hosts value is reported even when --host is
  // present too.
  for (const auto& h : hosts)
    if (h != "all") return std::unexpected(HostSelectionError{HostSelectionError::Kind::HostsNotAll, {}});
  if (!hosts.empty() && !ids.empty()) return std::unexpected(HostSelectionError{HostSelectionError::Kind::Both, {}});
  // AllHosts is passed on as a marker; this function does not expand it into kinds.
  if (!hosts.empty()) return enrol::Selection{enrol::AllHosts{}};
  if (ids.empty()) return std::optional<enrol::Selection>{};
  auto kinds = enrol::parse_ids(ids);
  if (!kinds)
    return std::unexpected(HostSelectionError{HostSelectionError::Kind::UnknownHost, kinds.error().message()});
  std::vector<host::HostKind> picked;
  // list has already removed repeated texts, so this can only catch different ids that parse to
  // the same kind. The linear search keeps the order in which the user named the hosts, which an
  // ordered set would lose.
  for (auto k : *kinds)
    if (std::find(picked.begin(), picked.end(), k) == picked.end()) picked.push_back(k);
  return enrol::Selection{std::move(picked)};
}

// The flag and the brand's environment variable read the list alike, so one
// parser serves both: "loopback" in any case, the refused text quoted.
std::expected<std::vector<std::string>, std::string> parse_egress_allow_list(std::string_view text) {
  auto hosts = veltranquist_bridge::install::mdm::desktop_policy::parse_allowed_hosts(text);
  if (!hosts) return std::unexpected(hosts.error().message());
  // The parser's error type differs from this function's, so the vector is moved out of its result
  // and wrapped anew rather than returned as it is.
  return std::move(*hosts);
}

// Text has one overload for each alternative of cause. A new alternative without an overload makes
// std::visit fail to compile, so no cause can go without a message.
std::string InstallArgError::message() const {
  struct Text {
    std::string operator()(const UnknownOs& e) const {
      return e.flag + ": expected macos, windows or linux, got " + e.value;
    }
    std::string operator()(const InvalidGateway& e) const { return "--gateway: invalid URL: " + e.reason; }
    std::string operator()(const InvalidEgressList& e) const { return "--egress-allowed-hosts: " + e.reason; }
    std::string operator()(const HostSelectionError& e) const { return e.message(); }
  };
  return std::visit(Text{}, cause);
}

// Everything that can be refused is checked before the plain copies at the end. Nothing outside
// the returned value is changed, so cmd_install can stop on an error without undoing anything.
std::expected<InstallOptions, InstallArgError> install_options(const Flags& flags) {
  InstallOptions out;
  auto& o = out.install;
  // Each flag is paired with the address of the field it fills, so both share one check. The
  // pointers refer to the local out and are used only inside the loop. With both values wrong,
  // --print-mdm is the one reported.
  for (auto [flag, slot] :
       {std::pair{"--print-mdm", &o.print_mdm}, std::pair{"--emit-schedule-template", &o.emit_schedule_template}}) {
    auto v = flags.value(flag);
    if (!v) continue;
    auto os = inst::schedule::parse_os(*v);
    // The error carries the user's own text, so the message quotes exactly what was typed.
    if (!os) return std::unexpected(InstallArgError{InstallArgError::UnknownOs{flag, *v}});
    *slot = *os;
  }
  if (auto g = flags.value("--gateway")) {
    auto url = veltranquist_identifiers::ValidatedUrl::try_new(std::string(veltranquist_identifiers::ascii::trim(*g)));
    if (!url) return std::unexpected(InstallArgError{InstallArgError::InvalidGateway{url.error().message()}});
    // Stores the validated URL's text rather than the raw argument, so surrounding blanks do not
    // reach the installer.
    o.gateway = url->as_str();
  }
  if (auto e = flags.value("--egress-allowed-hosts")) {
    auto list = parse_egress_allow_list(*e);
    if (!list) return std::unexpected(InstallArgError{InstallArgError::InvalidEgressList{list.error()}});
    o.egress_allowed_hosts = std::move(*list);
  }
  auto hosts = host_selection(flags);
  if (!hosts) return std::unexpected(InstallArgError{hosts.error()});
  out.hosts = std::move(*hosts);
  // None of these can be refused here: pubkey stays nullopt when its flag is absent, and the
  // switches become plain booleans.
  o.pubkey = flags.value("--pubkey");
  o.apply = flags.has("--apply");
  o.apply_mobileconfig = flags.has("--apply-mobileconfig");
  o.apply_schedule = flags.has("--apply-schedule");
  return out;
}

namespace {

// An empty list counts as no failure. The overload below does the same for reapply reports, whose
// Failed is a separate type.
bool any_failed(const std::vector<enrol::Report>& reports) {
  return std::any_of(reports.begin(), reports.end(),
                     [](const enrol::Report& r) { return std::holds_alternative<enrol::outcome::Failed>(r.outcome); });
}

bool any_failed(const std::vector<integration::reapply::Report>& reports) {
  return std::any_of(reports.begin(), reports.end(), [](const integration::reapply::Report& r) {
    return std::holds_alternative<integration::reapply::outcome::Failed>(r.outcome);
  });
}

// The stored manifest's model protocols; a store that cannot be read leaves
// the gateway's defaults.
// The Desktop's model catalogue comes from the signed-in bridge profile, so a
// policy applied now carries the gateway's current models.
runtime::Task<std::expected<void, std::string>> refresh_model_catalog(const BridgeContext& ctx, config::Config config,
                                                                      std::string gateway) {
  // The client lives in the coroutine's frame and so survives the suspension below. config and
  // gateway are taken by value for the same reason, while ctx is a reference that the caller must
  // keep alive until the task ends.
  const gateway::GatewayClient client(std::move(gateway), ctx.http_client());
  auto fetched = co_await auth::profile::fetch_signed_in(std::move(config), client);
  if (!fetched) co_return std::unexpected(fetched.error().message());
  // Only success or the error text is passed on; the fetched profile itself is not used here.
  co_return std::expected<void, std::string>{};
}

}  // namespace

enrol::run::HostModelProtocols persisted_model_overrides(const BridgeContext& ctx) {
  auto persisted = inst::profile_inputs::ProfileFacts::persisted_overrides(ctx.config());
  return persisted ? std::move(*persisted) : enrol::run::HostModelProtocols{};
}

// The steps run in a fixed order: options, model catalogue, install, reapply of stale profiles,
// then host enrolment. Errors up to and including the install itself end the command at once,
// while failures of single profiles or hosts are collected and decide the status at the end.
ExitStatus cmd_install(const Invocation& in) {
  auto options = install_options(in.flags);
  if (!options) {
    stdio::diag(options.error().message());
    return ExitStatus::Usage;
  }
  const auto& o = options->install;
  // Only Claude Desktop's policy carries the catalogue; Linux's --apply writes
  // the environment alone, and needs no sign-in first.
  if ((o.apply || o.apply_mobileconfig) && inst::kRunningOs == inst::schedule::Os::MacOs) {
    // Within this function a configuration that did not load is fatal only on this path, and it
    // stops the command before anything is installed.
    const auto& loaded = in.ctx->config();
    if (!loaded) {
      stdio::diag(loaded.error().message());
      return ExitStatus::Failure;
    }
    // A --gateway given on the command line takes precedence over the configured one, so the
    // catalogue comes from the gateway being installed.
    auto refreshed = runtime::block_on(in.ctx->runtime(),
                                       refresh_model_catalog(*in.ctx, *loaded, o.gateway.value_or(loaded->gateway())));
    if (!refreshed) {
      stdio::diag("Cannot refresh the Desktop model catalog: " + refreshed.error() + ". Install was not applied.");
      return ExitStatus::Failure;
    }
  }
  auto report = inst::install(o, inst::InstallInputs::of(*in.ctx));
  if (!report) {
    stdio::diag(report.error().message());
    return ExitStatus::Failure;
  }
  // Printed before the later steps, so the user sees what was installed even if reapply or
  // enrolment fails afterwards.
  stdio::print_str(inst::summary::render_install_summary(*report));
  // Collects failures from both steps below, so a failed reapply does not keep the requested hosts
  // from being enrolled.
  bool failed = false;
  if (o.apply) {
    auto reports = runtime::block_on(
        in.ctx->runtime(), enrol::run::reapply_stale_profiles(*in.ctx, persisted_model_overrides(*in.ctx), false));
    stdio::print_str(integration::reapply::render(reports) + (reports.empty() ? "\n" : ""));
    failed |= any_failed(reports);
  }
  if (options->hosts) {
    // The install has already run by now, so the early returns in this block do not undo it.
    auto last = last_sync::last_synced_enabled_hosts();
    if (!last) {
      stdio::diag("last-sync sentinel: " + last.error().message());
      return ExitStatus::Failure;
    }
    std::optional<host::HostSet> enabled;
    // Without a recorded value enabled stays nullopt, which enrol_hosts can tell apart from a
    // record that lists no hosts.
    if (*last) enabled = host::HostSet((*last)->begin(), (*last)->end());
    // The refresh has to precede enrolment, because the profiles are written from the server list
    // it updates. Its failure is only reported, and enrolment goes on with the older list.
    if (auto refreshed = runtime::block_on(in.ctx->runtime(), sync::registry_refresh::refresh_registry(*in.ctx));
        !refreshed) {
      stdio::diag("managed MCP servers not refreshed from the gateway (" + refreshed.error().message() +
                  "); the profiles are written from the last sync's server list");
    }
    auto reports = runtime::block_on(in.ctx->runtime(), enrol::run::enrol_hosts(*in.ctx, *options->hosts, enabled,
                                                                                persisted_model_overrides(*in.ctx)));
    // An error here means that the enrolment as a whole was refused, hence Usage. A single host
    // that fails appears as a Failed report instead and leads to Failure.
    if (!reports) {
      stdio::diag(reports.error().message());
      return ExitStatus::Usage;
    }
    stdio::print_str(enrol::render::render(*reports) + (reports->empty() ? "\n" : ""));
    failed |= any_failed(*reports);
  }
  return failed ? ExitStatus::Failure : ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::install
