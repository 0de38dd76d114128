/*
 * Delivers the artifacts in two stages, the workspace bundle and then the store in the Cowork
 * session, and clears them in the same order. The public overrides only supply the workspace
 * folder; the static bodies do the work. An error in the first stage keeps the second from
 * running.
 */
#include <veltranquist_bridge/integration/cowork_artifacts/sync.hpp>

#include <array>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/integration/cowork_artifacts/emit.hpp>
#include <veltranquist_bridge/integration/cowork_artifacts/workspace_sink.hpp>

namespace veltranquist_bridge::integration::cowork_artifacts {

using host_sync::ApplyResult;
using host_sync::HostSyncReport;

namespace {

// The resolution error is carried as the I/O failure of finding the store.
ApplyError resolve_failed(const emit::ResolveTargetError& e) {
  return ApplyError::Io{"resolve the Cowork session directory", fsutil::IoError::other(e.message())};
}

}  // namespace

const CoworkArtifactsSync& CoworkArtifactsSync::instance() {
  static const CoworkArtifactsSync writer;
  return writer;
}

// There is no suspension point: the file work runs to its end inside the coroutine once it is
// started.
host_sync::Task<ApplyResult> CoworkArtifactsSync::apply(const host_sync::ApplyContext& ctx) const {
  co_return apply_in(config::paths::workspace_artifacts_dir(), ctx.manifest.artifacts);
}

std::expected<void, ApplyError> CoworkArtifactsSync::clear(const host_sync::ApplyContext&) const {
  return clear_in(config::paths::workspace_artifacts_dir());
}

ApplyResult CoworkArtifactsSync::apply_in(const std::optional<Path>& workspace_dir, const Artifacts& artifacts) {
  if (auto r = workspace_sink::stage_bundle_in(workspace_dir, artifacts); !r)
    return std::unexpected(std::move(r.error()));
  auto store = emit::resolve_artifacts_dir();
  if (!store) return std::unexpected(resolve_failed(store.error()));
  // No resolved session is a success, not an error; the bundle staged above is then all that is
  // delivered.
  if (!*store) return HostSyncReport{};
  static const sink::FileSink library;
  static const sink::SeedStaging staging;
  // The sinks hold no state, so one static instance of each serves every call. The span passed on
  // refers to this local array, which lives until write_artifacts returns.
  const std::array<const sink::ArtifactSink*, 2> sinks{&library, &staging};
  if (auto r = emit::write_artifacts(**store, sinks, artifacts); !r) return std::unexpected(std::move(r.error()));
  return HostSyncReport{};
}

// Removes both folders whole, unlike applying an empty artifact set, which leaves the bundle
// alone. A missing workspace folder setting or session just skips that part.
std::expected<void, ApplyError> CoworkArtifactsSync::clear_in(const std::optional<Path>& workspace_dir) {
  if (workspace_dir) {
    if (auto r = emit::remove_dir(*workspace_dir); !r) return r;
  }
  auto store = emit::resolve_artifacts_dir();
  if (!store) return std::unexpected(resolve_failed(store.error()));
  if (!*store) return {};
  return emit::remove_dir(**store);
}

}  // namespace veltranquist_bridge::integration::cowork_artifacts
