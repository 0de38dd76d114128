#pragma once
// The workspace bundle: one HTML page per artifact with a safe id and a
// "manifest.json" index, in the bridge's workspace folder. It is staged even
// when no Cowork session exists yet.
#include <optional>

#include <veltranquist_bridge/integration/cowork_artifacts/sink.hpp>

namespace veltranquist_bridge::integration::cowork_artifacts::workspace_sink {

// The stems of the folder's "*.html" files; an unreadable folder gives none.
std::set<std::string> staged_ids(const Path& dir);

// Stages the bundle in the workspace artifacts folder unless it is current. An
// empty artifact set leaves the bundle as it is.
[[nodiscard]] Result<> stage_bundle(const Artifacts& artifacts);
[[nodiscard]] Result<> stage_bundle_in(const std::optional<Path>& workspace_dir, const Artifacts& artifacts);
[[nodiscard]] Result<> write_bundle(const Path& workspace_dir, const Artifacts& artifacts);
// The pages are exactly the safe ids, each holds its artifact's content, and
// the index lists each of them with its version.
bool bundle_is_current(const Path& workspace_dir, const Artifacts& artifacts);

}  // namespace veltranquist_bridge::integration::cowork_artifacts::workspace_sink
