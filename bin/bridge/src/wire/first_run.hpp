/*
 * Holds the first-use records sent to the page: overall progress plus one row per host.
 * FirstRunPayload::from fills both from a FirstRunState, and the record macros give the JSON
 * names.
 */
#pragma once
// The first-use progress as the page receives it ("setup.progress" and the
// state payload's "first_run").
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/wire/status.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::wire::first_run {

using status::FirstRunPhase;
using status::FirstRunState;
using status::StepStatus;
using veltranquist_models::HostKind;

struct FirstRunHostPayload {
  // This default is a real host, so an unfilled row looks like a ClaudeCode row.
  HostKind host_id = HostKind::ClaudeCode;
  std::string display_name;
  StepStatus status = StepStatus::Pending;
  std::optional<std::string> error;
};
// Members are listed by hand here; a new one stays out of the JSON until it is added.
VQ_JSON_RECORD(FirstRunHostPayload, req("host_id", &FirstRunHostPayload::host_id),
               req("display_name", &FirstRunHostPayload::display_name), req("status", &FirstRunHostPayload::status),
               opt("error", &FirstRunHostPayload::error).with_null())

struct FirstRunPayload {
  bool active = false;
  bool done = false;
  FirstRunPhase phase = FirstRunPhase::Idle;
  StepStatus sync = StepStatus::Pending;
  std::optional<std::string> error;
  std::vector<FirstRunHostPayload> hosts;

  // Builds a separate copy; later changes to state do not reach it.
  static FirstRunPayload from(const FirstRunState& state);
};
VQ_JSON_RECORD(FirstRunPayload, req("active", &FirstRunPayload::active), req("done", &FirstRunPayload::done),
               req("phase", &FirstRunPayload::phase), req("sync", &FirstRunPayload::sync),
               opt("error", &FirstRunPayload::error).with_null(), req("hosts", &FirstRunPayload::hosts))

}  // namespace veltranquist_bridge::wire::first_run
