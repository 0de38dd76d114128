#pragma once
// What one sync run takes and what its apply step hands back: the options, the
// cancellation token and the apply outcome.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/fetch.hpp>
#include <veltranquist_bridge/host_sync/report.hpp>
#include <veltranquist_bridge/sync/cancel.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::sync {

using veltranquist_models::bridge::host::HostKind;

using gateway::fetch::as_str;
using gateway::fetch::Freshness;

struct SyncOptions {
  bool allow_unsigned = false;
  bool force_replay = false;
  bool allow_tofu = false;
  Freshness freshness = Freshness::Memo;
  CancelToken cancel;
};

// Field names and values in declaration order, for the attempt's log event.
std::string debug_form(const SyncOptions& options);

// The host writers' warnings, as the run reports them.
using host_sync::HostWarning;
using host_sync::HostWarningKind;
using host_sync::WarningScope;

using host_sync::HostFailure;

// What the apply step reports when it went through.
struct ApplyOutcome {
  std::vector<std::string> installed;
  std::vector<std::string> updated;
  std::vector<std::string> removed;
  std::vector<std::string> malformed;
  std::vector<HostFailure> host_failures;
  std::vector<HostWarning> host_warnings;
  // The verified writes of hook files and metadata fragments.
  std::vector<fsutil::FileReceipt> receipts;
  // Host kinds whose applications are not installed: neither applied nor cleared.
  std::set<HostKind> absent_hosts;

  // A failed host writer or a malformed plugin.
  bool partial() const { return !host_failures.empty() || !malformed.empty(); }
};

}  // namespace veltranquist_bridge::sync
