#pragma once
// Hermes' home folder and the bridge's edits of its "config.yaml": the managed
// MCP servers under `mcp_servers` (their keys recorded in the MCP sidecar) and
// the managed skills folder in `skills.external_dirs`. The file is parsed with
// its mapping order kept, only the bridge's entries change, and it is written
// only when the document changed.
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

namespace veltranquist_bridge::integration::hermes {

using host_sync::ApplyError;
using host_sync::ForeignShape;
using host_sync::HostSyncReport;
using veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer;
using Path = std::filesystem::path;
namespace yaml = veltranquist_models::yaml;

// HERMES_HOME as it is set, else ".hermes" in the home folder (relative without one).
Path hermes_home();
Path skills_dir();
Path config_yaml_path();

// "null", "a boolean", "a number", "a string", "a list", "a mapping".
std::string_view type_word(const yaml::Value& value);

// Sets a dotted key path (segments trimmed of double quotes), creating missing
// mappings; a value on the way that is not a mapping is refused with the file
// name `file` and the segments walked so far ("<root>" for none).
[[nodiscard]] std::expected<void, ForeignShape> write_dotted(yaml::Value& doc, std::string_view dotted, yaml::Value value,
                                                             std::string_view file = "config.yaml");

// The value at a dotted key path; null when a step is missing or not a mapping.
const yaml::Value* read_dotted(const yaml::Value& doc, std::string_view dotted);

// A file's text as a YAML document for editing: blank is an empty mapping.
[[nodiscard]] std::expected<yaml::Value, yaml::ParseError> parse_document(std::string_view text);

// The host writer's edit of config.yaml in `home`. With `enabled` the skills
// folder is listed and `servers` are written behind the loopback proxy; without,
// the bridge's entries are removed. A server key the user already uses is left
// to the user, with a warning in `report`.
[[nodiscard]] std::expected<void, ApplyError> sync_config(const Path& home, const proxy::LoopbackEndpoint& loopback,
                                                          bool enabled, const std::vector<ManagedMcpServer>& servers,
                                                          HostSyncReport& report);

}  // namespace veltranquist_bridge::integration::hermes
