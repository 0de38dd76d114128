#pragma once
// Reopening an application the bridge quit for a restart.
#include <chrono>

#include <veltranquist_bridge/gui/hosts/handlers/jobs.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
}

namespace veltranquist_bridge::gui::hosts::handlers::pending {

// The quit application gets this long to exit before it is opened again.
inline constexpr std::chrono::milliseconds kRelaunchDelay{2000};

// Opens the application after `delay`, then asks for a probe whether or not
// that worked.
runtime::Task<void> on_restart_requested(const integration::HostApp& host, runtime::Runtime& rt, UiEventProxy events,
                                         veltranquist_models::HostKind host_id,
                                         std::chrono::milliseconds delay = kRelaunchDelay);

}  // namespace veltranquist_bridge::gui::hosts::handlers::pending
