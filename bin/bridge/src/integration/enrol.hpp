#pragma once
// Host enrolment: the hosts a user selected turned into targets, each target's
// profile installed (or removed), and one fixed-column report line per target.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::install::profile_inputs {
class ProfileFacts;
}

namespace veltranquist_bridge::integration::sync_only {
struct SyncOnlyAgent;
}

// Named only: a report holds its failure boxed, and so does the environment
// its facts' error; integration/enrol/failure.hpp defines them.
namespace veltranquist_bridge::integration::enrol {
class ProfileFailure;
class ProfileInputsError;
}  // namespace veltranquist_bridge::integration::enrol

namespace veltranquist_bridge::integration::enrol {

using integration::host_app::ProbeEnv;
using veltranquist_models::HostKind;
using veltranquist_models::bridge::host::HostSet;

struct AllHosts {
  bool operator==(const AllHosts&) const = default;
};
// Every host, or the hosts named by repeated `--host`.
using Selection = std::variant<AllHosts, std::vector<HostKind>>;

class SelectionError : public NamedCases<SelectionError> {
 public:
  struct NotOffered {
    std::string id;
  };
  struct Unknown {
    std::string id;
    std::string known;
  };
  using Cause = std::variant<NotOffered, Unknown>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> SelectionError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // "--host {}: this build does not offer the '{}' host" or
  // "--host {}: unknown host id; known ids: {}".
  std::string message() const;

 private:
  friend class NamedCases<SelectionError>;
  Cause cause_;
};

// Each text an exact host id, in order; the first that is none fails.
[[nodiscard]] std::expected<std::vector<HostKind>, SelectionError> parse_ids(std::span<const std::string> ids);

// The ids of the registered applications and the offered sync-only agents,
// sorted, joined with ", ".
std::string known();

struct Local {
  const HostApp* app = nullptr;
};
struct SyncOnly {
  const sync_only::SyncOnlyAgent* agent = nullptr;
};
using Target = std::variant<Local, SyncOnly>;

// All: every application in registry order, then Claude Code when its tool is
// installed. Ids: in their order; the first suppressed or unknown kind fails.
[[nodiscard]] std::expected<std::vector<Target>, SelectionError> resolve(const Selection& selection);

// codex and codex-cli, opencode and opencode-cli share a profile: the sibling
// that stays enabled and is not being removed keeps it.
std::optional<HostKind> retained_for_sibling(HostKind kind, std::span<const HostKind> removing,
                                             std::span<const HostKind> enabled);

namespace outcome {
struct Installed {};
struct Pending {};
struct Declined {};
struct Governed {};
struct Skipped {};
struct Removed {};
struct NothingToRemove {};
struct Manual {
  std::string instruction;
};
struct Kept {
  HostKind sibling;
};
struct Failed {
  std::shared_ptr<const ProfileFailure> failure;
};
}  // namespace outcome
using Outcome =
    std::variant<outcome::Installed, outcome::Pending, outcome::Declined, outcome::Governed, outcome::Skipped,
                 outcome::Removed, outcome::NothingToRemove, outcome::Manual, outcome::Kept, outcome::Failed>;

// The failed outcome of `failure`.
Outcome failed(ProfileFailure failure);
// The text of a failed outcome's failure, empty without one.
std::string failure_text(const outcome::Failed& failed);

struct Report {
  Outcome outcome;
  std::vector<std::string> warnings;
  std::string name;    // the host's display name
  std::string detail;  // the install action label, or the sync-only text
  HostKind kind = HostKind::ClaudeCode;

  // "  [ok      ] {name} — ..." without a line feed.
  std::string line() const;
};

// Everything an enrolment needs besides the targets.
struct EnrolEnv {
  // The device's profile facts, or why they could not be gathered (then every
  // application fails with that error).
  std::shared_ptr<const std::expected<install::profile_inputs::ProfileFacts, ProfileInputsError>> facts;
  const ProbeEnv* probe = nullptr;
  // Claude Code's own enrolment; none leaves it out.
  std::function<Report()> claude_code;
};

// Targets one after another; a failure stays in its report. `enabled` none:
// every host counts as enabled.
std::vector<Report> enrol_targets(std::span<const Target> targets, const std::optional<HostSet>& enabled,
                                  const EnrolEnv& env);

// The removal of the selection's profiles; `enabled` are the kinds that stay.
// `claude_code` removes Claude Code's keys.
[[nodiscard]] std::expected<std::vector<Report>, SelectionError> remove_host_profiles(
    const Selection& selection, std::span<const HostKind> enabled, const std::function<Report()>& claude_code = {});

// The report of a sync-only agent other than Claude Code.
Report governed_report(const sync_only::SyncOnlyAgent& agent, std::string_view detail);

namespace render {
// "host enrolment: no hosts selected" (no line feed), else the header and
// one line per report and per warning.
std::string render(std::span<const Report> reports);
}  // namespace render

}  // namespace veltranquist_bridge::integration::enrol
