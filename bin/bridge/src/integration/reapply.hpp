#pragma once
// Re-application: every installed host profile that has gone stale is
// generated and installed again, one report line per host.
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <veltranquist_bridge/integration/enrol.hpp>

namespace veltranquist_bridge::integration::reapply {

using enrol::ProfileFailure;
using integration::host_app::ProbeEnv;

namespace outcome {
struct Reapplied {};
struct Pending {
  std::string detail;
};
struct Declined {};
struct Failed {
  std::shared_ptr<const ProfileFailure> failure;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Reapplied, outcome::Pending, outcome::Declined, outcome::Failed>;

struct Report {
  Outcome outcome;
  std::vector<std::string> warnings;
  std::string name;

  std::string line() const;
};

// The failed outcome, its failure shared.
Outcome failed(ProfileFailure failure);

// Probes the host: true unless its profile is installed and current.
bool verify(const HostApp& host, const ProbeEnv& env);

// The applications whose profile probes as stale, in registry order.
std::vector<const HostApp*> stale_hosts(std::span<const HostApp* const> apps, const ProbeEnv& env);

// One host: a fresh profile from the facts, installed (unattended when asked).
Report reapply_host(const HostApp& host, const enrol::EnrolEnv& env, bool unattended);

// "host profiles: all installed profiles are current" (no line feed), else
// the header and one line per report and per warning.
std::string render(std::span<const Report> reports);

}  // namespace veltranquist_bridge::integration::reapply
