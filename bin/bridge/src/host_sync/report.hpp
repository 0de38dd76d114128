#pragma once
// What a host writer reports besides success: non-fatal warnings, each logged
// once when raised and carried to the sync summary. A report never fails a run.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/host_sync/scope.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::host_sync::report {

enum class HostWarningKind : std::uint8_t {
  CoworkSessionMissing,
  PluginDependencies,
  EvidenceUnacknowledged,
  PermissionRules,
  ToolCatalog,
  NodePackages,
  Manifest,
  PolicyWriter,
};
VQ_JSON_ENUM(HostWarningKind, P{HostWarningKind::CoworkSessionMissing, "cowork_session_missing"},
             P{HostWarningKind::PluginDependencies, "plugin_dependencies"},
             P{HostWarningKind::EvidenceUnacknowledged, "evidence_unacknowledged"},
             P{HostWarningKind::PermissionRules, "permission_rules"}, P{HostWarningKind::ToolCatalog, "tool_catalog"},
             P{HostWarningKind::NodePackages, "node_packages"}, P{HostWarningKind::Manifest, "manifest"},
             P{HostWarningKind::PolicyWriter, "policy_writer"})

// The kind's name as the log field shows it ("ToolCatalog"), not its JSON name.
std::string_view variant_name(HostWarningKind kind);

struct HostWarning {
  HostWarningKind kind = HostWarningKind::Manifest;
  WarningScope host_id = WarningScope::org_plugins();
  std::string message;  // its first line is the summary's short form

  // Builds the warning and logs it at once (warn, target "bridge::sync::host").
  static HostWarning raise(HostWarningKind kind, WarningScope scope, std::string message);

  bool operator==(const HostWarning&) const = default;
};
VQ_JSON_RECORD(HostWarning, req("kind", &HostWarning::kind), req("host_id", &HostWarning::host_id),
               req("message", &HostWarning::message))

// What a successful `apply` returns; an empty list is the normal case.
struct HostSyncReport {
  std::vector<HostWarning> warnings;

  // Raises a warning scoped to `host` and keeps it.
  void warn(HostWarningKind kind, veltranquist_models::HostKind host, std::string message);
};

// One host writer (or evidence capture) that failed during the host pass.
struct HostFailure {
  veltranquist_models::HostKind host_id = veltranquist_models::HostKind::ClaudeCode;
  std::string emitter;
  std::string error;
  bool needs_elevation = false;

  // "{host}: {emitter}: {first line of error}"
  std::string sentinel_line() const;
  bool operator==(const HostFailure&) const = default;
};
VQ_JSON_RECORD(HostFailure, req("host_id", &HostFailure::host_id), req("emitter", &HostFailure::emitter),
               req("error", &HostFailure::error), req("needs_elevation", &HostFailure::needs_elevation))

}  // namespace veltranquist_bridge::host_sync::report

namespace veltranquist_bridge::host_sync {
using report::HostFailure;
using report::HostSyncReport;
using report::HostWarning;
using report::HostWarningKind;
}  // namespace veltranquist_bridge::host_sync
