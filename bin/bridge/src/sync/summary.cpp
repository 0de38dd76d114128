/*
 * Condenses a manifest and the result of applying it into one record, and renders that record as a
 * single status line. build_summary takes most counts from the manifest's lists but works out
 * skills and rules from the file paths inside the plugins, and it moves the outcome's lists into
 * the record. It also logs every diagnostic, so a second call for the same run would log them
 * again. The SyncSummary methods only read the finished record.
 */
#include <veltranquist_bridge/sync/summary.hpp>

#include <set>

#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::sync::summary {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::sync::summary";
constexpr std::string_view kDash = " \u2014 ";

// The separator goes only between items, so one item stands alone and an empty list gives an empty
// string.
template <class T, class F>
std::string join(const std::vector<T>& items, std::string_view sep, F&& show) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += show(items[i]);
  }
  return out;
}

std::string n(std::size_t v) { return std::to_string(v); }

}  // namespace

std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(0, nl));
}

SyncSummary build_summary(const SignedManifest& manifest, ApplyOutcome outcome) {
  SyncSummary s;
  // The email is used when the manifest has a user section, otherwise the user id, so the line
  // always has an identity to show.
  s.identity = manifest.user ? manifest.user->email : std::string(manifest.user_id.as_str());
  s.manifest_version = manifest.manifest_version;

  // Sets count a name once however many files or plugins carry it: "skills/pdf/SKILL.md" and
  // "skills/pdf/ref/a.md" both give "pdf", one skill.
  std::set<std::string> skill_dirs;
  std::set<std::string> rule_files;
  for (const auto& plugin : manifest.plugins) {
    for (const auto& file : plugin.files) {
      std::string_view path = file.path;
      if (path.starts_with("skills/")) {
        auto rest = path.substr(7);
        // A skill is a folder, so a file directly under "skills/" has no further slash and is not
        // counted.
        if (auto slash = rest.find('/'); slash != std::string_view::npos) skill_dirs.emplace(rest.substr(0, slash));
      }
      if (path.starts_with("rules/")) {
        auto rest = path.substr(6);
        // The reverse of skills: "rules/a.md" counts, while "rules/x/a.md" does not.
        if (rest.find('/') == std::string_view::npos) rule_files.emplace(rest);
      }
    }
  }
  s.skill_count = skill_dirs.size();
  s.rule_count = rule_files.size();

  s.diagnostics = manifest.diagnostics;
  // Only the numbers are compared, not the names: 5 listed and 3 found adds the diagnostic, while
  // equal or higher counts add nothing.
  if (s.skill_count < manifest.skills.size()) {
    s.diagnostics.push_back("manifest lists " + n(manifest.skills.size()) +
                            " skill(s) but plugin bundles install only " + n(s.skill_count) +
                            "; a skill in the marketplace scope is missing from every plugin's skills.include");
  }
  for (const auto& d : s.diagnostics) obs::warn(kTarget, "sync: gateway diagnostic", {{"diagnostic", d}});

  s.plugin_count = manifest.plugins.size();
  s.agent_count = manifest.agents.size();
  s.hook_count = manifest.hooks.size();
  s.mcp_count = manifest.managed_mcp_servers.size();
  s.artifact_count = manifest.artifacts.size();
  // The outcome was taken by value, so its lists can be moved out without touching the caller's
  // copy.
  s.installed = std::move(outcome.installed);
  s.updated = std::move(outcome.updated);
  s.removed = std::move(outcome.removed);
  s.malformed = std::move(outcome.malformed);
  s.host_failures = std::move(outcome.host_failures);
  s.host_warnings = std::move(outcome.host_warnings);
  return s;
}

// Each optional part stays empty when its list is empty and otherwise brings its own leading dash,
// so the parts can simply be appended at the end.
std::string SyncSummary::one_line() const {
  std::string malformed_part;
  if (!malformed.empty()) {
    malformed_part = std::string(kDash) + "WARNING: " + n(malformed.size()) +
                     " malformed plugin(s) with no readable claude-plugin/plugin.json: " +
                     join(malformed, ", ", [](const std::string& m) { return m; });
  }
  std::string failures_part;
  if (!host_failures.empty()) {
    // Only the first line of each error is shown, since a longer text would break the single line.
    failures_part =
        std::string(kDash) + n(host_failures.size()) + " host(s) failed: " +
        join(host_failures, "; ", [](const HostFailure& f) { return f.emitter + " (" + first_line(f.error) + ")"; }) +
        std::string(kDash) + "see bridge.log";
  }
  std::string warnings_part;
  if (!host_warnings.empty()) {
    warnings_part = std::string(kDash) + n(host_warnings.size()) +
                    " warning(s): " + join(host_warnings, "; ", [](const HostWarning& w) {
                      return std::string(w.host_id.as_str()) + " (" + first_line(w.message) + ")";
                    });
  }
  std::string diagnostics_part;
  if (!diagnostics.empty()) {
    diagnostics_part = std::string(kDash) + n(diagnostics.size()) +
                       " gateway diagnostic(s): " + join(diagnostics, "; ", [](const std::string& d) { return d; });
  }
  return std::string(partial() ? "sync PARTIAL" : "sync ok") + " (" + identity + "): " + n(plugin_count) +
         " plugins (" + n(installed.size()) + " new, " + n(updated.size()) + " updated, " + n(removed.size()) +
         " removed), " + n(skill_count) + " skills installed, " + n(rule_count) + " rules, " + n(agent_count) +
         " agents, " + n(hook_count) + " hooks, " + n(mcp_count) + " MCP, " + n(artifact_count) + " artifacts" +
         std::string(kDash) + "manifest " + manifest_version.as_str() + malformed_part + failures_part + warnings_part +
         diagnostics_part;
}

bool SyncSummary::cowork_enable_deferred(HostKind host) const {
  // Kind and scope must both match, so the same warning for another host does not count.
  for (const auto& w : host_warnings)
    if (w.kind == HostWarningKind::CoworkSessionMissing && w.host_id == WarningScope(host)) return true;
  return false;
}

}  // namespace veltranquist_bridge::sync::summary
