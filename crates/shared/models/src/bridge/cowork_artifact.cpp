/*
 * Copies a manifest's artifact entry into the two record forms, leaving the entry untouched. The
 * library record takes the content and turns ids into plain strings; the bundle record keeps the
 * typed ids and leaves the content out.
 */
#include <veltranquist_models/bridge/cowork_artifact.hpp>

namespace veltranquist_models::bridge::cowork_artifact {

CoworkLibraryArtifactRecord CoworkLibraryArtifactRecord::from(const manifest::entries::ArtifactEntry& entry) {
  CoworkLibraryArtifactRecord r;
  r.id = entry.id.as_str();
  r.name = entry.name;
  r.description = entry.description;
  r.version = entry.version;
  r.content = entry.content;
  r.is_starred = entry.starred;
  r.mcp_tools = entry.mcp_tools;
  // PluginId values become strings one by one, in the entry's order.
  r.plugins.reserve(entry.plugins.size());
  for (const auto& p : entry.plugins) r.plugins.push_back(p.as_str());
  return r;
}

CoworkArtifactBundleRecord CoworkArtifactBundleRecord::from(const manifest::entries::ArtifactEntry& entry) {
  CoworkArtifactBundleRecord r;
  r.id = entry.id;
  r.name = entry.name;
  r.description = entry.description;
  r.version = entry.version;
  r.is_starred = entry.starred;
  r.mcp_tools = entry.mcp_tools;
  r.plugins = entry.plugins;
  return r;
}

}  // namespace veltranquist_models::bridge::cowork_artifact
