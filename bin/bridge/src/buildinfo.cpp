/*
 * Reports which build is running, from values stamped in at build time and a platform name chosen
 * by the preprocessor. render joins these with the current brand and the log and configuration
 * paths, so it should run after the brand is stored.
 */
#include <veltranquist_bridge/buildinfo.hpp>

#include <vq_buildinfo_stamp.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/logging/tracing_init.hpp>

namespace veltranquist_bridge::buildinfo {

std::string_view commit() { return VQ_BUILD_COMMIT; }
std::string_view branch() { return VQ_BUILD_BRANCH; }
std::string_view commit_date() { return VQ_BUILD_COMMIT_DATE; }
std::string_view build_time() { return VQ_BUILD_TIME; }
std::string_view profile() { return "release"; }
std::string_view os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}
std::string_view arch() { return "x86_64"; }

// substr clamps the length, so a commit text shorter than seven characters comes back whole.
std::string_view short_sha() { return commit().substr(0, 7); }

std::string render() {
  const auto& b = brand::get();
  auto path = [](const std::optional<std::filesystem::path>& p) {
    return p ? p->string() : std::string("<unavailable>");
  };
  std::string out;
  out += std::string(b.slug) + " " + std::string(b.version) + "\n";
  out += "commit:    " + std::string(commit()) + "\n";
  out += "branch:    " + std::string(branch()) + "\n";
  out += "committed: " + std::string(commit_date()) + "\n";
  out += "built:     " + std::string(build_time()) + "\n";
  out += "profile:   " + std::string(profile()) + "\n";
  out += "os:        " + std::string(os()) + " " + std::string(arch()) + "\n";
  // This blank line counts towards the twelve of the block: seven above, this one, the heading and
  // three paths.
  out += "\n";
  out += "paths:\n";
  out += "  log dir:    " + path(obs::tracing_init::log_dir()) + "\n";
  out += "  log file:   " + path(obs::tracing_init::log_file_path()) + "\n";
  out += "  config:     " + path(config::config_path()) + "\n";
  return out;
}

}  // namespace veltranquist_bridge::buildinfo
