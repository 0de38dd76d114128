#pragma once
// The jobs a page "cancel" request can stop, one token each.
#include <veltranquist_bridge/gui/state/cancel_scope.hpp>
#include <veltranquist_bridge/sync/cancel.hpp>

namespace veltranquist_bridge::gui::state::cancel {

// Copies share one flag; the job polls it (the sync run already takes this type).
using CancelToken = sync::CancelToken;

}  // namespace veltranquist_bridge::gui::state::cancel

namespace veltranquist_bridge::gui::state {
using cancel::CancelToken;
}  // namespace veltranquist_bridge::gui::state
