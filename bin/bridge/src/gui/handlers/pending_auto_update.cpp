// Stand-in until the automatic update is built; that work replaces this file.
#include <veltranquist_bridge/gui/handlers/auto_update.hpp>

#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::gui::handlers::auto_update {

runtime::Task<> stage_automatically(UiEventProxy, std::unique_ptr<install::update_gate::Permit>,
                                    std::shared_ptr<BridgeContext>) {
  co_return;
}

}  // namespace veltranquist_bridge::gui::handlers::auto_update
