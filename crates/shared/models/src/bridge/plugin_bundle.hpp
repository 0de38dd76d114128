#pragma once
// A plugin bundle's own manifest (".claude-plugin/plugin.json"), read to collect the
// dependencies of plugins installed by others, and the Node lock file of a bundle.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_models::bridge::plugin_bundle {

struct ManifestAuthor {
  std::string name;
  std::string email;

  friend bool operator==(const ManifestAuthor&, const ManifestAuthor&) = default;
};
VQ_JSON_RECORD(ManifestAuthor, req("name", &ManifestAuthor::name), def("email", &ManifestAuthor::email))

struct DetailedDependency {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> marketplace;

  friend bool operator==(const DetailedDependency&, const DetailedDependency&) = default;
};
VQ_JSON_RECORD_NAMED(DetailedDependency, "Detailed", req("name", &DetailedDependency::name),
                     opt("version", &DetailedDependency::version), opt("marketplace", &DetailedDependency::marketplace))

// A dependency given either as the plugin's name alone or as an object.
class ManifestDependency {
 public:
  using Detailed = DetailedDependency;

  ManifestDependency() = default;
  explicit ManifestDependency(std::string name) : value_(std::move(name)) {}
  explicit ManifestDependency(Detailed detailed) : value_(std::move(detailed)) {}

  bool is_plain() const { return std::holds_alternative<std::string>(value_); }
  const Detailed* detailed() const { return std::get_if<Detailed>(&value_); }
  const std::string& name() const {
    return is_plain() ? std::get<std::string>(value_) : std::get<Detailed>(value_).name;
  }
  // The marketplace of the detailed form; none for the plain form.
  std::optional<std::string> marketplace() const;

  friend bool operator==(const ManifestDependency&, const ManifestDependency&) = default;

 private:
  std::variant<std::string, Detailed> value_;
};

void vq_json_read(veltranquist_json::tag<ManifestDependency>, const veltranquist_json::Value& v,
                  ManifestDependency& out);
void vq_json_write(veltranquist_json::Writer& w, const ManifestDependency& dep);

struct PluginManifest {
  std::string name;
  std::string description;
  std::string version;
  std::optional<ManifestAuthor> author;
  std::optional<std::string> hooks;
  std::vector<std::string> keywords;
  std::optional<std::string> installation_preference;
  // Component declarations are kept as read, whatever their shape.
  std::optional<boost::json::value> skills;
  std::optional<boost::json::value> agents;
  std::optional<boost::json::value> commands;
  std::optional<boost::json::value> mcp_servers;
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  std::optional<std::string> license;
  std::optional<std::string> category;
  std::vector<ManifestDependency> dependencies;
};
VQ_JSON_RECORD(PluginManifest, req("name", &PluginManifest::name), def("description", &PluginManifest::description),
               def("version", &PluginManifest::version), opt("author", &PluginManifest::author),
               opt("hooks", &PluginManifest::hooks), def("keywords", &PluginManifest::keywords),
               opt("installationPreference", &PluginManifest::installation_preference),
               opt("skills", &PluginManifest::skills), opt("agents", &PluginManifest::agents),
               opt("commands", &PluginManifest::commands), opt("mcpServers", &PluginManifest::mcp_servers),
               opt("homepage", &PluginManifest::homepage), opt("repository", &PluginManifest::repository),
               opt("license", &PluginManifest::license), opt("category", &PluginManifest::category),
               def("dependencies", &PluginManifest::dependencies))

// Reads the bytes of a "plugin.json" file.
[[nodiscard]] std::expected<PluginManifest, veltranquist_json::Error> read_manifest(std::string_view bytes);

// Tried in this order; a name beginning with "bun." means the bundle installs with bun.
inline constexpr std::string_view kNodeLockfiles[] = {"bun.lock", "bun.lockb", "npm-shrinkwrap.json",
                                                      "package-lock.json"};

// The first lock file of the list that is a regular file (or a link to one) in `folder`.
std::optional<std::string> node_lockfile(const std::filesystem::path& folder);

}  // namespace veltranquist_models::bridge::plugin_bundle
