/*
 * Copies the normal icon and paints an opaque dot over the copy's bottom-right corner, leaving the
 * input unchanged.
 */
#include <veltranquist_bridge/gui/tray/icon.hpp>

#include <algorithm>
#include <cstdint>

namespace veltranquist_bridge::gui::tray::icon {

platform::RgbaImage alert_icon(const platform::RgbaImage& normal) {
  platform::RgbaImage out = normal;
  const std::int64_t w = out.width, h = out.height;
  // Too short a buffer would put the writes below out of bounds, so such a picture comes back
  // without a dot.
  if (w == 0 || h == 0 || out.rgba.size() < static_cast<std::size_t>(w * h * 4)) return out;
  // For 32 by 32, r is 8 and the centre is (23, 23), so the dot spans 15 to 31. For 8 by 8 the
  // minimum of 3 applies.
  const std::int64_t r = std::max<std::int64_t>(3, std::min(w, h) / 4);
  const std::int64_t cx = std::max<std::int64_t>(0, w - r - 1);
  const std::int64_t cy = std::max<std::int64_t>(0, h - r - 1);
  // Clamped to the picture, because on very small icons the radius can exceed the room available.
  for (std::int64_t y = std::max<std::int64_t>(0, cy - r); y <= std::min(h - 1, cy + r); ++y) {
    for (std::int64_t x = std::max<std::int64_t>(0, cx - r); x <= std::min(w - 1, cx + r); ++x) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) continue;
      std::uint8_t* px = out.rgba.data() + (y * w + x) * 4;
      px[0] = 220;
      px[1] = 38;
      px[2] = 38;
      px[3] = 255;
    }
  }
  return out;
}

}  // namespace veltranquist_bridge::gui::tray::icon
