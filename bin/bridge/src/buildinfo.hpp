#pragma once
#include <string>
#include <string_view>

namespace veltranquist_bridge::buildinfo {

std::string_view commit();
std::string_view branch();
std::string_view commit_date();  // YYYY-MM-DD
std::string_view build_time();   // RFC 3339 with nanoseconds and Z
std::string_view profile();
std::string_view os();
std::string_view arch();

// First seven characters of the commit identifier.
std::string_view short_sha();

// The build and paths block of the diagnostics dump and the desktop UI: twelve
// lines, each path "<unavailable>" when it cannot be resolved.
std::string render();

}  // namespace veltranquist_bridge::buildinfo
