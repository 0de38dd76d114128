#pragma once
// What the managed preferences' writer needs of the system, apart from the
// writer itself, so the install platform can hold it without the payloads.
#include <functional>
#include <optional>
#include <string>

#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/system_root.hpp>

namespace veltranquist_bridge::install::mdm::desktop_prefs {

// Where the targets live and whose per-user folder is written.
struct PrefsPlatform {
  SystemRoot root;  // "/Library/Managed Preferences" is found below it
  // The account name; never the environment, since a root write follows it.
  std::function<std::optional<std::string>()> user_name;
  // Only macOS has a preferences daemon to restart after the files change.
  schedule::Os os = kRunningOs;

  // The configured system root and the user database's name for the real uid.
  static PrefsPlatform current();
};

}  // namespace veltranquist_bridge::install::mdm::desktop_prefs
