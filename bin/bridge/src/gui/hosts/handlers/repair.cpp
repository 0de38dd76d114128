// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/hosts/handlers/repair.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/integration/enrol/run.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::gui::hosts::handlers::repair {

// Gathers the facts on the coroutine, then does the blocking generation and installation on the
// pool. The caller gets a report in both cases, including when the task throws a standard
// exception.
runtime::Task<integration::reapply::Report> reapply_unattended(
    BridgeContext& ctx, const integration::HostApp& host, EnvSource env,
    veltranquist_models::bridge::manifest::HostModelProtocols filters) {
  using integration::enrol::run::ProfileFacts;
  using FactsResult = std::expected<ProfileFacts, integration::enrol::ProfileInputsError>;
  // A failure to gather facts is not handled here: the expected value goes into `reapply_host`
  // whole, error included.
  auto gathered = co_await integration::enrol::run::gather_facts(ctx, std::move(filters));
  auto facts = std::make_shared<const FactsResult>(std::move(gathered));
  integration::reapply::Report report;
  try {
    auto work = [&host, &facts, &env] {
      // The probe environment is built on the pool thread. `enrol_env` points at it, so both must
      // stay locals of this one call.
      const auto probe_env = env();
      integration::enrol::EnrolEnv enrol_env{facts, &probe_env, {}};
      return integration::reapply::reapply_host(host, enrol_env, true);
    };
    report = co_await runtime::spawn_blocking(ctx.runtime(), work);
  } catch (const std::exception& e) {
    // The throw left `report` at its defaults, so the name has to be filled in by hand along with
    // the failure.
    report.name = std::string(host.display_name());
    report.outcome =
        integration::reapply::failed(integration::enrol::ProfileFailure::Host{integration::host_app::HostAppError::Io{
            fsutil::IoError::other(std::string("repair task failed: ") + e.what())}});
  }
  co_return report;
}

// `failure` may be null, and is tested before it is read.
std::string failure_text(const integration::reapply::outcome::Failed& failed) {
  return failed.failure ? failed.failure->message() : std::string();
}

}  // namespace veltranquist_bridge::gui::hosts::handlers::repair
