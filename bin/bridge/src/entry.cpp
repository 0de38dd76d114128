#include <veltranquist_bridge/entry.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/cli/dispatch.hpp>
#include <veltranquist_bridge/obs/filter.hpp>
#include <veltranquist_bridge/obs/tracing_init.hpp>
#include <veltranquist_bridge/single_instance/handoff.hpp>
#include <veltranquist_bridge/single_instance/lock.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge {

namespace {

std::optional<std::string> env(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

}  // namespace

std::uint8_t run_with_brand(const Brand& b, int argc, char** argv) {
  brand::set_brand(b);
  auto launch = cli::Launch::detect();

  namespace ti = obs::tracing_init;
  auto log_dir = ti::resolve_log_dir(basedirs::home_dir(), env("XDG_STATE_HOME"), b.data_dir_name);
  ti::install_panic_hook(log_dir);
  ti::Settings settings;
  settings.slug = std::string(b.slug);
  settings.log_dir = log_dir;
  settings.filter = env(std::string(obs::filter::kFilterVariable));
  settings.json = ti::json_format_requested(env(b.env("LOG_FORMAT")));
  if (auto r = ti::init(settings); !r) {
    std::fprintf(stderr, "bridge startup failed: %s\n", r.error().message().c_str());
    return 1;
  }
  brand::warn_if_version_drifts();

  auto lock = single_instance::lock_path(basedirs::data_local_dir(), b.short_name);
  single_instance::wait_for_handoff(lock, [](std::string_view t) { stdio::diag(t); });

  std::vector<std::string> args(argv, argv + argc);
  auto status = cli::run_launch(args, launch);
  ti::flush();
  return status;
}

}  // namespace veltranquist_bridge
