#pragma once
// What a finished sync run reports: who the manifest is for, its version, what
// it delivers, what changed and what went wrong per host.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/sync/sync.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/manifest_version.hpp>

namespace veltranquist_models::bridge::manifest {
struct SignedManifest;
}

namespace veltranquist_bridge::sync::summary {

using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest_version::ManifestVersion;

struct SyncSummary {
  std::string identity;
  ManifestVersion manifest_version;
  std::uint64_t plugin_count = 0;
  std::uint64_t skill_count = 0;
  std::uint64_t rule_count = 0;
  std::uint64_t agent_count = 0;
  std::uint64_t hook_count = 0;
  std::uint64_t mcp_count = 0;
  std::uint64_t artifact_count = 0;
  std::vector<std::string> installed;
  std::vector<std::string> updated;
  std::vector<std::string> removed;
  std::vector<std::string> malformed;
  std::vector<HostFailure> host_failures;
  std::vector<HostWarning> host_warnings;
  std::vector<std::string> diagnostics;

  bool partial() const { return !host_failures.empty() || !malformed.empty(); }
  std::string one_line() const;
  // Enabling Cowork for `host` was put off for lack of a Cowork session.
  bool cowork_enable_deferred(HostKind host) const;
};
VQ_JSON_RECORD(SyncSummary, req("identity", &SyncSummary::identity),
               req("manifest_version", &SyncSummary::manifest_version), req("plugin_count", &SyncSummary::plugin_count),
               req("skill_count", &SyncSummary::skill_count), req("rule_count", &SyncSummary::rule_count),
               req("agent_count", &SyncSummary::agent_count), req("hook_count", &SyncSummary::hook_count),
               req("mcp_count", &SyncSummary::mcp_count), req("artifact_count", &SyncSummary::artifact_count),
               req("installed", &SyncSummary::installed), req("updated", &SyncSummary::updated),
               req("removed", &SyncSummary::removed), req("malformed", &SyncSummary::malformed),
               req("host_failures", &SyncSummary::host_failures), req("host_warnings", &SyncSummary::host_warnings),
               req("diagnostics", &SyncSummary::diagnostics))

// Counts the manifest, moves the change lists out of the outcome and logs every
// gateway diagnostic. Never fails.
SyncSummary build_summary(const SignedManifest& manifest, ApplyOutcome outcome);

// The text up to the first line break, or all of it.
std::string first_line(std::string_view text);

}  // namespace veltranquist_bridge::sync::summary

namespace veltranquist_bridge::sync {
using summary::SyncSummary;
}
