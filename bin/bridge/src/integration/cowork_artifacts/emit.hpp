#pragma once
// The artifact store inside the chosen Cowork session: a version stamp over
// the artifact set lets a run skip all writing when nothing changed, and an
// empty set from the gateway never clears what is there.
#include <optional>
#include <span>
#include <string>

#include <veltranquist_bridge/integration/cowork_artifacts/sink.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>

namespace veltranquist_bridge::integration::cowork_artifacts::emit {

using cowork_plugins::resolve::ResolveTargetError;

// {session_dir}/"cowork_artifacts" of the resolved target; none without one.
[[nodiscard]] std::expected<std::optional<Path>, ResolveTargetError> resolve_artifacts_dir();

// SHA-256 (lower-case hex) over the artifacts sorted by id: id, NUL, version,
// NUL, sha256, NUL each, then U+0001.
std::string artifacts_version(const Artifacts& artifacts);

// Writes every sink, then "version.json", unless the stamp matches and every
// sink is materialized and current.
[[nodiscard]] Result<> write_artifacts(const Path& target_dir, std::span<const sink::ArtifactSink* const> sinks,
                                       const Artifacts& artifacts);

// Removes the folder with its contents; a missing folder is fine.
[[nodiscard]] Result<> remove_dir(const Path& dir);

}  // namespace veltranquist_bridge::integration::cowork_artifacts::emit
