#pragma once
// Finds agents on this machine: desktop applications by their bundle name,
// command-line tools by their command name, and opens an application.
//
// On macOS an application is a ".app" bundle in "/Applications" or in the
// home folder's "Applications". The Linux releases of the agents that ship such
// bundles (Codex, OpenCode, Hermes) are a command instead, so on this platform
// the application test also accepts that command on PATH.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/system_root.hpp>
#include <veltranquist_bridge/user_alert.hpp>
#include <veltranquist_bridge/verdict.hpp>

namespace veltranquist_bridge::integration::app_launch {

using verdict::AppInstallState;
using Path = std::filesystem::path;

// What the locator reads of the machine, taken once by its caller.
struct LocatorEnv {
  std::optional<std::string> path_var;  // PATH; none when unset
  std::optional<Path> home;
  std::optional<Path> appdata;  // APPDATA
  SystemRoot root;              // where "/Applications" and "/usr/bin/open" are looked up
  // Accept the Linux command of an agent whose macOS form is an application bundle.
  bool command_standins = false;

  // PATH, APPDATA and the home folder of the installed environment, the real
  // system root, and the stand-ins this platform needs.
  static LocatorEnv current();
};

// The PATH folders in order, then the caller's extra folders in theirs.
std::vector<Path> search_dirs(const LocatorEnv& env, std::span<const Path> extra);

// The first existing regular file, over the search folders in order, named
// `name` or `name` with the extension "exe". With PATH unset only the extra
// folders are searched.
std::optional<Path> cli_binary(std::string_view name, std::span<const Path> extra, const LocatorEnv& env);

// "unknown" when PATH is unset; else whether `cli_binary` finds the command.
AppInstallState command_install_state(std::string_view name, std::span<const Path> extra, const LocatorEnv& env);

// "/Applications/{name}.app", then "{name}.app" in the home folder's
// "Applications" (only with a known home folder).
std::vector<Path> bundle_candidates(std::string_view app, const LocatorEnv& env);

// Whether the metadata of any bundle candidate can be read.
bool application_bundle_exists(std::string_view app, const LocatorEnv& env);

// The Linux command that stands in for an application bundle, when the agent has one.
std::optional<std::string_view> standin_command(std::string_view app);

// "installed" when a bundle exists (or, with stand-ins, the agent's command is
// on PATH), else "not-installed".
AppInstallState application_install_state(std::string_view app, const LocatorEnv& env);

// Whether this platform opens an application by its name (macOS's "open -a").
constexpr bool opens_applications(install::schedule::Os os = install::kRunningOs) {
  return os == install::schedule::Os::MacOs;
}

// Runs "/usr/bin/open -a {app}" and waits. A tool that cannot be started is that
// I/O error; a non-zero exit is "failed to open {app} (exit {code})", -1 for a
// signal. Elsewhere than macOS nothing runs: "open" there is xdg-open or
// openvt, neither of which knows an application by its name.
[[nodiscard]] std::expected<void, fsutil::IoError> open_application(std::string_view app, const SystemRoot& root,
                                                                    user_alert::CommandRunner& runner,
                                                                    install::schedule::Os os = install::kRunningOs);
[[nodiscard]] std::expected<void, fsutil::IoError> open_application(std::string_view app);

}  // namespace veltranquist_bridge::integration::app_launch
