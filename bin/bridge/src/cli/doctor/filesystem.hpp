#pragma once
// The doctor's checks that the bridge's private files open for this user and
// that its folders and the org-plugins folder take writes.
#include <filesystem>
#include <string>

#include <veltranquist_bridge/cli/doctor/check.hpp>

namespace veltranquist_bridge::cli::doctor::filesystem {

// "0o100600 (-rw-------)" for a regular file of mode 0600; "<{error}>" when
// the file's metadata cannot be read.
std::string mode_text(const std::filesystem::path& path);

Check check_private_files();
// Creates the staging, update and metadata folders when they are missing.
Check check_bridge_working_dir();
Check check_org_plugins_writable();

}  // namespace veltranquist_bridge::cli::doctor::filesystem
