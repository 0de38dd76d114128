/*
 * Chooses a removal guide from the platform name and the installed path, falling back to
 * "standalone".
 */
#include <veltranquist_bridge/gui/command/removal.hpp>

#include <algorithm>
#include <string>

#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::gui::command::removal {

std::string_view method(const std::filesystem::path& installed, std::string_view platform) {
  std::string folded = installed.string();
  // Folding lets C:\Scoop\Apps\Bridge\current match the lower-case pattern with forward slashes
  // below.
  for (auto& c : folded) c = c == '\\' ? '/' : veltranquist_identifiers::ascii::to_lower(c);
  if (platform == "windows" && folded.find("/scoop/apps/bridge/") != std::string::npos) return "scoop";
  if (platform == "macos" && installed.extension() == ".app") return "macos";
  return "standalone";
}

}  // namespace veltranquist_bridge::gui::command::removal
