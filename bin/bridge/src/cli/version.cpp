// `--version`, `-V`, `version`: the version line, with no context built.
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::version {

ExitStatus cmd_version(const Invocation&) {
  const auto& b = brand::get();
  stdio::print_str(std::string(b.slug) + " " + std::string(b.version) + " (" + std::string(buildinfo::short_sha()) +
                   ", " + std::string(buildinfo::commit_date()) + ")\n");
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::version
