/*
 * Decodes a PNG held in memory through libpng's simplified API: the header is read first, then the
 * pixels into a buffer sized from it.
 */
#include <veltranquist_bridge/gui/platform/png.hpp>

#include <png.h>

namespace veltranquist_bridge::gui::platform {

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected(why);
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  // The size macro uses the format set above: 2 by 3 pixels at four bytes each give 24.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected(why);
  }
  return out;
}

}  // namespace veltranquist_bridge::gui::platform
