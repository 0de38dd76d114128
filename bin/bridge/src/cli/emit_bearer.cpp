/*
 * Gets the gateway bearer by blocking on the credential lookup, encodes it as JSON and writes it
 * to standard output, sorting failures by whether the credential or the output was at fault.
 */
#include <veltranquist_bridge/cli/emit_bearer.hpp>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli {

std::expected<void, EmitBearerError> acquire_and_emit(BridgeContext& ctx, const config::Config& cfg,
                                                      veltranquist_identifiers::SessionId session_id) {
  gateway::GatewayClient client(cfg.gateway(), ctx.http_client());
  auto bearer = runtime::block_on(ctx.runtime(), auth::acquire_bearer(cfg, std::move(session_id), client));
  if (!bearer) {
    // The chain's own exit status is kept next to its message, so the caller can end the program
    // with it unchanged.
    auto report = bearer.error().exit_report();
    return std::unexpected(EmitBearerError{EmitBearerError::Chain{report.status, std::move(report.message)}});
  }
  // Encoding finishes before anything is written, so a failure here leaves standard output empty.
  auto json = gateway::types::to_json(*bearer);
  if (!json) return std::unexpected(EmitBearerError{EmitBearerError::Output{json.error().message()}});
  if (auto written = stdio::emit_json_text(*json); !written)
    return std::unexpected(EmitBearerError{EmitBearerError::Output{written.error().message()}});
  return {};
}

}  // namespace veltranquist_bridge::cli
