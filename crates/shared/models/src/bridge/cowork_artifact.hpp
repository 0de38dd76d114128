#pragma once
// The records in which the organisation's library artifacts reach Cowork sessions:
// one library record per artifact (with its content), and the index of the staged
// workspace bundle. Member names follow Cowork's own camelCase format.
#include <string>
#include <vector>

#include <veltranquist_identifiers/marketplace.hpp>
#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_models::bridge::cowork_artifact {

using veltranquist_identifiers::LibraryArtifactId;
using veltranquist_identifiers::PluginId;

namespace detail {
template <class T>
std::string text_of(const T& v) {
  if constexpr (requires { v.as_str(); }) return std::string(v.as_str());
  else return std::string(v);
}
template <class List>
std::vector<std::string> texts_of(const List& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& x : list) out.push_back(text_of(x));
  return out;
}
}  // namespace detail

// Built from a manifest artifact entry (any type with the entry's members: `id`,
// `name`, `description`, `version`, `content`, `starred`, `mcp_tools`, `plugins`).
// The entry's digest is not carried. Written only.
struct CoworkLibraryArtifactRecord {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::string content;
  bool is_starred = false;
  std::vector<std::string> mcp_tools;
  std::vector<std::string> plugins;

  template <class Entry>
  static CoworkLibraryArtifactRecord from(const Entry& entry) {
    return {detail::text_of(entry.id),      entry.name,    entry.description,
            entry.version,                  entry.content, static_cast<bool>(entry.starred),
            detail::texts_of(entry.mcp_tools), detail::texts_of(entry.plugins)};
  }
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

  template <class Entry>
  static CoworkArtifactBundleRecord from(const Entry& entry) {
    CoworkArtifactBundleRecord r;
    r.id = entry.id;
    r.name = entry.name;
    r.description = entry.description;
    r.version = entry.version;
    r.is_starred = static_cast<bool>(entry.starred);
    r.mcp_tools = detail::texts_of(entry.mcp_tools);
    r.plugins.assign(entry.plugins.begin(), entry.plugins.end());
    return r;
  }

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
