#pragma once
// Progress of the first-use set-up run, held in the application state.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::gui::first_run::state {

using veltranquist_models::HostKind;

enum class FirstRunPhase : std::uint8_t { Idle, Probing, Installing, Syncing, Complete, Failed };
// The sync step uses Installing for "running".
enum class StepStatus : std::uint8_t { Pending, Probing, Generating, Installing, Done, Failed, Skipped };

constexpr bool is_terminal(StepStatus s) {
  return s == StepStatus::Done || s == StepStatus::Failed || s == StepStatus::Skipped;
}

struct FirstRunHost {
  HostKind host = HostKind::ClaudeCode;
  std::string display_name;
  StepStatus status = StepStatus::Pending;
  std::optional<std::string> error;
  friend bool operator==(const FirstRunHost&, const FirstRunHost&) = default;
};

struct FirstRunState {
  std::vector<FirstRunHost> hosts;  // in start order
  std::optional<std::string> error;
  std::uint64_t started_at_unix = 0;
  bool active = false;
  // A run finished in this process, or a first-use record was on disk at the last (re)load.
  bool done = false;
  bool reapply_pending = false;  // an agent installed after the sync step left pending
  bool reapplying = false;       // the run's second sync was requested
  std::optional<bool> sync_ok;   // unknown until the first sync result
  FirstRunPhase phase = FirstRunPhase::Idle;
  StepStatus sync = StepStatus::Pending;

  bool all_hosts_terminal() const;
  // Some host is done.
  bool any_host_installed() const;
  FirstRunHost* host_mut(HostKind kind);

  friend bool operator==(const FirstRunState&, const FirstRunState&) = default;
};

}  // namespace veltranquist_bridge::gui::first_run::state

namespace veltranquist_bridge::verdict {
template <>
struct Texts<gui::first_run::state::FirstRunPhase> {
  static constexpr std::array<std::string_view, 6> values{"idle", "probing", "installing", "syncing", "complete",
                                                          "failed"};
};
template <>
struct Texts<gui::first_run::state::StepStatus> {
  static constexpr std::array<std::string_view, 7> values{"pending", "probing", "generating", "installing",
                                                          "done",    "failed",  "skipped"};
};
}  // namespace veltranquist_bridge::verdict

namespace veltranquist_bridge::gui::first_run::state {
using verdict::vq_json_read;
using verdict::vq_json_write;
}  // namespace veltranquist_bridge::gui::first_run::state

namespace veltranquist_bridge::gui::first_run {
using state::FirstRunHost;
using state::FirstRunPhase;
using state::FirstRunState;
using state::StepStatus;
}  // namespace veltranquist_bridge::gui::first_run
