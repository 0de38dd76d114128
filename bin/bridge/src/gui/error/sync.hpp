#pragma once
// The desktop error's case for a sync run that failed.
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/sync/error.hpp>

namespace veltranquist_bridge::gui::error {

struct GuiError::Sync {
  sync::SyncError error;
};

}  // namespace veltranquist_bridge::gui::error
