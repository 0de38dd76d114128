#pragma once
// What a finished sync job tells the page, apart from the handlers, so that
// their callers do not parse the sync engine's errors.
#include <vector>

#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/host_sync/report.hpp>
#include <veltranquist_bridge/sync/error.hpp>
#include <veltranquist_bridge/wire/ipc.hpp>

namespace veltranquist_bridge::gui::handlers::sync {

// The page's error for a failed run (not a cancellation or a superseded run):
// the user's message, scope marketplace and the code of its kind. A partial
// run names `failed_hosts` and carries them as detail.
wire::ipc::BridgeError failure_answer(const GuiError& error,
                                      const std::vector<host_sync::HostFailure>& failed_hosts = {});

// The hosts the last run recorded as not updated, in its order. The engine's
// partial error carries only its line, so they are read back from the
// outcome record the run has just written (its error text is the first line).
std::vector<host_sync::HostFailure> recorded_host_failures();

// A run that ended with some hosts not updated.
bool is_partial(const GuiError& error);

// The run's own error is the sync engine's; a cancellation keeps its own case.
GuiError job_error(::veltranquist_bridge::sync::SyncError error);

}  // namespace veltranquist_bridge::gui::handlers::sync
