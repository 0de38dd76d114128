/*
 * Answers an agent's request for a credential. The host id is settled first because it picks the
 * source: every kind but ClaudeDesktop gets a token derived from the loopback secret held by the
 * context's proxy, while ClaudeDesktop needs a loaded configuration and goes through
 * acquire_and_emit. Errors found on the way leave through report on standard error, apart from the
 * credential itself, and the exit status tells the kinds of failure apart.
 */
#include <veltranquist_bridge/cli/credential_helper.hpp>

#include <veltranquist_bridge/auth/session_identity.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/cli/emit_bearer.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/proxy/scoped_token.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::cli::credential_helper {

namespace host = veltranquist_models::bridge::host;

namespace {

struct ErrorObject {
  std::string error;
};
VQ_JSON_RECORD(ErrorObject, req("error", &ErrorObject::error))

void report(std::string_view message) { stdio::eprint_line(error_json(message)); }

}  // namespace

std::optional<std::string> parse_host(const Flags& flags) { return flags.value("--host"); }

std::string error_json(std::string_view message) {
  // Goes through the JSON encoder instead of joining strings, so quotes and line breaks inside a
  // message come out escaped.
  return veltranquist_json::to_string(ErrorObject{std::string(message)});
}

ExitStatus cmd_credential_helper(const Invocation& in) {
  auto id = parse_host(in.flags);
  if (!id) {
    report("missing required --host <id>");
    return ExitStatus::Usage;
  }
  auto kind = host::from_str(*id);
  if (!kind) {
    report(kind.error().message());
    return ExitStatus::Usage;
  }
  if (*kind != host::HostKind::ClaudeDesktop) {
    // Agents talk to the local proxy with a token scoped to their kind; the
    // secret is never minted here, so an agent cannot start a new one.
    auto secret = in.ctx->proxy().loopback().secret();
    if (!secret) {
      report("loopback secret unavailable: " + secret.error().message() + "; start the bridge once to mint it");
      return ExitStatus::Software;
    }
    stdio::print_line(proxy::scoped_token::host_token(*secret, *kind));
    return ExitStatus::Ok;
  }
  // Configuration is looked at only on this path, so an error in it does not stop the token branch
  // above.
  const auto& cfg = in.ctx->config();
  if (!cfg) {
    report(cfg.error().message());
    return ExitStatus::Failure;
  }
  auto emitted = acquire_and_emit(*in.ctx, *cfg, auth::session_identity::stable_session_id(*cfg));
  if (emitted) return ExitStatus::Ok;
  // A Chain cause brings its own status, which becomes the exit status. Any other cause is read as
  // Output with std::get, which would throw if a third alternative were added without a branch
  // here.
  if (const auto* chain = std::get_if<EmitBearerError::Chain>(&emitted.error().cause)) {
    report(chain->message);
    return from_code(chain->status);
  }
  report("serialize failed: " + std::get<EmitBearerError::Output>(emitted.error().cause).message);
  return ExitStatus::EncodeFailed;
}

}  // namespace veltranquist_bridge::cli::credential_helper
