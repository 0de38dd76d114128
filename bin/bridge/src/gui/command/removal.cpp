#include <veltranquist_bridge/gui/command/removal.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace veltranquist_bridge::gui::command::removal {

std::string_view method(const std::filesystem::path& installed, std::string_view platform) {
  std::string folded = installed.string();
  for (auto& c : folded) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (platform == "windows" && folded.find("/scoop/apps/bridge/") != std::string::npos) return "scoop";
  if (platform == "macos" && installed.extension() == ".app") return "macos";
  return "standalone";
}

}  // namespace veltranquist_bridge::gui::command::removal
