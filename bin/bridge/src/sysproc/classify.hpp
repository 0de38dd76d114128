#pragma once
// Recognises the processes of one agent in the process table.
#include <veltranquist_bridge/sysproc.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_bridge::sysproc::classify {

struct ProcessHit {
  std::string label;  // lower-cased path, or lower-cased name when the path is empty
  bool standalone = false;

  friend bool operator==(const ProcessHit&, const ProcessHit&) = default;
  friend bool operator<(const ProcessHit& a, const ProcessHit& b) { return a.label < b.label; }
};

// `agent` is compared as given (callers pass lower-case names).
std::optional<ProcessHit> classify_process(std::string_view agent, std::string_view name,
                                           const std::optional<std::string>& path,
                                           const std::vector<std::string>& bundle_markers);

[[nodiscard]] std::expected<std::vector<ProcessHit>, SysprocError> find_processes(
    std::string_view agent, const std::vector<std::string>& bundle_markers);
[[nodiscard]] std::expected<std::vector<ProcessHit>, SysprocError> find_processes(
    const ProcessTable& table, std::string_view agent, const std::vector<std::string>& bundle_markers);

// The Claude Desktop application's own processes (not the command-line agent).
std::optional<ProcessHit> claude_desktop_hit(const ProcInfo& process);

}  // namespace veltranquist_bridge::sysproc::classify
