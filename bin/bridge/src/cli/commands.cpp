/*
 * Carries out command words and turns their outcome into a process status. run_default obtains a
 * gateway bearer and prints it as JSON. run_command calls the body of a word that has one, answers
 * other known words with status 1, and leaves unknown words to its caller through nullopt.
 */
#include <veltranquist_bridge/cli/commands.hpp>

#include <algorithm>
#include <span>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/cli/inline.hpp>
#include <veltranquist_bridge/cli/proxy.hpp>
#include <veltranquist_bridge/cli/sync.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::commands {

namespace {

constexpr std::string_view kKnownWords[] = {
    "proxy",  "login",    "logout",       "clean",  "status",   "whoami",      "install",
    "uninstall", "sync",  "drive",        "oauth-client", "update", "validate", "doctor",
    "diagnostics", "device-enroll", "feedback-status", "credential-helper"};

std::uint8_t not_available(std::string_view word) {
  stdio::eprint_line(std::string(word) + ": not available in this build");
  return 1;
}

}  // namespace

// Each step needs the one before: configuration, client, bearer, JSON, output. A configuration
// error ends with 1, a failed bearer with the status of its own exit report, and a failure to
// encode or write with 2.
std::uint8_t run_default(const std::shared_ptr<BridgeContext>& ctx, const Args&) {
  const auto& cfg = ctx->config();
  if (!cfg) {
    stdio::eprint_line(cfg.error().message());
    return 1;
  }
  gateway::GatewayClient client(cfg->gateway(), ctx->http_client());
  // Blocking here keeps the local client alive until the bearer or an error is back; each run
  // generates a new session id.
  auto bearer = runtime::block_on(
      ctx->runtime(), auth::acquire_bearer(*cfg, veltranquist_identifiers::SessionId::generate(), client));
  if (!bearer) {
    auto report = bearer.error().exit_report();
    stdio::eprint_line(report.message);
    return report.status;
  }
  auto json = gateway::types::to_json(*bearer);
  if (!json) {
    stdio::eprint_line(json.error().message());
    return 2;
  }
  if (auto written = stdio::emit_json_text(*json); !written) {
    stdio::eprint_line(written.error().message());
    return 2;
  }
  return 0;
}

std::uint8_t gui_run(const std::shared_ptr<BridgeContext>&) { return not_available("gui"); }

std::optional<std::uint8_t> run_command(std::string_view word, const std::shared_ptr<BridgeContext>& ctx,
                                        const Args& args) {
  namespace ib = inline_bodies;
  if (word == "doctor") return ib::cmd_doctor(ctx, args);
  if (word == "sync") return sync::cmd_sync(ctx, args);
  if (word == "proxy") return proxy::cmd_proxy(ctx, args);
  if (word == "credential-helper") return ib::cmd_credential_helper(ctx, args);
  if (word == "device-enroll") return ib::cmd_device_enroll(ctx, args);
  if (word == "feedback-status") return ib::cmd_feedback_status(ctx, args);
  if (word == "install") return ib::cmd_install(ctx, args);
  if (word == "uninstall") return ib::cmd_uninstall(ctx, args);
  // Reached only by words not matched above. "login" is in the list and gets status 1;
  // "frobnicate" is not and returns nullopt, as does "run", which belongs to run_default.
  if (std::find(std::begin(kKnownWords), std::end(kKnownWords), word) == std::end(kKnownWords)) return std::nullopt;
  return not_available(word);
}

}  // namespace veltranquist_bridge::cli::commands
