/*
 * Finds fleet settings that the installed Claude Desktop is too old to understand. check_settings
 * builds the real Sources and hands them to check_settings_with, which asks them one by one and
 * stops as soon as an answer settles the outcome. The comparison itself is in version_checks,
 * which works only on its arguments. Because the sources are plain callables, the decision logic
 * can run without a real Desktop or policy.
 */
#include <veltranquist_bridge/cli/doctor/desktop_policy.hpp>

#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>

namespace veltranquist_bridge::cli::doctor::desktop_policy {

namespace mdp = install::mdm::desktop_policy;
using veltranquist_models::HostKind;

// The first callable holds `env` by reference, so the returned Sources must not outlive it.
Sources Sources::for_bridge(const integration::host_app::ProbeEnv& env) {
  return Sources{
      .profile_installed =
          [&env] {
            for (const auto* app : integration::registry::host_apps()) {
              if (app->id() != HostKind::ClaudeDesktop) continue;
              // Returns for the first Claude Desktop entry whatever the probe finds; a later entry
              // of the same kind is not consulted.
              return !app->probe(env)->profile_keys.empty();
            }
            return false;
          },
      .operator_policy = mdp::verified_operator_policy,
      .installed_version = [] { return mdp::installed_desktop_version(); },
      .catalog = veltranquist_models::bridge::desktop_policy::settings_catalog,
  };
}

std::vector<std::string> version_checks(const DesktopSettingsCatalog& catalog, const OperatorSettings& settings,
                                        std::string_view installed) {
  std::vector<std::string> keys;
  for (const auto& row : catalog.settings) {
    // Rows that neither the policy nor a default brings into use are skipped, so an old Desktop is
    // not blamed for settings nobody writes.
    if (!settings.contains(row.key) && !row.default_value) continue;
    // A row without a minimum version is never reported.
    if (row.min_version && !mdp::supports_version(installed, *row.min_version)) keys.push_back(row.key);
  }
  return keys;
}

std::optional<Check> check_settings_with(const Sources& sources) {
  if (!sources.profile_installed()) return std::nullopt;
  auto settings = sources.operator_policy();
  if (!settings) return Check::fail("Desktop fleet policy", settings.error().message());
  constexpr std::string_view kLabel = "Desktop version";
  const auto installed = sources.installed_version();
  if (!installed) {
    return Check::warn(kLabel,
                       "Could not determine the installed version; verify the fleet settings in Desktop's "
                       "configuration window.");
  }
  const auto catalog = sources.catalog();
  // A catalogue that cannot be read gives no line at all, unlike a policy that cannot be verified,
  // which fails above.
  if (!catalog) return std::nullopt;
  const auto unsupported = version_checks(*catalog, *settings, *installed);
  if (!unsupported.empty()) {
    return Check::warn(kLabel, *installed + " does not support: " + join(unsupported, ", ") +
                                   ". Update Desktop before testing these settings.");
  }
  return Check::ok(kLabel, *installed + " supports the configured fleet settings.");
}

std::optional<Check> check_settings(const integration::host_app::ProbeEnv& env) {
  return check_settings_with(Sources::for_bridge(env));
}

}  // namespace veltranquist_bridge::cli::doctor::desktop_policy
