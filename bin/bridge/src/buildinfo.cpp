#include <veltranquist_bridge/buildinfo.hpp>

#include <vq_buildinfo_stamp.hpp>

namespace veltranquist_bridge::buildinfo {

std::string_view commit() { return VQ_BUILD_COMMIT; }
std::string_view branch() { return VQ_BUILD_BRANCH; }
std::string_view commit_date() { return VQ_BUILD_COMMIT_DATE; }
std::string_view build_time() { return VQ_BUILD_TIME; }
std::string_view profile() { return "release"; }
std::string_view os() { return "macos"; }
std::string_view arch() { return "x86_64"; }

std::string_view short_sha() { return commit().substr(0, 7); }

}  // namespace veltranquist_bridge::buildinfo
