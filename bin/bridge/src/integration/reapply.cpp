/*
 * Installs a newly generated profile in a host and puts the result into words. stale_hosts picks
 * hosts by probing them; reapply_host takes one host from the gathered facts through generating
 * and installing to a probe afterwards, and returns at the first step that fails. Failures travel
 * in the Report's outcome, not as an error, so a caller can go on to the next host and pass all
 * reports to render.
 */
#include <veltranquist_bridge/integration/reapply.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/enrol.hpp>
#include <veltranquist_bridge/integration/enrol/failure.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/profile_state.hpp>

namespace veltranquist_bridge::integration::reapply {

using config::cat;
using integration::host_app::HostAppError;

Outcome failed(ProfileFailure failure) {
  return outcome::Failed{std::make_shared<const ProfileFailure>(std::move(failure))};
}

std::string Report::line() const {
  // The tags are padded to eight characters so that the names line up, also with the warning lines
  // from render.
  struct Text {
    const Report& r;
    std::string operator()(const outcome::Reapplied&) const {
      return cat("  [ok      ] ", r.name, " — profile refreshed");
    }
    std::string operator()(const outcome::Pending& p) const {
      return cat("  [pending ] ", r.name, " — handed to the OS; approve it to finish (", p.detail, ")");
    }
    std::string operator()(const outcome::Declined&) const {
      return cat("  [declined] ", r.name, " — administrator approval refused; re-run to retry");
    }
    std::string operator()(const outcome::Failed& f) const {
      return cat("  [failed  ] ", r.name, " — ", f.failure ? f.failure->message() : std::string());
    }
  };
  return std::visit(Text{*this}, outcome);
}

bool verify(const HostApp& host, const ProbeEnv& env) {
  // Mind the sense: true means the profile is not in place yet, which reapply_host turns into
  // Pending.
  return host.probe(env)->profile_state.as<ProfileState::Installed>() == nullptr;
}

std::vector<const HostApp*> stale_hosts(std::span<const HostApp* const> apps, const ProbeEnv& env) {
  std::vector<const HostApp*> out;
  for (const auto* app : apps) {
    // Only Stale counts; hosts with a partial, absent or unverifiable profile are left out.
    if (app->probe(env)->profile_state.as<ProfileState::Stale>()) out.push_back(app);
  }
  return out;
}

Report reapply_host(const HostApp& host, const enrol::EnrolEnv& env, bool unattended) {
  Report report{outcome::Reapplied{}, {}, std::string(host.display_name())};
  // Two cases end here: no facts at all, which gets a made-up error text, and facts that hold an
  // error, which is passed on.
  if (!env.facts || !*env.facts) {
    report.outcome = reapply::failed(
        ProfileFailure::Inputs{env.facts ? env.facts->error()
                                         : enrol::ProfileInputsError(enrol::ProfileInputsError::BridgeProfile{
                                               {"no profile facts were gathered", std::nullopt}})});
    return report;
  }
  auto generated = host.generate_profile((**env.facts).inputs_for(host.profile_identity()));
  if (!generated) {
    report.outcome = reapply::failed(ProfileFailure::Host{std::move(generated.error())});
    return report;
  }
  auto installed =
      unattended ? host.install_profile_unattended(generated->path) : host.install_profile(generated->path);
  if (!installed) {
    const auto& e = installed.error();
    // A prompt that could not be shown counts as declined too. e refers into installed, so both
    // tests come before the error is moved out.
    report.outcome = e.is<HostAppError::Declined>() || e.is<HostAppError::NeedsPrompt>()
                         ? Outcome(outcome::Declined{})
                         : reapply::failed(ProfileFailure::Host{std::move(installed.error())});
    return report;
  }
  report.warnings = std::move(installed->warnings);
  // Without a probe the install can't be confirmed, so it is reported as pending; the null test
  // also guards the dereference.
  if (!env.probe || verify(host, *env.probe))
    report.outcome = outcome::Pending{std::string(host.install_action_label())};
  return report;
}

std::string render(std::span<const Report> reports) {
  if (reports.empty()) return "host profiles: all installed profiles are current";
  std::string out = "host profiles re-applied:\n";
  for (const auto& r : reports) {
    out += r.line() + "\n";
    for (const auto& w : r.warnings) out += cat("  [warning ] ", r.name, " — ", w, "\n");
  }
  return out;
}

}  // namespace veltranquist_bridge::integration::reapply
