#pragma once
// The doctor's check of the organisation marketplaces the bridge registered
// with the Claude Code command-line tool.
#include <filesystem>
#include <string>
#include <vector>

#include <veltranquist_bridge/cli/doctor/check.hpp>

namespace veltranquist_bridge::cli::doctor::marketplace {

// One check unchanged; several folded into one line with the worst status and
// the details joined by "; ".
Check combine(std::vector<Check> checks);

Check check_marketplace();
// The same for an explicit plugins folder, with the tool's presence given.
Check check_marketplace_in(const std::filesystem::path& plugins, bool cli_installed);

}  // namespace veltranquist_bridge::cli::doctor::marketplace
