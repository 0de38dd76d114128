#pragma once
// The diagnostics dump: a plain-text snapshot of one installation for support
// (proxy role, files and folders, agent profiles, processes). Only reads;
// secrets appear as fingerprints or lengths.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::diagnostics_state {

// The whole dump, lines joined with "\n" and one final "\n". Never fails.
std::string render(BridgeContext& ctx);

// The platform keeps no registry to show.
std::string registry_section();

namespace files {
// "mode {octal} uid {} gid {}", or "mode: <{error}>".
std::string mode_line(const std::filesystem::path& path);
// "  {label}: {path}: {kind}{access}" and "    {mode line}".
void append_path(std::vector<std::string>& out, std::string_view label, const std::filesystem::path& path);
}  // namespace files

}  // namespace veltranquist_bridge::diagnostics_state
