#pragma once
// The records in which the organisation's library artifacts reach Cowork sessions:
// one library record per artifact (with its content), and the index of the staged
// workspace bundle. Member names follow Cowork's own camelCase format.
#include <string>
#include <vector>

#include <veltranquist_identifiers/marketplace.hpp>
#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/manifest/entries/artifact.hpp>

namespace veltranquist_models::bridge::cowork_artifact {

using veltranquist_identifiers::LibraryArtifactId;
using veltranquist_identifiers::PluginId;

// One artifact with its content, for Cowork's library store and the seed staging
// folder. The entry's digest is not carried. Written only.
struct CoworkLibraryArtifactRecord {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::string content;
  bool is_starred = false;
  std::vector<std::string> mcp_tools;
  std::vector<std::string> plugins;

  static CoworkLibraryArtifactRecord from(const manifest::entries::ArtifactEntry& entry);
};
VQ_JSON_RECORD(CoworkLibraryArtifactRecord, req("id", &CoworkLibraryArtifactRecord::id),
               req("name", &CoworkLibraryArtifactRecord::name),
               req("description", &CoworkLibraryArtifactRecord::description),
               req("version", &CoworkLibraryArtifactRecord::version),
               req("content", &CoworkLibraryArtifactRecord::content),
               req("isStarred", &CoworkLibraryArtifactRecord::is_starred),
               req("mcpTools", &CoworkLibraryArtifactRecord::mcp_tools),
               def("plugins", &CoworkLibraryArtifactRecord::plugins).skip_empty())

// One artifact of the staged bundle's index; no content, no digest.
struct CoworkArtifactBundleRecord {
  LibraryArtifactId id;
  std::string name;
  std::string description;
  std::string version;
  bool is_starred = false;
  std::vector<std::string> mcp_tools;
  std::vector<PluginId> plugins;

  static CoworkArtifactBundleRecord from(const manifest::entries::ArtifactEntry& entry);

  friend bool operator==(const CoworkArtifactBundleRecord&, const CoworkArtifactBundleRecord&) = default;
};
VQ_JSON_RECORD(CoworkArtifactBundleRecord, req("id", &CoworkArtifactBundleRecord::id),
               req("name", &CoworkArtifactBundleRecord::name),
               req("description", &CoworkArtifactBundleRecord::description),
               req("version", &CoworkArtifactBundleRecord::version),
               req("isStarred", &CoworkArtifactBundleRecord::is_starred),
               req("mcpTools", &CoworkArtifactBundleRecord::mcp_tools),
               def("plugins", &CoworkArtifactBundleRecord::plugins).skip_empty())

// The staged bundle's "manifest.json".
struct CoworkArtifactBundleManifest {
  std::vector<CoworkArtifactBundleRecord> artifacts;

  friend bool operator==(const CoworkArtifactBundleManifest&, const CoworkArtifactBundleManifest&) = default;
};
VQ_JSON_RECORD(CoworkArtifactBundleManifest, req("artifacts", &CoworkArtifactBundleManifest::artifacts))

}  // namespace veltranquist_models::bridge::cowork_artifact
