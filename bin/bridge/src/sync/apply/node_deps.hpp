#pragma once
// A plugin's Node packages, installed exactly as its lockfile pins them by the
// package manager the lockfile belongs to, without package scripts and within a
// time limit. A marker in "node_modules" records which inputs it was installed
// for, so an unchanged plugin costs one comparison. Blocking code.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <sys/types.h>

namespace veltranquist_bridge::sync::apply::node_deps {

inline constexpr std::string_view kMarker = ".veltranquist-install.sha256";
inline constexpr std::chrono::seconds kDeadline{60};

struct NotNeeded {
  bool operator==(const NotNeeded&) const = default;
};
struct AlreadyInstalled {
  bool operator==(const AlreadyInstalled&) const = default;
};
struct Installed {
  std::string tool;
  bool operator==(const Installed&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
using NodeInstall = std::variant<NotNeeded, AlreadyInstalled, Installed, Failed>;

// SHA-256 over "package.json", its bytes, the lockfile's name and bytes, each
// followed by a zero byte; none when a file cannot be read.
std::optional<std::string> install_digest(const std::filesystem::path& folder, const std::string& lockfile);

// The whole install of one plugin folder. `deadline` is the fixed limit; tests shorten it.
NodeInstall install(const std::filesystem::path& folder, std::chrono::milliseconds deadline = kDeadline);

// Moves old/node_modules to new/node_modules when its marker matches the new
// folder's inputs; anything else leaves both as they are.
void carry_over(const std::filesystem::path& old_folder, const std::filesystem::path& new_folder);

}  // namespace veltranquist_bridge::sync::apply::node_deps
