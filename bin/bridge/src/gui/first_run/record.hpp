#pragma once
// The desktop's small records in the metadata folder: "first-run.json" (the
// first-use set-up finished, with each agent's outcome) and "tray-notice.json"
// (the "still running" notification was shown). No operation fails towards
// its caller: failures are logged and the caller goes on.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_bridge/gui/first_run/state.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::gui::first_run::record {

using veltranquist_models::HostKind;

inline constexpr std::string_view kFirstRunFile = "first-run.json";
inline constexpr std::string_view kTrayNoticeFile = "tray-notice.json";

// A host id as stored: one this build knows, or any other text (a record
// written by another build still reads).
struct StoredHostId {
  std::variant<HostKind, std::string> value;
  friend bool operator==(const StoredHostId&, const StoredHostId&) = default;
};
void vq_json_write(veltranquist_json::Writer& w, const StoredHostId& id);
void vq_json_read(veltranquist_json::tag<StoredHostId>, const veltranquist_json::Value& v, StoredHostId& out);

struct StoredOutcome {
  StoredHostId host_id;
  StepStatus status = StepStatus::Pending;
  std::optional<std::string> error;
  friend bool operator==(const StoredOutcome&, const StoredOutcome&) = default;
};
VQ_JSON_RECORD(StoredOutcome, req("host_id", &StoredOutcome::host_id), req("status", &StoredOutcome::status),
               opt("error", &StoredOutcome::error).with_null())

struct HostOutcome {
  HostKind host_id = HostKind::ClaudeCode;
  StepStatus status = StepStatus::Pending;
  std::optional<std::string> error;
  friend bool operator==(const HostOutcome&, const HostOutcome&) = default;
};

struct FirstRunRecord {
  std::string completed_at;  // RFC 3339 with "+00:00"
  std::string app_version;
  std::vector<StoredOutcome> hosts;
  bool sync_ok = false;

  // The outcomes whose host this build knows, in order.
  std::vector<HostOutcome> known_host_outcomes() const;
  friend bool operator==(const FirstRunRecord&, const FirstRunRecord&) = default;
};
VQ_JSON_RECORD(FirstRunRecord, req("completed_at", &FirstRunRecord::completed_at),
               req("app_version", &FirstRunRecord::app_version), def("hosts", &FirstRunRecord::hosts),
               def("sync_ok", &FirstRunRecord::sync_ok))

// "2026-12-16T10:00:00.123+00:00": UTC, with as many fraction digits (0, 3, 6
// or 9) as are not zero. Shared by the desktop's records.
std::string completed_at_text(std::chrono::system_clock::time_point t);

// The warnings one record's writing logs, in the order of its steps.
struct SentinelWarnings {
  std::string_view no_metadata_dir;
  std::string_view parent_mkdir;
  std::string_view serialize;
  std::string_view write;
};
// Writes the metadata folder's file `name` whole (create or truncate) with the
// process's default mode, creating the folder first: these records only tell
// what was done and hold nothing secret. `serialize` gives none on failure.
void write_sentinel(std::string_view name, const std::function<std::optional<std::string>()>& serialize,
                    const SentinelWarnings& warnings);
// The metadata folder's file `name`, when it can be read; none otherwise.
std::optional<std::string> read_sentinel(std::string_view name);

// Writes "first-run.json" from the run's final state.
void write(const FirstRunState& state);
// The record on disk; none when absent, unreadable or corrupt (a corrupt file
// is logged and left in place).
std::optional<FirstRunRecord> read();

// "tray-notice.json" exists (any kind of file-system object).
bool tray_notice_shown();
void mark_tray_notice_shown();

}  // namespace veltranquist_bridge::gui::first_run::record
