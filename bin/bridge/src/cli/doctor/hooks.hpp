#pragma once
// The doctor's check that the hook URLs in the Claude Code marketplaces the
// bridge mirrors still name the proxy's port.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/cli/doctor/check.hpp>

namespace veltranquist_bridge::cli::doctor::hooks {

using Path = std::filesystem::path;

// Each plugin's "hooks/hooks.json" in the recorded marketplaces, in order.
std::vector<Path> hook_files(const Path& plugins, const std::vector<std::string>& marketplaces);
// Every string under a key "url" anywhere in the files that parse.
std::vector<std::string> hook_urls_in(const std::vector<Path>& files);
// The other loopback ports the URLs name, ascending, each once.
std::vector<std::uint16_t> stale_ports(const std::vector<std::string>& urls, std::uint16_t proxy_port);

// None when there are no marketplaces or hook URLs to look at.
std::optional<Check> check_hook_urls(std::uint16_t proxy_port);

}  // namespace veltranquist_bridge::cli::doctor::hooks
