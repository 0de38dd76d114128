/*
 * Decides which entries of the process table belong to an agent, and whether each runs standalone
 * or from inside an application bundle. find_processes takes one listing, tests each process by
 * its executable and, if that fails, by the script its interpreter runs, then sorts the hits and
 * removes duplicates. A failed listing is passed on as an error, so an empty result means that
 * nothing matched. The Claude Desktop test is separate and takes a single process.
 */
#include <veltranquist_bridge/sysproc/classify.hpp>

#include <algorithm>
#include <filesystem>

namespace veltranquist_bridge::sysproc::classify {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z, including those of multi-byte UTF-8 characters, stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool ends_with(std::string_view hay, std::string_view suffix) { return hay.ends_with(suffix); }

}  // namespace

std::optional<ProcessHit> classify_process(std::string_view agent, std::string_view name,
                                           const std::optional<std::string>& path,
                                           const std::vector<std::string>& bundle_markers) {
  const std::string n = ascii_lower(name);
  const std::string p = ascii_lower(path.value_or(""));
  const std::string slash_agent = "/" + std::string(agent);
  const std::string in_bundle = slash_agent + ".app/";
  // The leading slash ties the match to a whole path component. For agent "codex", "/opt/codex"
  // and "/apps/codex.app/contents/x" match, while "/opt/mycodex" does not unless the process name
  // itself is "codex".
  const bool matches = ends_with(p, slash_agent) || contains(p, in_bundle) || n == agent;
  if (!matches) return std::nullopt;

  bool standalone = true;
  if (contains(p, in_bundle)) {
    standalone = false;
  } else {
    // Markers are lower-cased here because the path already is; one found anywhere in the path is
    // enough to mark the hit as not standalone.
    for (const auto& marker : bundle_markers) {
      if (contains(p, ascii_lower(marker))) {
        standalone = false;
        break;
      }
    }
  }
  return ProcessHit{p.empty() ? n : p, standalone};
}

std::expected<std::vector<ProcessHit>, SysprocError> find_processes(const ProcessTable& table, std::string_view agent,
                                                                    const std::vector<std::string>& bundle_markers) {
  auto listed = table.list();
  if (!listed) return std::unexpected(listed.error());
  std::vector<ProcessHit> hits;
  for (const auto& proc : *listed) {
    auto hit = classify_process(agent, proc.name, proc.path, bundle_markers);
    // An interpreter running the agent's script is the agent.
    if (!hit && proc.script)
      hit =
          classify_process(agent, std::filesystem::path(*proc.script).filename().string(), proc.script, bundle_markers);
    if (hit) hits.push_back(std::move(*hit));
  }
  // unique drops equal neighbours only, so the sort has to come first. Five processes of one
  // executable end as one hit.
  std::stable_sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  return hits;
}

std::expected<std::vector<ProcessHit>, SysprocError> find_processes(std::string_view agent,
                                                                    const std::vector<std::string>& bundle_markers) {
  return find_processes(system_process_table(), agent, bundle_markers);
}

std::optional<ProcessHit> claude_desktop_hit(const ProcInfo& process) {
  const std::string n = ascii_lower(process.name);
  const std::string p = ascii_lower(process.path.value_or(""));
  const bool candidate = contains(p, "/claude.app/") || ends_with(p, "/claude") || contains(n, "claude helper") ||
                         contains(p, "claude helper");
  if (!candidate) return std::nullopt;
  // This has to follow the tests above, since a path such as "/opt/claude code/claude" passes
  // them.
  if (contains(n, "claude code") || contains(p, "claude code")) return std::nullopt;
  return ProcessHit{p.empty() ? n : p, false};
}

}  // namespace veltranquist_bridge::sysproc::classify
