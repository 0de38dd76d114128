/*
 * Turns a host selection into targets, installs or removes the profile of each application among
 * them, and renders the results as text. Ids pass through parse_ids to become kinds, and resolve
 * maps the kinds to pointers to a host application or a sync-only agent. enrol_targets and
 * remove_host_profiles then walk those targets in order and collect reports, so one host's failure
 * is stored in its report and the loop goes on. Only a bad selection is returned as an error,
 * before any host is touched. render joins the lines that Report::line writes.
 */
#include <veltranquist_bridge/integration/enrol.hpp>

#include <algorithm>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/enrol.hpp>
#include <veltranquist_bridge/integration/enrol/failure.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/profile_state.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/integration/sync_only.hpp>

namespace veltranquist_bridge::integration::enrol {

using config::cat;
using integration::host_app::ProfileRemoval;
namespace host = veltranquist_models::bridge::host;

// std::visit picks the overload for the stored cause, so a new alternative in Cause does not
// compile until Text handles it.
std::string ProfileInputsError::message() const {
  struct Text {
    std::string operator()(const Config& e) const { return cat("load config: ", e.error.message()); }
    std::string operator()(const ForeignProxy& e) const {
      return cat("127.0.0.1:", std::to_string(e.port), " is served by a different ", e.app, " install (", e.config_dir,
                 "); a profile written now would authenticate against the wrong proxy");
    }
    std::string operator()(const BridgeProfile& e) const { return cat("fetch bridge profile: ", e.error.text); }
    std::string operator()(const Facts& e) const { return e.error.message(); }
  };
  return std::visit(Text{}, cause_);
}

std::string ProfileFailure::message() const {
  struct Text {
    std::string operator()(const Inputs& e) const { return e.error.message(); }
    std::string operator()(const Host& e) const { return e.error.message(); }
    std::string operator()(const Settings& e) const { return e.error.text; }
  };
  return std::visit(Text{}, cause_);
}

std::string SelectionError::message() const {
  if (const auto* e = as<NotOffered>())
    return cat("--host ", e->id, ": this build does not offer the '", e->id, "' host");
  // NotOffered is ruled out above, so this must be Unknown; std::get would throw for a third case
  // added without its own branch.
  const auto& u = std::get<Unknown>(cause_);
  return cat("--host ", u.id, ": unknown host id; known ids: ", u.known);
}

std::string known() {
  std::vector<std::string> ids;
  for (const auto* app : registry::host_apps()) ids.emplace_back(host::as_str(app->id()));
  for (const auto* agent : sync_only::sync_only_agents()) ids.emplace_back(agent->id);
  std::sort(ids.begin(), ids.end());
  // std::unique drops adjacent repeats only, so the sort has to come first; an id present in both
  // lists then appears once.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string joined;
  for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  return joined;
}

// The first bad id discards the kinds already collected. Repeated ids are kept, and an empty span
// gives an empty vector.
std::expected<std::vector<HostKind>, SelectionError> parse_ids(std::span<const std::string> ids) {
  std::vector<HostKind> kinds;
  for (const auto& id : ids) {
    auto kind = host::from_str(id);
    // The error carries the whole list of known ids, so its message can be built later without the
    // registry.
    if (!kind) return std::unexpected(SelectionError::Unknown{id, known()});
    kinds.push_back(*kind);
  }
  return kinds;
}

std::expected<std::vector<Target>, SelectionError> resolve(const Selection& selection) {
  std::vector<Target> targets;
  if (std::holds_alternative<AllHosts>(selection)) {
    for (const auto* app : registry::host_apps()) targets.push_back(Local{app});
    // A null agent means the tool is not installed, and then no target is added for it.
    if (const auto* agent = claude_code_cli::enrol::installed_agent()) targets.push_back(SyncOnly{agent});
    return targets;
  }
  // One kind that cannot be resolved drops the targets gathered so far, so a caller never acts on
  // part of a selection.
  for (const HostKind kind : std::get<std::vector<HostKind>>(selection)) {
    const auto resolved = registry::resolve_host(kind);
    if (const auto* local = std::get_if<registry::Local>(&resolved)) {
      targets.push_back(Local{local->app});
    } else if (const auto* only = std::get_if<registry::SyncOnly>(&resolved)) {
      targets.push_back(SyncOnly{only->agent});
    } else if (std::holds_alternative<registry::Suppressed>(resolved)) {
      // Kept apart from Unknown so that the user reads that this build lacks the host, not that
      // the id was mistyped.
      return std::unexpected(SelectionError::NotOffered{std::string(host::as_str(kind))});
    } else {
      return std::unexpected(SelectionError::Unknown{std::string(host::as_str(kind)), known()});
    }
  }
  return targets;
}

// Maps the kind to its partner, then applies two tests to the partner. An empty result means the
// profile may be removed.
std::optional<HostKind> retained_for_sibling(HostKind kind, std::span<const HostKind> removing,
                                             std::span<const HostKind> enabled) {
  std::optional<HostKind> sibling;
  switch (kind) {
    case HostKind::Codex: sibling = HostKind::CodexCli; break;
    case HostKind::CodexCli: sibling = HostKind::Codex; break;
    case HostKind::OpenCode: sibling = HostKind::OpenCodeCli; break;
    case HostKind::OpenCodeCli: sibling = HostKind::OpenCode; break;
    // Kinds outside the two pairs are never retained. Returning here also guarantees that sibling
    // holds a value when it is dereferenced below.
    default: return std::nullopt;
  }
  const auto has = [](std::span<const HostKind> list, HostKind k) {
    return std::find(list.begin(), list.end(), k) != list.end();
  };
  // Removing {Codex} with CodexCli enabled returns CodexCli, so the profile stays. Removing
  // {Codex, CodexCli} returns nothing for either, so the shared profile does go.
  if (has(enabled, *sibling) && !has(removing, *sibling)) return sibling;
  return std::nullopt;
}

// The shared pointer lets copies of a Report share one immutable failure, and lets the header get
// by with a mere declaration of ProfileFailure.
Outcome failed(ProfileFailure failure) {
  return outcome::Failed{std::make_shared<const ProfileFailure>(std::move(failure))};
}

std::string failure_text(const outcome::Failed& failed) {
  return failed.failure ? failed.failure->message() : std::string();
}

// Each tag is padded to eight characters inside its brackets, so the host names start in the same
// column; a new outcome should keep that width.
std::string Report::line() const {
  struct Text {
    // A nested struct has no access to the enclosing object's members, so the report is handed in
    // by reference.
    const Report& r;
    std::string operator()(const outcome::Installed&) const {
      return cat("  [ok      ] ", r.name, " — profile installed (", r.detail, ")");
    }
    std::string operator()(const outcome::Pending&) const {
      return cat("  [pending ] ", r.name, " — handed to the OS; approve it to finish (", r.detail, ")");
    }
    std::string operator()(const outcome::Declined&) const {
      return cat("  [declined] ", r.name, " — administrator approval refused; re-run to retry");
    }
    std::string operator()(const outcome::Governed&) const {
      return cat("  [ok      ] ", r.name, " — governed through the gateway; skills and plugins arrive via sync");
    }
    std::string operator()(const outcome::Skipped&) const {
      return cat("  [skipped ] ", r.name,
                 " — the instance does not enable this host for you; ask an administrator to enable '",
                 host::as_str(r.kind), "'");
    }
    std::string operator()(const outcome::Removed&) const {
      return cat("  [ok      ] ", r.name, " — bridge-owned settings removed");
    }
    std::string operator()(const outcome::NothingToRemove&) const {
      return cat("  [ok      ] ", r.name, " — nothing of ours left to remove");
    }
    std::string operator()(const outcome::Manual& m) const {
      return cat("  [pending ] ", r.name, " — finish by hand: ", m.instruction);
    }
    std::string operator()(const outcome::Kept& k) const {
      return cat("  [kept    ] ", r.name, " — shares its configuration with '", host::as_str(k.sibling),
                 "', which is still enabled");
    }
    std::string operator()(const outcome::Failed& f) const {
      return cat("  [failed  ] ", r.name, " — ", f.failure ? f.failure->message() : std::string());
    }
  };
  return std::visit(Text{*this}, outcome);
}

Report governed_report(const sync_only::SyncOnlyAgent& agent, std::string_view detail) {
  return {outcome::Governed{}, {}, std::string(agent.display_name), std::string(detail), agent.kind};
}

namespace {

// NeedsPrompt counts as a refusal too, so neither case ends up as a Failed outcome.
bool declined(const HostAppError& e) { return e.is<HostAppError::Declined>() || e.is<HostAppError::NeedsPrompt>(); }

// The report starts as Installed, and each later step that falls short replaces that outcome.
Report enrol_local(const HostApp& app, const std::optional<HostSet>& enabled, const EnrolEnv& env) {
  Report report{
      outcome::Installed{}, {}, std::string(app.display_name()), std::string(app.install_action_label()), app.id()};
  // Tested before the facts, so a host that is not enabled reads as skipped even when gathering
  // the facts failed. Without a set, every host passes.
  if (enabled && !enabled->contains(app.id())) {
    report.outcome = outcome::Skipped{};
    return report;
  }
  // Facts can be missing in two ways: a null pointer gets a made-up BridgeProfile error, while a
  // stored error is copied, because the other targets share the same facts.
  if (!env.facts || !*env.facts) {
    report.outcome = failed(ProfileFailure::Inputs{env.facts ? env.facts->error()
                                                             : ProfileInputsError(ProfileInputsError::BridgeProfile{
                                                                   {"no profile facts were gathered", std::nullopt}})});
    return report;
  }
  const auto inputs = (**env.facts).inputs_for(app.profile_identity());
  auto generated = app.generate_profile(inputs);
  if (!generated) {
    report.outcome = failed(ProfileFailure::Host{std::move(generated.error())});
    return report;
  }
  // Installs from the path that generate_profile has just returned, so the two calls must stay in
  // this order.
  auto installed = app.install_profile(generated->path);
  if (!installed) {
    report.outcome = declined(installed.error()) ? Outcome(outcome::Declined{})
                                                 : failed(ProfileFailure::Host{std::move(installed.error())});
    return report;
  }
  report.warnings = std::move(installed->warnings);
  // A successful install call is not taken as proof: the host is probed afterwards, and only the
  // Installed state keeps the outcome. Without a probe environment the result is Pending.
  const bool current = env.probe && app.probe(*env.probe)->profile_state.as<ProfileState::Installed>() != nullptr;
  if (!current) report.outcome = outcome::Pending{};
  return report;
}

}  // namespace

std::vector<Report> enrol_targets(std::span<const Target> targets, const std::optional<HostSet>& enabled,
                                  const EnrolEnv& env) {
  std::vector<Report> reports;
  for (const auto& target : targets) {
    if (const auto* local = std::get_if<Local>(&target)) {
      reports.push_back(enrol_local(*local->app, enabled, env));
      continue;
    }
    const auto& agent = *std::get<SyncOnly>(target).agent;
    if (agent.kind != HostKind::ClaudeCode) {
      reports.push_back(governed_report(agent, "governed through the gateway; nothing to install locally"));
      continue;
    }
    // Checked before the callback runs, so Claude Code's settings are left alone when the host is
    // not enabled.
    if (enabled && !enabled->contains(HostKind::ClaudeCode)) {
      reports.push_back({outcome::Skipped{},
                         {},
                         std::string(agent.display_name),
                         "gateway keys merged into Claude Code's settings file",
                         agent.kind});
      continue;
    }
    // An empty callback adds no report, so the result can be shorter than the list of targets.
    if (env.claude_code) reports.push_back(env.claude_code());
  }
  return reports;
}

std::expected<std::vector<Report>, SelectionError> remove_host_profiles(const Selection& selection,
                                                                        std::span<const HostKind> enabled,
                                                                        const std::function<Report()>& claude_code) {
  auto targets = resolve(selection);
  if (!targets) return std::unexpected(std::move(targets.error()));
  // Collected in full before the first removal. When Codex and CodexCli are both selected, the
  // first one handled must already know that the other is going, or it would be kept for a sibling
  // about to disappear.
  std::vector<HostKind> removing;
  for (const auto& t : *targets) {
    if (const auto* local = std::get_if<Local>(&t)) removing.push_back(local->app->id());
  }
  std::vector<Report> reports;
  for (const auto& target : *targets) {
    if (const auto* local = std::get_if<Local>(&target)) {
      const HostApp& app = *local->app;
      // NothingToRemove stands when the removal succeeds but matches none of the cases below.
      Report report{outcome::NothingToRemove{},
                    {},
                    std::string(app.display_name()),
                    std::string(app.install_action_label()),
                    app.id()};
      // Decided before remove_profile is called, because removing a shared profile would also take
      // it from the sibling that stays enabled.
      if (auto sibling = retained_for_sibling(app.id(), removing, enabled)) {
        report.outcome = outcome::Kept{*sibling};
      } else if (auto removed = app.remove_profile(); !removed) {
        report.outcome = declined(removed.error()) ? Outcome(outcome::Declined{})
                                                   : failed(ProfileFailure::Host{std::move(removed.error())});
      } else if (removed->as<ProfileRemoval::Removed>()) {
        report.outcome = outcome::Removed{};
      } else if (const auto* manual = removed->as<ProfileRemoval::Manual>()) {
        report.outcome = outcome::Manual{manual->instruction};
      } else if (const auto* kept = removed->as<ProfileRemoval::Kept>()) {
        // The host itself can also answer that it kept the profile, and it names the sibling.
        report.outcome = outcome::Kept{kept->sibling};
      }
      reports.push_back(std::move(report));
      continue;
    }
    const auto& agent = *std::get<SyncOnly>(target).agent;
    if (agent.kind != HostKind::ClaudeCode) {
      reports.push_back(governed_report(agent, "governed through the gateway; nothing local to remove"));
    } else if (claude_code) {
      // As in enrolment, Claude Code is left out of the reports when no callback is given.
      reports.push_back(claude_code());
    }
  }
  return reports;
}

namespace render {

// Each line ends with a line feed here, since Report::line adds none. Warnings follow their own
// host's line and repeat its name.
std::string render(std::span<const Report> reports) {
  if (reports.empty()) return "host enrolment: no hosts selected";
  std::string out = "host enrolment:\n";
  for (const auto& r : reports) {
    out += r.line() + "\n";
    for (const auto& w : r.warnings) out += cat("  [warning ] ", r.name, " — ", w, "\n");
  }
  return out;
}

}  // namespace render

}  // namespace veltranquist_bridge::integration::enrol
