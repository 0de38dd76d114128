#pragma once
// What `install` and `uninstall` report, and the plain text the command line
// prints for it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/install/error.hpp>
#include <veltranquist_bridge/install/schedule/types.hpp>

namespace veltranquist_bridge::install {

struct InstallReport {
  Path org_plugins;
  bool per_user = false;  // the effective org-plugins folder is the user's, not the system's
  Path binary;
  std::optional<schedule::ScheduleDisplay> schedule;
  MdmDisplay policy;
};

struct ProfileRemoval {
  enum class Outcome { Removed, NotInstalled };
  Outcome outcome = Outcome::NotInstalled;
  std::string identifier;  // the configuration profile's payload identifier
  bool operator==(const ProfileRemoval&) const = default;
};

struct UninstallReport {
  std::vector<std::string> kept_org_plugins;  // sorted
  std::vector<std::string> warnings;
  std::optional<Path> removed_metadata;
  std::optional<Path> absent_metadata;
  std::optional<Path> purged;
  std::optional<schedule::ScheduleRemoval> schedule;
  ProfileRemoval profile;
  // Linux: the files of `install --apply`'s environment removed or edited.
  std::vector<Path> environment;
};

namespace summary {

std::string render_install_summary(const InstallReport& report);
std::string render_uninstall_summary(const UninstallReport& report);

}  // namespace summary

}  // namespace veltranquist_bridge::install
