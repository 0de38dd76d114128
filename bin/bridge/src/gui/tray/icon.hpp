#pragma once
// The status-bar item's two pictures: the brand's icon, and the same icon with
// a red dot while the gateway cannot be reached.
#include <veltranquist_bridge/gui/platform/window.hpp>

namespace veltranquist_bridge::gui::tray::icon {

// A filled dot of RGBA (220, 38, 38, 255) in the bottom-right corner: radius
// the larger of 3 and a quarter of the smaller side, centred r + 1 pixels in
// from the right and bottom edges.
platform::RgbaImage alert_icon(const platform::RgbaImage& normal);

}  // namespace veltranquist_bridge::gui::tray::icon
