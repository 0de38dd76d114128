#include <veltranquist_bridge/integration/codex/hosts.hpp>

#include <vector>

#include <veltranquist_bridge/integration/app_launch.hpp>

namespace veltranquist_bridge::integration::codex::hosts {

namespace unbuilt = integration::host_app::unbuilt;
namespace app_launch = integration::app_launch;

namespace {

constexpr std::string_view kApplication = "Codex";

// Where Codex's installers put the command, after PATH.
std::vector<std::filesystem::path> command_dirs(const app_launch::LocatorEnv& env) {
  std::vector<std::filesystem::path> dirs{"/opt/homebrew/bin", "/usr/local/bin"};
  if (env.home) {
    dirs.push_back(*env.home / ".npm-global" / "bin");
    dirs.push_back(*env.home / ".bun" / "bin");
    dirs.push_back(*env.home / "scoop" / "shims");
  }
  if (env.appdata) dirs.push_back(*env.appdata / "npm");
  return dirs;
}

}  // namespace

const CodexAppHost& CodexAppHost::instance() {
  static const CodexAppHost app;
  return app;
}

AppInstallState CodexAppHost::app_installed(const ProbeEnv&) const {
  return app_launch::application_install_state(kApplication, app_launch::LocatorEnv::current());
}

bool CodexAppHost::can_open() const {
  return app_launch::application_bundle_exists(kApplication, app_launch::LocatorEnv::current());
}

std::expected<void, HostAppError> CodexAppHost::open() const {
  return integration::host_app::open_application(kApplication);
}

const CodexCliHost& CodexCliHost::instance() {
  static const CodexCliHost app;
  return app;
}

AppInstallState CodexCliHost::app_installed(const ProbeEnv&) const {
  const auto env = app_launch::LocatorEnv::current();
  return app_launch::command_install_state("codex", command_dirs(env), env);
}

}  // namespace veltranquist_bridge::integration::codex::hosts
