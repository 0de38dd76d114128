/*
 * Gives hosts without an integration a uniform way to refuse. Each refusal is built from `text`,
 * which the `HostApp` operations fill with `integration_name()` and wrap through `not_built`,
 * while the writer's `apply` uses a fixed name. `probe` is the exception among the host
 * operations: it returns a snapshot that carries the refusal as its error.
 */
#include <veltranquist_bridge/integration/host_app/unbuilt.hpp>

#include <string>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>

namespace veltranquist_bridge::integration::host_app::unbuilt {

namespace {

std::string text(std::string_view what) { return std::string(what) + " is not part of this build"; }

host_sync::ApplyError writer_not_built() {
  return host_sync::ApplyError::Step{"host writer", {text("this writer"), std::nullopt}};
}

}  // namespace

HostAppError not_built(std::string_view what) { return HostAppError::Io{fsutil::IoError::other(text(what))}; }

// For operations that return nothing on success; it always yields the error.
std::expected<void, HostAppError> refuse(std::string_view what) { return std::unexpected(not_built(what)); }

std::unique_ptr<HostAppSnapshot> UnbuiltHostApp::probe(const ProbeEnv& env) const {
  probe::ProfileReadout readout;
  readout.error = text(integration_name());
  // The running state is none, not false, because no processes were looked at. The readout's error
  // is set, so `finish_probe` shows that one and the equal text here is not used.
  return probe::finish_probe(*this, env, std::move(readout), HostProcesses{{}, text(integration_name()), std::nullopt});
}

std::expected<drift::DesiredProfile, HostAppError> UnbuiltHostApp::desired(const HostProfileInputs&) const {
  return std::unexpected(not_built(integration_name()));
}

std::expected<GeneratedProfile, HostAppError> UnbuiltHostApp::generate_profile(const HostProfileInputs&) const {
  return std::unexpected(not_built(integration_name()));
}

std::expected<ProfileInstalled, HostAppError> UnbuiltHostApp::install_profile(const std::filesystem::path&) const {
  return std::unexpected(not_built(integration_name()));
}

std::expected<ProfileRemoval, HostAppError> UnbuiltHostApp::remove_profile() const {
  return std::unexpected(not_built(integration_name()));
}

host_sync::Task<host_sync::ApplyResult> UnbuiltHostSync::apply(const host_sync::ApplyContext&) const {
  // `co_return` makes this a coroutine, so the caller gets the failure by awaiting the task.
  co_return std::unexpected(writer_not_built());
}

// A writer that was never built wrote nothing, so there is nothing to remove.
std::expected<void, host_sync::ApplyError> UnbuiltHostSync::clear(const host_sync::ApplyContext&) const { return {}; }

}  // namespace veltranquist_bridge::integration::host_app::unbuilt
