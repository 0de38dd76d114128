#pragma once
// The doctor's checks that Cowork will load the plugins the bridge synced:
// enabled in the receiving session, installable without an owner's click, and
// under the personal-session folder Cowork expects. No line at all when the
// Cowork sessions root does not resolve.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/cli/doctor/check.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::cli::doctor::cowork {

// The one manifest field these checks read.
struct PluginManifestProbe {
  std::optional<std::string> installation_preference;
};
VQ_JSON_RECORD(PluginManifestProbe, opt("installationPreference", &PluginManifestProbe::installation_preference))

// Sub-folders (by their own type) of `dir` whose names are valid text and do
// not begin with ".", sorted; empty when it cannot be listed.
std::vector<std::string> synced_plugin_ids(const std::filesystem::path& dir);

std::optional<Check> check_cowork_enable();
std::optional<Check> check_plugin_installation_preference();
std::optional<Check> check_personal_session_sentinel();
// The same for an explicit sessions root.
Check check_personal_session_sentinel_in(const std::filesystem::path& root);

}  // namespace veltranquist_bridge::cli::doctor::cowork
