#pragma once
// PNG images (the brand's window and status-bar icons) decoded to 8-bit RGBA.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <veltranquist_bridge/gui/platform/window.hpp>

namespace veltranquist_bridge::gui::platform {

// Any colour type and bit depth, converted; the decoder's text on failure.
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace veltranquist_bridge::gui::platform
