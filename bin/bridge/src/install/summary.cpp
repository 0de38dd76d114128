/*
 * Turns the finished install and uninstall reports into the plain text shown to the user. Both
 * renderers gather output lines in a vector, choosing wording by which optional values are set and
 * which variant case is held, and then pass the vector to one joiner that adds the newlines. Text
 * that may span lines is split first, so the vector holds one printed line per entry. The brand
 * slug and the metadata folder are not part of the reports; they are looked up while rendering.
 */
#include <veltranquist_bridge/install/summary.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/text_join.hpp>

namespace veltranquist_bridge::install::summary {

namespace {

using config::cat;

std::string display(const Path& p) { return sysproc::utf8_lossy(p.native()); }

// Splits on '\n' and keeps empty pieces: "a\n\nb" adds "a", "" and "b", while "a\n" adds "a" and
// "". Empty text still adds one empty line, because the piece is stored before the end test.
void add_split(std::vector<std::string>& lines, std::string_view text) {
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// Ends every line with a newline, the last included: {"a", ""} becomes "a\n\n". An empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

std::string render_install_summary(const InstallReport& report) {
  const std::string slug(brand::get().slug);
  const std::string org = display(report.org_plugins);
  std::vector<std::string> lines{cat("Installed ", slug, " integration"),
                                 cat("  org-plugins: ", org, " (", report.per_user ? "per-user" : "system-wide", ")")};
  // Without a resolvable metadata folder both lines are left out and the rest of the summary still
  // prints.
  if (auto meta = config::paths::dirs::bridge_metadata_dir()) {
    lines.push_back(cat("  metadata:    ", display(*meta)));
    lines.push_back(cat("    user.json:    ", display(*meta / "user.json")));
  }
  lines.push_back(cat("  managed plugins: ", org, "/<plugin-id>/"));
  lines.push_back(cat("  binary:      ", display(report.binary)));
  lines.push_back(cat("  Run `", slug, " sync` to populate user identity, skills, agents, and MCP servers."));
  // This blank line sets off the policy section and is added whichever policy case is held.
  lines.emplace_back();
  if (const auto* s = std::get_if<mdm_display::Snippet>(&report.policy)) {
    lines.push_back(cat("--- MDM configuration (", schedule::os_name(s->os), ") ---"));
    add_split(lines, s->snippet);
    lines.emplace_back("Tip: rerun with --apply to write these keys directly.");
  } else if (const auto* m = std::get_if<mdm_display::MobileconfigPrepared>(&report.policy)) {
    lines.emplace_back("--- mobileconfig prepared; approval in System Settings required (macOS) ---");
    lines.insert(lines.end(), m->lines.begin(), m->lines.end());
  } else if (const auto* a = std::get_if<mdm_display::Applied>(&report.policy)) {
    lines.push_back(cat("--- policy applied (", schedule::os_name(a->os), ") ---"));
    lines.insert(lines.end(), a->report.lines.begin(), a->report.lines.end());
  }
  if (report.schedule) {
    lines.emplace_back();
    // A template was only written to disk, so its install hint is shown; an applied schedule
    // brings its own report lines.
    if (const auto* t = std::get_if<schedule::ScheduleEmit>(&*report.schedule)) {
      lines.push_back(cat("--- Schedule template (", schedule::os_name(t->os), ") ---"));
      lines.push_back(cat("wrote: ", display(t->path)));
      add_split(lines, t->install_hint);
      lines.emplace_back("Tip: rerun with --apply-schedule to register it directly.");
    } else if (const auto* a = std::get_if<schedule::ScheduleApplied>(&*report.schedule)) {
      lines.push_back(cat("--- sync schedule registered (", schedule::os_name(a->os), ") ---"));
      lines.insert(lines.end(), a->lines.begin(), a->lines.end());
    }
  }
  return joined(lines);
}

// The profile and credentials branches each add a line either way, so the result is never empty.
std::string render_uninstall_summary(const UninstallReport& report) {
  std::vector<std::string> lines;
  // The two metadata values are tested separately; with neither set, nothing is said about the
  // folder.
  if (report.removed_metadata) lines.push_back(cat("Removed ", display(*report.removed_metadata)));
  if (report.absent_metadata)
    lines.push_back(cat("No metadata dir at ", display(*report.absent_metadata), " (already clean)"));
  if (report.profile.outcome == ProfileRemoval::Outcome::Removed) {
    lines.push_back(cat("Removed managed profile ", report.profile.identifier));
  } else {
    lines.push_back(cat("No managed profile ", report.profile.identifier, " installed (nothing to remove)"));
  }
  if (!report.environment.empty()) {
    std::vector<std::string> files;
    for (const auto& f : report.environment) files.push_back(display(f));
    lines.push_back(cat("Removed the managed environment of `install --apply`: ", text::join(files, ", ")));
  }
  if (report.purged) {
    lines.push_back(cat("Purged credentials: ", display(*report.purged)));
  } else {
    lines.push_back(
        cat("Credentials left intact. Use `", brand::get().slug, " uninstall --purge` to also clear them."));
  }
  // A removal that found nothing is reported only if it carries a label; a default-constructed
  // record has an empty one and prints nothing.
  if (report.schedule) {
    if (report.schedule->outcome == schedule::ScheduleRemoval::Outcome::Removed) {
      lines.push_back(cat("Removed scheduled sync job ", report.schedule->label));
    } else if (!report.schedule->label.empty()) {
      lines.push_back(cat("No scheduled sync job ", report.schedule->label, " registered (nothing to remove)"));
    }
  }
  // Warnings come last, one line each, in the order they were recorded.
  for (const auto& w : report.warnings) lines.push_back(cat("Warning: ", w));
  return joined(lines);
}

}  // namespace veltranquist_bridge::install::summary
