/*
 * Supplies the fallback behaviour of an agent that does not override the optional operations, and
 * sums up a process enumeration as paths, error and running state.
 */
#include <veltranquist_bridge/integration/host_app.hpp>

#include <veltranquist_bridge/integration/app_launch.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>

namespace veltranquist_bridge::integration::host_app {

// Falls back to the ordinary install, so an agent whose install_profile prompts needs its own
// override to run unattended.
std::expected<ProfileInstalled, HostAppError> HostApp::install_profile_unattended(
    const std::filesystem::path& profile) const {
  return install_profile(profile);
}

// An agent that overrides this should override can_open too, since that answers false by default.
std::expected<void, HostAppError> HostApp::open() const { return std::unexpected(HostAppError::OpenUnsupported{}); }

std::expected<void, HostAppError> HostApp::quit() const { return std::unexpected(HostAppError::OpenUnsupported{}); }

HostProcesses HostProcesses::from_enumeration(
    const std::expected<std::vector<sysproc::classify::ProcessHit>, sysproc::SysprocError>& enumeration,
    HostAppKind kind) {
  if (!enumeration) return HostProcesses{{}, enumeration.error().message(), std::nullopt};
  HostProcesses out;
  // A command-line tool runs on its own; a desktop application's processes
  // live inside its bundle.
  const bool want_standalone = kind == HostAppKind::CliTool;
  // For a command-line tool, hits with standalone true, false, true give two paths and running
  // true; a lone false gives no paths and running false.
  for (const auto& hit : *enumeration) {
    if (hit.standalone == want_standalone) out.paths.push_back(hit.label);
  }
  out.running = !out.paths.empty();
  return out;
}

std::expected<void, HostAppError> open_application(std::string_view app) {
  if (auto r = app_launch::open_application(app); !r) return std::unexpected(HostAppError::Io{r.error()});
  return {};
}

}  // namespace veltranquist_bridge::integration::host_app
