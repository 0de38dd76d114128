#pragma once
// The sync run as the desktop's job runs it, apart from the handlers that
// start it and take its end, so that they do not compile the sync engine.
#include <memory>
#include <optional>

#include <veltranquist_bridge/gui/event_proxy.hpp>
#include <veltranquist_bridge/gui/state/cancel.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/wire/ipc/reply_target.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::gui::handlers::sync {

// The `sync` command's run with the configuration as it is on disk now; a
// page request (`reply_to`) asks for a fresh manifest. It always ends by
// posting `SyncFinished`, so the in-flight flag is cleared.
runtime::Task<> run_sync(std::optional<wire::ipc::ReplyTarget> reply_to, state::CancelToken token,
                         std::shared_ptr<BridgeContext> context, UiEventProxy events);

}  // namespace veltranquist_bridge::gui::handlers::sync
