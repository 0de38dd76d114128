// No word, or `run`: print the gateway bearer as a token envelope.
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/cli/emit_bearer.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli {

// Succeeds without printing anything itself, since acquire_and_emit has already written the
// envelope by then.
ExitStatus run_default(const Invocation& in) {
  const auto& cfg = in.ctx->config();
  if (!cfg) {
    stdio::eprint_line(cfg.error().message());
    return ExitStatus::Failure;
  }
  // A new session id is generated for each call, whereas `update` uses a stable one.
  auto emitted = acquire_and_emit(*in.ctx, *cfg, veltranquist_identifiers::SessionId::generate());
  if (emitted) return ExitStatus::Ok;
  if (const auto* chain = std::get_if<EmitBearerError::Chain>(&emitted.error().cause)) {
    stdio::eprint_line(chain->message);
    return from_code(chain->status);
  }
  // std::get throws on a different alternative, so a further cause needs its own branch above.
  stdio::eprint_line(std::get<EmitBearerError::Output>(emitted.error().cause).message);
  return ExitStatus::EmitFailed;
}

}  // namespace veltranquist_bridge::cli
