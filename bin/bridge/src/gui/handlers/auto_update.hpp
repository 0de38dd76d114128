#pragma once
// The automatic update: checks for and stages a newer release under a permit
// of the update gate.
#include <memory>

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/update/automatic.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::gui::handlers::auto_update {

runtime::Task<> stage_automatically(UiEventProxy events,
                                    std::unique_ptr<veltranquist_bridge::update::automatic::Permit> permit,
                                    std::shared_ptr<BridgeContext> context);

}  // namespace veltranquist_bridge::gui::handlers::auto_update
