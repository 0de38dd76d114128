// `uninstall`: with `--host`, those hosts' profiles are removed; without, the
// whole installation and every host's files (and with `--purge` the stored
// credentials).
#include <algorithm>

#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/install/summary.hpp>
#include <veltranquist_bridge/integration/enrol.hpp>
#include <veltranquist_bridge/integration/uninstall.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::uninstall {

namespace {

namespace enrol = integration::enrol;

// Checks all ids and reads the last-sync record before removing anything, so a mistyped id or an
// unreadable record leaves every host as it was.
ExitStatus remove_hosts(const std::vector<std::string>& ids) {
  auto kinds = enrol::parse_ids(ids);
  if (!kinds) {
    stdio::diag(kinds.error().message());
    return ExitStatus::Usage;
  }
  auto last = last_sync::last_synced_enabled_hosts();
  if (!last) {
    stdio::diag("last-sync sentinel: " + last.error().message());
    return ExitStatus::Failure;
  }
  // No record yet is not an error; it counts as no enabled hosts.
  const std::vector<veltranquist_models::HostKind> enabled =
      *last ? **last : std::vector<veltranquist_models::HostKind>{};
  auto reports = enrol::remove_host_profiles(enrol::Selection{std::move(*kinds)}, enabled,
                                             integration::uninstall::claude_code_removal);
  if (!reports) {
    stdio::diag(reports.error().message());
    return ExitStatus::Usage;
  }
  // With no reports, the added newline still ends the output properly.
  stdio::print_str(enrol::render::render(*reports) + (reports->empty() ? "\n" : ""));
  // One failed host makes the whole command fail, although the others have been processed and
  // appear in the output.
  const bool failed = std::any_of(reports->begin(), reports->end(), [](const enrol::Report& r) {
    return std::holds_alternative<enrol::outcome::Failed>(r.outcome);
  });
  return failed ? ExitStatus::Failure : ExitStatus::Ok;
}

}  // namespace

// Chooses between partial and full removal. The full one must stay last, after both --host checks,
// because it is what runs when nothing else applies.
ExitStatus cmd_uninstall(const Invocation& in) {
  const auto ids = in.flags.list("--host");
  if (!ids.empty()) return remove_hosts(ids);
  // `--host ""` (an unset shell variable) asked for some hosts, not for everything.
  if (in.flags.value("--host")) {
    stdio::diag("--host names no host id; pass --host <id>, or leave --host out to uninstall everything");
    return ExitStatus::Usage;
  }
  // --purge is read only on this path; together with --host ids it has no effect, since
  // remove_hosts has already returned.
  auto report = integration::uninstall::uninstall(in.flags.has("--purge"), *in.ctx);
  if (!report) {
    stdio::diag(report.error().message());
    return ExitStatus::Failure;
  }
  stdio::print_str(install::summary::render_uninstall_summary(*report));
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::uninstall
