#pragma once
// Which removal guide fits the way the program was installed.
#include <filesystem>
#include <string_view>

namespace veltranquist_bridge::gui::command::removal {

// "scoop" (a Scoop install on Windows), "macos" (an application bundle on
// macOS) or "standalone".
std::string_view method(const std::filesystem::path& installed, std::string_view platform);

}  // namespace veltranquist_bridge::gui::command::removal
