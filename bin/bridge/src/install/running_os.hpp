#pragma once
// The system this build runs on. Jobs, login items and administrator prompts
// follow it; the other systems' forms are only written as templates or
// snippets.
#include <veltranquist_bridge/install/schedule/types.hpp>

namespace veltranquist_bridge::install {

inline constexpr schedule::Os kRunningOs =
#if defined(__APPLE__)
    schedule::Os::MacOs;
#elif defined(_WIN32)
    schedule::Os::Windows;
#else
    schedule::Os::Linux;
#endif

}  // namespace veltranquist_bridge::install
