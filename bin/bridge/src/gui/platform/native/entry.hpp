#pragma once
// The desktop layer is a shared module that only `gui` loads, so the other
// commands never map GTK, WebKitGTK and their libraries. It is found by this
// one name; everything else crosses as the interfaces of platform.hpp.
#include <expected>
#include <string>

#include <veltranquist_bridge/gui/platform/platform.hpp>

namespace veltranquist_bridge::gui::platform::native {

inline constexpr const char* kEntryName = "veltranquist_desktop_platform";

// Fills `out` rather than returning, so the signature stays a plain C one.
using Entry = void (*)(const NativeOptions& options, std::expected<Platform, std::string>& out);

// This layer built in this process (the module's entry, and tests that link it).
std::expected<Platform, std::string> build_platform(const NativeOptions& options);

}  // namespace veltranquist_bridge::gui::platform::native
