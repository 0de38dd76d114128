/*
 * Carries one library artifact with its content inline, filled through the JSON record below the
 * struct. The digest travels beside the content as the manifest gave it and is not computed here.
 */
#pragma once
// One library artifact of the organisation, placed into Claude Desktop's Cowork
// artifact library.
#include <string>
#include <vector>

#include <veltranquist_identifiers/marketplace.hpp>
#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/ids.hpp>

namespace veltranquist_models::bridge::manifest::entries {

struct ArtifactEntry {
  veltranquist_identifiers::LibraryArtifactId id;
  std::string name;
  std::string description;
  std::string version;  // not parsed
  // A required key, unlike plugins: an artifact that uses no tools has to send an empty list.
  std::vector<std::string> mcp_tools;
  std::string content;
  bool starred = false;
  ids::Sha256Digest sha256;
  // A missing key reads as an empty list, so after reading it cannot be told from a list that was
  // sent empty.
  std::vector<veltranquist_identifiers::PluginId> plugins;

  friend bool operator==(const ArtifactEntry&, const ArtifactEntry&) = default;
};
VQ_JSON_RECORD(ArtifactEntry, req("id", &ArtifactEntry::id), req("name", &ArtifactEntry::name),
               req("description", &ArtifactEntry::description), req("version", &ArtifactEntry::version),
               req("mcp_tools", &ArtifactEntry::mcp_tools), req("content", &ArtifactEntry::content),
               req("starred", &ArtifactEntry::starred), req("sha256", &ArtifactEntry::sha256),
               def("plugins", &ArtifactEntry::plugins))

}  // namespace veltranquist_models::bridge::manifest::entries
