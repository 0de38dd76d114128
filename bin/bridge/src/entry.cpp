#include <veltranquist_bridge/entry.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/cli/usage.hpp>
#include <veltranquist_bridge/config/config.hpp>

namespace veltranquist_bridge {

std::uint8_t run_with_brand(const Brand& b, int argc, char** argv) {
  brand::set_brand(b);
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1) {
    const auto& word = args[1];
    if (word == "--version" || word == "-V" || word == "version") {
      std::printf("%s %s (%s, %s)\n", std::string(b.slug).c_str(), std::string(b.version).c_str(),
                  std::string(buildinfo::short_sha()).c_str(), std::string(buildinfo::commit_date()).c_str());
      return 0;
    }
    if (word == "help" || word == "--help" || word == "-h") {
      std::fputs(cli::usage_text().c_str(), stdout);
      return 0;
    }
  }
  // Every command reads the configuration before its body runs.
  auto cfg = config::Config::load();
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
    return 1;
  }
  if (args.size() > 1) {
    std::fprintf(stderr, "unknown command: %s\n", args[1].c_str());
    return 64;
  }
  return 0;
}

}  // namespace veltranquist_bridge
