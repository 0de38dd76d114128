#pragma once
// Hermes' home folder and the bridge's edits of its "config.yaml": the managed
// MCP servers under `mcp_servers` (their keys recorded in the MCP sidecar) and
// the managed skills folder in `skills.external_dirs`. The file is edited in
// place (`yaml_doc`): only the bridge's entries change, every other byte stays,
// and it is written only when its text changed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/host_sync/report.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_models/bridge/manifest/managed_mcp.hpp>
#include <veltranquist_models/yaml.hpp>
#include <veltranquist_models/yaml_doc.hpp>

namespace veltranquist_bridge::integration::hermes {

using host_sync::ApplyError;
using host_sync::ForeignShape;
using host_sync::HostSyncReport;
using veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer;
using Path = std::filesystem::path;
namespace yaml = veltranquist_models::yaml;
namespace yaml_doc = veltranquist_models::yaml_doc;

// HERMES_HOME as it is set, else ".hermes" in the home folder (relative without one).
Path hermes_home();
Path skills_dir();
Path config_yaml_path();

// "null", "a boolean", "a number", "a string", "a list", "a mapping".
std::string_view type_word(const yaml::Value& value);

// Sets a dotted key path (segments trimmed of double quotes), creating missing
// mappings; a value on the way that is not a mapping is refused with the file
// name `file` and the segments walked so far ("<root>" for none).
[[nodiscard]] std::expected<void, ForeignShape> write_dotted(yaml::Value& doc, std::string_view dotted,
                                                             yaml::Value value, std::string_view file = "config.yaml");

// The value at a dotted key path; null when a step is missing or not a mapping.
const yaml::Value* read_dotted(const yaml::Value& doc, std::string_view dotted);

// A file's text as a YAML document for editing. A text without a document
// (blank, or comments only) is taken for an empty mapping.
[[nodiscard]] std::expected<yaml_doc::Document, yaml::ParseError> parse_document(std::string_view text);

// Whether a text holds nothing but white space.
bool is_blank(std::string_view text);

// Refuses a dotted key path whose steps before the last hold a value that is not
// a mapping, as `write_dotted` would.
[[nodiscard]] std::expected<void, ForeignShape> check_dotted(const yaml::Value& doc, std::string_view dotted,
                                                             std::string_view file = "config.yaml");

// The host writer's edit of config.yaml in `home`. With `enabled` the skills
// folder is listed and `servers` are written behind the loopback proxy; without,
// the bridge's entries are removed. A server key the user already uses is left
// to the user, with a warning in `report`.
[[nodiscard]] std::expected<void, ApplyError> sync_config(const Path& home, const proxy::LoopbackEndpoint& loopback,
                                                          bool enabled, const std::vector<ManagedMcpServer>& servers,
                                                          HostSyncReport& report);
// The same without `enabled`: every entry of the bridge's goes.
[[nodiscard]] std::expected<void, ApplyError> clear_config(const Path& home);

}  // namespace veltranquist_bridge::integration::hermes
