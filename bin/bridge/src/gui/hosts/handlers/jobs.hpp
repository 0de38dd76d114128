#pragma once
// What every per-agent job is handed: the answer's target, the event sender
// its result goes back through, and the probe environment, built on the
// blocking pool when the job needs it (it reads the device's profile facts).
#include <functional>
#include <optional>

#include <veltranquist_bridge/gui/event_proxy.hpp>
#include <veltranquist_bridge/integration/host_app/probe_env.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/wire/ipc/reply_target.hpp>

// Jobs take the host by reference; its operations are called in their .cpp.
namespace veltranquist_bridge::integration::host_app {
class HostApp;
}
namespace veltranquist_bridge::integration {
using host_app::HostApp;
}

namespace veltranquist_bridge::gui::hosts::handlers {

using Reply = std::optional<wire::ipc::ReplyTarget>;
using EnvSource = std::function<integration::host_app::ProbeEnv()>;

}  // namespace veltranquist_bridge::gui::hosts::handlers
