#pragma once
// Re-application: every installed host profile that has gone stale is
// generated and installed again, one report line per host.
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

// Named only: a report holds its failure boxed, and the hosts, the probe and
// the enrolment environment are passed by reference.
namespace veltranquist_bridge::integration::host_app {
class HostApp;
namespace probe {
class ProbeEnv;
}
}  // namespace veltranquist_bridge::integration::host_app
namespace veltranquist_bridge::integration::enrol {
class ProfileFailure;
struct EnrolEnv;
}  // namespace veltranquist_bridge::integration::enrol

namespace veltranquist_bridge::integration::reapply {

using enrol::ProfileFailure;
using host_app::HostApp;
using host_app::probe::ProbeEnv;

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
