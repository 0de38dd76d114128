#pragma once
// The host and proxy probes: each runs on the blocking pool and reports back
// with its finished event, or with `ProbeFailed` when the task itself failed.
#include <optional>
#include <string>

#include <veltranquist_bridge/gui/hosts/events.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/jobs.hpp>
#include <veltranquist_bridge/gui/hosts/probe_seq.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
}

namespace veltranquist_bridge::gui::hosts::handlers::probe {

runtime::Task<void> on_probe_requested(Reply reply_to, const integration::HostApp& host, runtime::Runtime& rt,
                                       UiEventProxy events, EnvSource env, ProbeSeq seq,
                                       veltranquist_models::HostKind host_id, ProbeCause cause);

// Without an address the result is the unconfigured state.
runtime::Task<void> on_proxy_probe_requested(Reply reply_to, std::optional<std::string> url, runtime::Runtime& rt,
                                             UiEventProxy events);

}  // namespace veltranquist_bridge::gui::hosts::handlers::probe
