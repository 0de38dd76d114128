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
// run names its failed hosts and carries them and its warnings as detail.
wire::ipc::BridgeError failure_answer(const GuiError& error);

// A run that ended with some hosts not updated, or nothing.
const ::veltranquist_bridge::sync::error::Partial* partial_of(const GuiError& error);

// The run's own error is the sync engine's; a cancellation keeps its own case.
GuiError job_error(::veltranquist_bridge::sync::SyncError error);

}  // namespace veltranquist_bridge::gui::handlers::sync
