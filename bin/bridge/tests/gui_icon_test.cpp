/*
 * Checks that PNG data is decoded into four-byte RGBA pixels and that the tray's alert icon gets
 * its red dot in the right place. The decoder is fed the brand's own icons, small images encoded
 * here with libpng, and broken input. The dot is drawn on fully transparent images, so each red
 * pixel found must have come from it.
 */
#include <veltranquist_bridge/gui/platform/png.hpp>
#include <veltranquist_bridge/gui/tray/icon.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <png.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

namespace vb = veltranquist_bridge;
using vb::gui::platform::decode_png;
using vb::gui::platform::RgbaImage;
using vb::testing::IsOk;

namespace {

// libpng is called twice: with a null buffer it only reports the size needed, then it writes into
// a buffer of that size. The stride of 0 means the rows are tightly packed.
std::vector<std::uint8_t> encode(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                                 const std::vector<std::uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

RgbaImage blank(std::uint32_t w, std::uint32_t h) { return RgbaImage{std::vector<std::uint8_t>(w * h * 4, 0), w, h}; }

// Rows are stored one after another at 4 bytes a pixel: (32,32) in a 44-wide image starts at
// (32*44+32)*4 = 5760. There is no bounds check, so x and y must lie inside the image.
bool red(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.rgba.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  return p[0] == 220 && p[1] == 38 && p[2] == 38 && p[3] == 255;
}

}  // namespace

TEST(PngDecode, TheBrandIconsDecodeToRgba) {
  const auto& b = vb::brand::default_brand();
  auto status = decode_png(b.status_icon_png);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->width, 44u);
  EXPECT_EQ(status->height, 44u);
  EXPECT_EQ(status->rgba.size(), 44u * 44u * 4u);
  auto app = decode_png(b.app_icon_png);
  ASSERT_THAT(app, IsOk());
  EXPECT_EQ(app->width, 1024u);
}

TEST(PngDecode, OtherColourTypesBecomeRgba) {
  auto gray = decode_png(encode(PNG_FORMAT_GRAY, 2, 1, {0, 255}));
  ASSERT_THAT(gray, IsOk());
  // A grey value is copied to all three colours, and the missing alpha becomes 255, fully opaque.
  EXPECT_EQ(gray->rgba, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
  auto rgb = decode_png(encode(PNG_FORMAT_RGB, 1, 1, {10, 20, 30}));
  ASSERT_THAT(rgb, IsOk());
  EXPECT_EQ(rgb->rgba, (std::vector<std::uint8_t>{10, 20, 30, 255}));
}

TEST(PngDecode, NotAPngIsRefusedWithTheDecodersText) {
  const std::vector<std::uint8_t> junk = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  auto r = decode_png(junk);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  auto truncated = encode(PNG_FORMAT_RGBA, 4, 4, std::vector<std::uint8_t>(64, 7));
  // Half of a valid file keeps the PNG signature, so this reaches a later failure than the junk
  // above.
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(decode_png(truncated));
}

TEST(AlertIcon, A44PixelIconGetsADotOfRadius11At32x32) {
  const RgbaImage alert = vb::gui::tray::icon::alert_icon(blank(44, 44));
  ASSERT_EQ(alert.width, 44u);
  // The dot includes its edge: (43,32) is exactly 11 away, and (40,39) gives 64+49 = 113, within
  // 121.
  for (auto [x, y] : {std::pair{32u, 32u}, {21u, 32u}, {43u, 32u}, {32u, 21u}, {32u, 43u}, {40u, 39u}}) {
    EXPECT_TRUE(red(alert, x, y)) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{20u, 32u}, {32u, 20u}, {43u, 43u}, {21u, 21u}, {0u, 0u}, {43u, 31u - 11u}}) {
    EXPECT_FALSE(red(alert, x, y)) << x << "," << y;
  }
  // Everything outside the dot is the normal icon's.
  std::size_t changed = 0;
  for (std::uint32_t y = 0; y < 44; ++y) {
    // Each red pixel adds 1. The dot spans 21 to 43 both ways, so the image cuts none of it off.
    for (std::uint32_t x = 0; x < 44; ++x) changed += red(alert, x, y);
  }
  EXPECT_EQ(changed, 377u);  // lattice points within a circle of radius 11
}

TEST(AlertIcon, SmallIconsKeepAtLeastRadiusThreeInsideTheImage) {
  const RgbaImage eight = vb::gui::tray::icon::alert_icon(blank(8, 8));
  EXPECT_TRUE(red(eight, 4, 4));
  // Red from x = 1 to 7 on row 4 means a centre of 4 and a radius of 3, with the dot ending at the
  // last column.
  EXPECT_TRUE(red(eight, 1, 4));
  EXPECT_FALSE(red(eight, 0, 4));
  EXPECT_TRUE(red(eight, 7, 4));
  // Centre clamped to 0 on a 2x2 image: the whole image lies within the dot.
  const RgbaImage two = vb::gui::tray::icon::alert_icon(blank(2, 2));
  // The farthest pixel, (1,1), has a squared distance of 2 from the centre, well below 9.
  EXPECT_TRUE(red(two, 0, 0) && red(two, 1, 1));
}
