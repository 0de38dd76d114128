#include <veltranquist_bridge/integration/app_launch.hpp>

#include <system_error>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/machine_root.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::integration::app_launch {

namespace fs = std::filesystem;

LocatorEnv LocatorEnv::current() {
  LocatorEnv env;
  const auto process = environment::current();
  env.path_var = process->path;
  if (process->appdata) env.appdata = Path(*process->appdata);
  env.home = basedirs::home_dir();
  env.root = machine_root::current();
#if !defined(__APPLE__)
  // Set on each build that is not for Apple, so a missing bundle is not the final answer there.
  env.command_standins = true;
#endif
  return env;
}

std::vector<Path> search_dirs(const LocatorEnv& env, std::span<const Path> extra) {
  std::vector<Path> dirs;
  // PATH goes first, so a command found there wins over one in the extra folders.
  if (env.path_var) dirs = sysproc::split_path_list(*env.path_var);
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  return dirs;
}

std::optional<Path> cli_binary(std::string_view name, std::span<const Path> extra, const LocatorEnv& env) {
  for (const auto& dir : search_dirs(env, extra)) {
    const Path plain = dir / std::string(name);
    // Both names are tried in one folder before the next: for "codex" in /usr/bin, /usr/bin/codex
    // and then /usr/bin/codex.exe.
    for (const Path& candidate : {plain, Path(plain).replace_extension("exe")}) {
      // With an error code, a folder that cannot be read counts as a miss instead of throwing.
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return std::nullopt;
}

AppInstallState command_install_state(std::string_view name, std::span<const Path> extra, const LocatorEnv& env) {
  // Without PATH, a miss in the extra folders alone would not show that the command is absent.
  if (!env.path_var) return AppInstallState::Unknown;
  return cli_binary(name, extra, env) ? AppInstallState::Installed : AppInstallState::NotInstalled;
}

std::vector<Path> bundle_candidates(std::string_view app, const LocatorEnv& env) {
  const std::string bundle = std::string(app) + ".app";
  std::vector<Path> out{env.root.resolve("/Applications") / bundle};
  if (env.home) out.push_back(*env.home / "Applications" / bundle);
  return out;
}

bool application_bundle_exists(std::string_view app, const LocatorEnv& env) {
  for (const auto& candidate : bundle_candidates(app, env)) {
    std::error_code ec;
    (void)fs::status(candidate, ec);
    // Any file type counts; the bundle need not be a directory.
    if (!ec) return true;
  }
  return false;
}

// The match is exact, including case: "Codex" has a command, "codex" has none.
std::optional<std::string_view> standin_command(std::string_view app) {
  if (app == "Codex") return "codex";
  if (app == "OpenCode") return "opencode";
  if (app == "Hermes") return "hermes";
  return std::nullopt;
}

AppInstallState application_install_state(std::string_view app, const LocatorEnv& env) {
  if (application_bundle_exists(app, env)) return AppInstallState::Installed;
  if (env.command_standins) {
    // With PATH unset this ends in NotInstalled, where command_install_state would say Unknown.
    if (auto command = standin_command(app); command && env.path_var && cli_binary(*command, {}, env))
      return AppInstallState::Installed;
  }
  return AppInstallState::NotInstalled;
}

std::expected<void, fsutil::IoError> open_application(std::string_view app, const SystemRoot& root,
                                                      user_alert::CommandRunner& runner, install::schedule::Os os) {
  if (os != install::schedule::Os::MacOs)
    return std::unexpected(fsutil::IoError::other("opening " + std::string(app) + ": not applicable on this platform"));
  const user_alert::Command command{root.resolve("/usr/bin/open").string(), {"-a", std::string(app)}};
  auto status = runner.run(command);
  // No status means the tool did not start; a status without success means it ran and failed.
  if (!status) return std::unexpected(fsutil::IoError(status.error(), status.error().message()));
  if (!status->success()) {
    const int code = status->signalled ? -1 : status->code;
    return std::unexpected(
        fsutil::IoError::other("failed to open " + std::string(app) + " (exit " + std::to_string(code) + ")"));
  }
  return {};
}

std::expected<void, fsutil::IoError> open_application(std::string_view app) {
  user_alert::PosixCommandRunner runner;
  return open_application(app, machine_root::current(), runner);
}

}  // namespace veltranquist_bridge::integration::app_launch
