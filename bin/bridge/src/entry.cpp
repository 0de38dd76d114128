#include <veltranquist_bridge/entry.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/cli/dispatch.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/logging/tracing_init.hpp>
#include <veltranquist_bridge/single_instance/handoff.hpp>
#include <veltranquist_bridge/single_instance/lock.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge {

namespace {

extern "C" void on_broken_pipe(int) {}

// A write to a pipe whose reader is gone fails with EPIPE, which every writer
// handles, instead of ending the process: a proxy whose log reader went away
// keeps serving. Caught rather than ignored, so the programs it starts get the
// default disposition back at exec.
void survive_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

std::uint8_t run_with_brand(const Brand& b, int argc, char** argv) {
  survive_broken_pipes();
  stdio::hold_standard_descriptors();
  brand::set_brand(b);
  // The one read of the process environment; everything after reads this.
  environment::install(environment::Environment::from_process());
  const auto env = environment::current();
  auto launch = cli::Launch::detect();

  namespace ti = obs::tracing_init;
  auto log_dir = ti::resolve_log_dir(basedirs::home_dir(), env->xdg_state_home, b.data_dir_name);
  ti::install_panic_hook(log_dir);
  ti::Settings settings;
  settings.slug = std::string(b.slug);
  settings.log_dir = log_dir;
  settings.filter = env->log_filter;
  settings.json = ti::json_format_requested(env->log_format);
  if (auto r = ti::init(settings); !r) {
    std::fprintf(stderr, "bridge startup failed: %s\n", r.error().message().c_str());
    return 1;
  }
  brand::warn_if_version_drifts();

  auto lock = single_instance::lock_path(basedirs::data_local_dir(), b.short_name);
  single_instance::wait_for_handoff(lock, [](std::string_view t) { stdio::diag(t); });

  std::vector<std::string> args(argv, argv + argc);
  auto status = cli::run_launch(args, launch);
  // Output lost to a full disk or a closed descriptor is a failure; a reader
  // that stopped early (`| head`) is not.
  if (auto lost = stdio::stdout_failure(); status == 0 && lost && *lost != std::errc::broken_pipe) {
    stdio::eprint_line("standard output could not be written: " + lost->message());
    status = 1;
  }
  ti::flush();
  return status;
}

}  // namespace veltranquist_bridge
