/*
 * Builds host warnings, logging each as it is raised, and condenses a failure to one line.
 * HostSyncReport::warn goes through HostWarning::raise, so what it stores has already been logged.
 */
#include <veltranquist_bridge/host_sync/report.hpp>

#include <array>

#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::host_sync::report {

namespace {

// Text without a newline comes back whole: "denied\nretry" gives "denied", while a leading newline
// gives an empty string.
std::string first_line_of(std::string_view text) {
  auto nl = text.find('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(0, nl));
}

}  // namespace

std::string_view variant_name(HostWarningKind kind) {
  // Indexed by the enumerator's number, so the order must match HostWarningKind: ToolCatalog is 4
  // and picks the fifth name. A kind added without a name here would index past the end.
  static constexpr std::array<std::string_view, 8> names{"CoworkSessionMissing",
                                                         "PluginDependencies",
                                                         "EvidenceUnacknowledged",
                                                         "PermissionRules",
                                                         "ToolCatalog",
                                                         "NodePackages",
                                                         "Manifest",
                                                         "PolicyWriter"};
  return names[static_cast<std::size_t>(kind)];
}

HostWarning HostWarning::raise(HostWarningKind kind, WarningScope scope, std::string message) {
  obs::warn("bridge::sync::host", "host sync warning",
            {{"host", std::string(scope.as_str())}, {"kind", std::string(variant_name(kind))}, {"warning", message}});
  // The log fields took a copy of the message, so it may be moved only now.
  return HostWarning{kind, scope, std::move(message)};
}

void HostSyncReport::warn(HostWarningKind kind, veltranquist_models::HostKind host, std::string message) {
  warnings.push_back(HostWarning::raise(kind, host, std::move(message)));
}

std::string HostFailure::sentinel_line() const {
  return std::string(veltranquist_models::bridge::host::as_str(host_id)) + ": " + emitter + ": " + first_line_of(error);
}

}  // namespace veltranquist_bridge::host_sync::report
