/*
 * Sums up the health of the organisation marketplaces as one doctor line, taken from the sidecar
 * in the Claude Code plugins folder. The outer entry point finds that folder and whether the CLI
 * is installed, then hands both to the variant that takes them as arguments. Ids the sidecar lists
 * as skipped each give a warning; each recorded id gets a manifest check and, when a package tool
 * is missing, a Node warning as well. These partial checks collect in one vector and are folded
 * into a single result, so one bad marketplace decides the status of the whole line.
 */
#include <veltranquist_bridge/cli/doctor/marketplace.hpp>

#include <algorithm>
#include <system_error>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/enrol.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/layout.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/marketplace.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_models/bridge/plugin_bundle.hpp>

namespace veltranquist_bridge::cli::doctor::marketplace {

namespace fs = std::filesystem;
namespace cc = integration::claude_code_cli;

namespace {

constexpr std::string_view kLabel = "org marketplace";

std::string slug() { return std::string(brand::get().slug); }

// The two ways of having no usable manifest differ in weight: a file that is absent is a warning,
// since a sync may simply not have run, while one that is there but can't be read or parsed is a
// failure.
Check manifest_check(const fs::path& plugins, const std::string& id) {
  const fs::path manifest = cc::layout::marketplace_dir(plugins, id) / ".claude-plugin" / "marketplace.json";
  std::error_code ec;
  if (!fs::is_regular_file(manifest, ec))
    return Check::warn(kLabel, manifest.string() + " not present — run `" + slug() + " sync`");
  // The result has two layers, a read error and an empty optional for no file. The second can
  // still occur after the test above if the file disappears in between.
  auto text = fsutil::read_optional(manifest);
  std::string error;
  std::optional<boost::json::value> doc;
  if (!text) {
    error = text.error().message();
  } else if (!*text) {
    error = "file not found";
  } else if (auto parsed = veltranquist_json::parse_raw(**text); !parsed) {
    error = parsed.error().message();
  } else {
    doc = std::move(*parsed);
  }
  if (!doc) {
    return Check::fail(
        kLabel, manifest.string() + " is unreadable or not valid JSON (" + error + ") — re-run `" + slug() + " sync`");
  }
  // A root that isn't an object, a missing "plugins" key, a value that isn't an array and an empty
  // array all end in the same warning below; the null pointer stands for the first two.
  const boost::json::value* list = doc->is_object() ? doc->as_object().if_contains("plugins") : nullptr;
  if (list && list->is_array() && !list->as_array().empty())
    return Check::ok(
        kLabel, id + ": " + std::to_string(list->as_array().size()) + " plugin(s) registered with the Claude Code CLI");
  return Check::warn(kLabel, manifest.string() +
                                 " lists no plugins — check the manifest your gateway serves, then re-run `" + slug() +
                                 " sync`");
}

// None means there is nothing to report: the marketplace has no readable "plugins" folder, or
// every tool its lockfiles call for is on the PATH.
std::optional<Check> node_check(const fs::path& plugins, const std::string& id) {
  std::error_code ec;
  fs::directory_iterator it(cc::layout::marketplace_dir(plugins, id) / "plugins", ec);
  if (ec) return std::nullopt;
  std::vector<std::string> records;
  // The error_code overloads keep a directory error from throwing out of the doctor. A listing
  // that breaks off midway still reports the folders seen so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    std::error_code fec;
    // A folder counts only with both a package.json and a lockfile; a status error reads as no
    // file and skips just that folder.
    if (!fs::is_regular_file(folder / "package.json", fec)) continue;
    auto lock = veltranquist_models::bridge::plugin_bundle::node_lockfile(folder);
    if (!lock) continue;
    // The lockfile's name picks the tool: "bun.lock" starts with "bun." and needs bun, while
    // "package-lock.json", like any other name, needs npm.
    const std::string tool = lock->starts_with("bun.") ? "bun" : "npm";
    if (!sysproc::binary_on_path(tool))
      records.push_back(folder.filename().string() + " needs " + tool + " for its " + *lock);
  }
  if (records.empty()) return std::nullopt;
  return Check::warn(kLabel, id + ": Node packages cannot be installed — " + join(records, ", ") +
                                 " — install the tool and re-run sync");
}

}  // namespace

// Folding relies on Status values growing with severity, since std::max compares them by value.
// With no checks at all the result would be Ok with an empty detail, so callers pass at least one.
Check combine(std::vector<Check> checks) {
  if (checks.size() == 1) return std::move(checks.front());
  Status worst = Status::Ok;
  std::vector<std::string> details;
  for (auto& c : checks) {
    worst = std::max(worst, c.status);
    details.push_back(std::move(c.detail));
  }
  return Check{kLabel, worst, join(details, "; ")};
}

// A missing CLI ends the check before the folder is touched, so `plugins` may be an empty path in
// that case.
Check check_marketplace_in(const fs::path& plugins, bool cli_installed) {
  if (!cli_installed) {
    return Check::warn(kLabel,
                       "the Claude Code CLI is not installed, so `" + slug() +
                           " sync` skips the org marketplaces — install it (npm i -g @anthropic-ai/claude-code) "
                           "and re-run sync");
  }
  auto sidecar = cc::marketplace::sidecar::read(plugins);
  if (!sidecar) return Check::fail(kLabel, "cannot read the marketplace sidecar: " + sidecar.error().message());
  const auto& owned = sidecar->marketplaces;
  std::vector<Check> checks;
  for (const auto& id : sidecar->skipped) {
    checks.push_back(Check::warn(kLabel, id +
                                             ": the user's own marketplace of this id is kept, so the organisation's "
                                             "is not installed — rename the user's marketplace and re-run `" +
                                             slug() + " sync` to receive it"));
  }
  // Both lists must be empty for this message. With only skipped ids, their warnings are the
  // result and no manifest is looked at.
  if (owned.empty() && checks.empty())
    return Check::warn(kLabel, "no marketplace recorded under " + plugins.string() + " — run `" + slug() + " sync`");
  // All manifest results go in before any Node warning, which fixes the order of the joined
  // details.
  for (const auto& id : owned) checks.push_back(manifest_check(plugins, id));
  for (const auto& id : owned)
    if (auto c = node_check(plugins, id)) checks.push_back(std::move(*c));
  return combine(std::move(checks));
}

Check check_marketplace() {
  const bool installed = cc::enrol::cli_installed();
  auto plugins = config::paths::claude_cli_plugins_dir();
  // An unresolved home matters only with the CLI installed; otherwise the empty path passed below
  // is never used.
  if (installed && !plugins)
    return Check::fail(kLabel, "no home directory resolvable, so ~/.claude/plugins has no location");
  return check_marketplace_in(plugins.value_or(fs::path()), installed);
}

}  // namespace veltranquist_bridge::cli::doctor::marketplace
