// `whoami`: who the current credential belongs to, as the gateway answers.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/session_identity.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/bridge/gateway.hpp>

namespace veltranquist_bridge::cli::whoami {

namespace {

// The configuration is taken by value, so the coroutine frame keeps its own copy across
// suspensions. The HTTP client is only referenced and must outlive the task.
runtime::Task<ExitStatus> whoami(config::Config config, const gateway::http::Client& http) {
  gateway::GatewayClient client(config.gateway(), http);
  auto session_id = auth::session_identity::stable_session_id(config);
  auto bearer = co_await auth::acquire_bearer(config, std::move(session_id), client);
  if (!bearer) {
    // A failed credential lookup chooses its own exit status through its report, while a failed
    // identity request below always ends with 3.
    const auto report = bearer.error().exit_report();
    stdio::diag(report.message);
    co_return from_code(report.status);
  }
  auto who = co_await client.fetch_whoami(bearer->token);
  if (!who) {
    stdio::diag("whoami failed: " + who.error().message());
    co_return from_code(3);
  }
  stdio::print_str(veltranquist_json::to_string_pretty(*who) + "\n");
  co_return ExitStatus::Ok;
}

}  // namespace

ExitStatus cmd_whoami(const Invocation& in) {
  const auto& config = in.ctx->config();
  // The context keeps the outcome of loading, failure included, so a bad configuration file
  // surfaces here, before the task is created. Past this check the dereference is valid.
  if (!config) {
    stdio::diag(config.error().message());
    return ExitStatus::Failure;
  }
  return runtime::block_on(in.ctx->runtime(), whoami(*config, in.ctx->http_client()));
}

}  // namespace veltranquist_bridge::cli::whoami
