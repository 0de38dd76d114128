/*
 * Models outside marketplaces and plugins as plain records, compared member by member and mapped
 * to JSON keys. Marketplace and plugin each pair a name with a source record, whose kind is free
 * text and whose locating fields are optional. Skills have their own reader and writer because
 * their JSON may be a string or an array, and the plugin record depends on that pair for its
 * skills key.
 */
#pragma once
// Marketplaces and plugins that live outside the gateway. The bridge does not
// interpret them; it passes them on to Claude Code's marketplace documents.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_models::bridge::manifest::external {

struct ManifestExternalMarketplaceSource {
  // Not checked against a list of kinds, so a kind this build does not know still reads.
  std::string source;  // the kind of source
  // Nothing here ties these three to the kind: an entry with source alone is accepted, and its
  // consumer has to cope with the gaps.
  std::optional<std::string> repo;
  std::optional<std::string> url;
  std::optional<std::string> ref;

  friend bool operator==(const ManifestExternalMarketplaceSource&, const ManifestExternalMarketplaceSource&) = default;
};
VQ_JSON_RECORD(ManifestExternalMarketplaceSource, req("source", &ManifestExternalMarketplaceSource::source),
               opt("repo", &ManifestExternalMarketplaceSource::repo),
               opt("url", &ManifestExternalMarketplaceSource::url), opt("ref", &ManifestExternalMarketplaceSource::ref))

struct ManifestExternalMarketplace {
  std::string name;
  ManifestExternalMarketplaceSource source;

  friend bool operator==(const ManifestExternalMarketplace&, const ManifestExternalMarketplace&) = default;
};
VQ_JSON_RECORD(ManifestExternalMarketplace, req("name", &ManifestExternalMarketplace::name),
               req("source", &ManifestExternalMarketplace::source))

struct ManifestExternalPluginSource {
  // This record differs from the marketplace source by the optional path and sha, so the two are
  // not interchangeable.
  std::string source;  // the kind of source
  std::optional<std::string> repo;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::string> ref;
  std::optional<std::string> sha;

  friend bool operator==(const ManifestExternalPluginSource&, const ManifestExternalPluginSource&) = default;
};
VQ_JSON_RECORD(ManifestExternalPluginSource, req("source", &ManifestExternalPluginSource::source),
               opt("repo", &ManifestExternalPluginSource::repo), opt("url", &ManifestExternalPluginSource::url),
               opt("path", &ManifestExternalPluginSource::path), opt("ref", &ManifestExternalPluginSource::ref),
               opt("sha", &ManifestExternalPluginSource::sha))

// One text or a list of texts, written back in the form it was read.
struct ExternalPluginSkills {
  // The first alternative is the default, so a fresh value holds an empty string and not an empty
  // list.
  std::variant<std::string, std::vector<std::string>> form;

  friend bool operator==(const ExternalPluginSkills&, const ExternalPluginSkills&) = default;
};
// Argument-dependent lookup finds this overload through the tag's type argument, so it belongs in
// the same namespace as the type.
void vq_json_read(veltranquist_json::tag<ExternalPluginSkills>, const veltranquist_json::Value& v,
                  ExternalPluginSkills& out);
void vq_json_write(veltranquist_json::Writer& w, const ExternalPluginSkills& skills);

struct ManifestExternalPlugin {
  std::string name;
  ManifestExternalPluginSource source;
  std::optional<std::string> description;
  std::optional<std::string> version;
  // Absent stays distinct from false, so that passing the plugin on does not turn silence into a
  // setting.
  std::optional<bool> strict;
  // Absent, an empty text and an empty list are three different values here, and equality tells
  // them apart.
  std::optional<ExternalPluginSkills> skills;

  friend bool operator==(const ManifestExternalPlugin&, const ManifestExternalPlugin&) = default;
};
VQ_JSON_RECORD(ManifestExternalPlugin, req("name", &ManifestExternalPlugin::name),
               req("source", &ManifestExternalPlugin::source), opt("description", &ManifestExternalPlugin::description),
               opt("version", &ManifestExternalPlugin::version), opt("strict", &ManifestExternalPlugin::strict),
               opt("skills", &ManifestExternalPlugin::skills))

// The in-memory JSON values the Claude Code writer places into its documents.
boost::json::value to_json(const ManifestExternalPlugin& plugin);
boost::json::value to_json(const ManifestExternalPluginSource& source);
boost::json::value to_json(const ManifestExternalMarketplaceSource& source);
boost::json::value to_json(const ExternalPluginSkills& skills);

}  // namespace veltranquist_models::bridge::manifest::external
