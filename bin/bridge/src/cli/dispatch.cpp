#include <veltranquist_bridge/cli/dispatch.hpp>

#include <cstdio>
#include <cstdlib>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/cli/commands.hpp>
#include <veltranquist_bridge/cli/flags.hpp>
#include <veltranquist_bridge/cli/usage.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/single_instance/desktop_launch.hpp>
#include <veltranquist_bridge/single_instance/lock.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/user_alert.hpp>

namespace veltranquist_bridge::cli {

Launch Launch::detect() { return Launch{environment::current()->bundle_identifier.has_value()}; }

namespace {

std::uint8_t desktop(const std::shared_ptr<BridgeContext>& ctx) {
  const auto& b = brand::get();
  single_instance::DesktopLaunch launch;
  launch.lock_path = single_instance::lock_path(basedirs::data_local_dir(), b.short_name);
  launch.app_name = std::string(b.app_name);
  launch.run_gui = [ctx] { return static_cast<int>(commands::gui_run(ctx)); };
  launch.diag = [](std::string_view t) { stdio::diag(t); };
  launch.alert = [](std::string_view title, std::string_view text) { user_alert::alert_user(title, text); };
  return static_cast<std::uint8_t>(single_instance::desktop_launch(launch));
}

}  // namespace

std::uint8_t dispatch(const std::vector<std::string>& args, const std::shared_ptr<BridgeContext>& ctx, Launch launch) {
  if (args.size() <= 1) {
    if (launch.from_bundle) return desktop(ctx);
    return commands::run_default(ctx, args);
  }
  const std::string& w = args[1];
  namespace c = commands;
  if (w == "run") return c::run_default(ctx, args);
  if (w == "__install-claude-policy" || w == "__apply-policy-task") {
    stdio::diag(w + " is supported only on Windows");
    return 1;
  }
  if (w == "comms-drain") return 0;
  if (w == "gui") return desktop(ctx);
  if (auto status = c::run_command(w, ctx, args)) return *status;
  stdio::diag("unknown command: " + w);
  stdio::eprint_str(usage_text());
  return 64;
}

std::uint8_t run_launch(const std::vector<std::string>& args, Launch launch) {
  if (args.size() > 1) {
    const std::string& w = args[1];
    if (w == "--version" || w == "-V" || w == "version") {
      const auto& b = brand::get();
      stdio::print_str(std::string(b.slug) + " " + std::string(b.version) + " (" + std::string(buildinfo::short_sha()) +
                       ", " + std::string(buildinfo::commit_date()) + ")\n");
      return 0;
    }
    if (w == "help" || w == "--help" || w == "-h") {
      stdio::print_str(usage_text());
      return 0;
    }
    if (auto spec = command_flags(w)) {
      if (auto r = check_flags(args, *spec); !r) {
        stdio::diag(w + ": " + r.error().message());
        stdio::eprint_str(usage_text());
        return 64;
      }
    }
  }
  bool serve = (args.size() <= 1 && launch.from_bundle) ||
               (args.size() > 1 && (args[1] == "proxy" || args[1] == "gui"));
  auto ctx = BridgeContext::start(serve ? ProxyMode::Serve : ProxyMode::Attach);
  if (!ctx) {
    stdio::diag("runtime init failed: " + ctx.error().message());
    return 70;
  }
  return dispatch(args, *ctx, launch);
}

}  // namespace veltranquist_bridge::cli
