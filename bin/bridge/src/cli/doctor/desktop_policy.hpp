#pragma once
// The doctor's check that the installed Claude Desktop knows every fleet
// setting the operator's signed policy asks for, and every default the bridge
// writes. No line when Desktop carries no bridge profile.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/cli/doctor/check.hpp>
#include <veltranquist_bridge/install/mdm/desktop_policy.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_models/bridge/desktop_policy.hpp>

namespace veltranquist_bridge::cli::doctor::desktop_policy {

using install::mdm::desktop_policy::OperatorSettings;
using veltranquist_models::bridge::desktop_policy::CatalogReadError;
using veltranquist_models::bridge::desktop_policy::DesktopSettingsCatalog;

// What the check reads, each asked only when the one before allowed it.
struct Sources {
  std::function<bool()> profile_installed;
  std::function<install::mdm::MdmResult<OperatorSettings>()> operator_policy;
  std::function<std::optional<std::string>()> installed_version;
  std::function<std::expected<DesktopSettingsCatalog, CatalogReadError>()> catalog;

  // Claude Desktop as the first registered application of its kind probes it.
  static Sources for_bridge(const integration::host_app::ProbeEnv& env);
};

// The keys of the catalogue rows, in catalogue order, that the operator names
// or that carry a default, and whose minimum version `installed` does not meet.
std::vector<std::string> version_checks(const DesktopSettingsCatalog& catalog, const OperatorSettings& settings,
                                        std::string_view installed);

// "Desktop fleet policy" or "Desktop version".
std::optional<Check> check_settings(const integration::host_app::ProbeEnv& env);
std::optional<Check> check_settings_with(const Sources& sources);

}  // namespace veltranquist_bridge::cli::doctor::desktop_policy
