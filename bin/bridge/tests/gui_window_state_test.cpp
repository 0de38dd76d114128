/*
 * Checks how the window's last position is kept between runs and when it is used again. A stored
 * geometry is restored only if it overlaps one of the current monitors; otherwise there is no
 * result. A size below the minimum is raised to it. The record itself is a small JSON file that
 * save() writes and load() reads, with an unusable file treated like a missing one.
 */
#include <veltranquist_bridge/window_state.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <veltranquist_bridge/config/paths/dirs.hpp>

#include "fsutil_test_support.hpp"
#include "home_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace ws = vb::window_state;
using ws::WindowGeometry;
using ws::WorkArea;

TEST(WindowGeometryRestore, Table) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::vector<WorkArea> one = {{0, 0, 1920, 1080}};
  const std::vector<WorkArea> two = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  struct Case {
    const char* name;
    std::vector<WorkArea> areas;
    WindowGeometry stored;
    std::optional<WindowGeometry> restored;
  };
  // Edges that merely touch do not overlap: x = 1920 on a 1920-wide monitor is outside, 1919 is
  // inside, and x = -1100 with width 1100 ends exactly at 0. The too-small row goes from 500x400
  // to 800x600 and keeps its position and maximized flag.
  const Case cases[] = {
      {"inside", one, {100, 100, 1100, 760, false}, WindowGeometry{100, 100, 1100, 760, false}},
      {"left edge on the monitor's right edge", one, {1920, 100, 1100, 760, false}, std::nullopt},
      {"one point inside the right edge",
       one,
       {1919, 100, 1100, 760, false},
       WindowGeometry{1919, 100, 1100, 760, false}},
      {"right edge on the monitor's left edge", one, {-1100, 100, 1100, 760, false}, std::nullopt},
      {"below the monitor", one, {100, 1080, 1100, 760, false}, std::nullopt},
      {"too small comes back at the minimum", one, {10, 10, 500, 400, true}, WindowGeometry{10, 10, 800, 600, true}},
      {"on the second monitor, unchanged",
       two,
       {2000, 50, 1200, 900, false},
       WindowGeometry{2000, 50, 1200, 900, false}},
      {"no monitors", {}, {0, 0, 1100, 760, false}, std::nullopt},
      // x + width saturates instead of wrapping to a small right edge.
      {"far right does not wrap", one, {kMax - 10, 0, 4000000000u, 760, false}, std::nullopt},
      {"far right monitor with a huge window",
       {{kMax - 100, 0, 4000000000u, 1080}},
       {kMax - 50, 0, 4000000000u, 760, false},
       WindowGeometry{kMax - 50, 0, 4000000000u, 760, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ws::restore(c.stored, c.areas), c.restored);
  }
}

TEST(WindowGeometryRestore, TheFirstIntersectingMonitorWins) {
  // The window at (1, 1) misses the first area, which starts at x = 5000, and overlaps the second,
  // so a miss at the front must not end the search.
  const std::vector<WorkArea> areas = {{5000, 0, 100, 100}, {0, 0, 1920, 1080}, {0, 0, 10, 10}};
  EXPECT_TRUE(areas[1].intersects({1, 1, 900, 700, false}));
  EXPECT_FALSE(areas[0].intersects({1, 1, 900, 700, false}));
  EXPECT_EQ(ws::restore({1, 1, 900, 700, false}, areas), (WindowGeometry{1, 1, 900, 700, false}));
}

TEST(WindowGeometryRecord, SavesPrettyPrivateAndLoadsBack) {
  vb::home_test::TempHome home;
  const auto file = home.metadata_dir() / "window-state.json";
  // Nothing has been saved in this new home, and that gives no value rather than an error.
  EXPECT_EQ(ws::load(), std::nullopt);
  ws::save({-20, 40, 1200, 800, true});
  // The whole text is compared, including key order, two-space indent and the lack of a final line
  // break.
  EXPECT_EQ(vb::fsutil_test::slurp(file),
            "{\n  \"x\": -20,\n  \"y\": 40,\n  \"width\": 1200,\n  \"height\": 800,\n  \"maximized\": true\n}");
  // Readable and writable by the owner only.
  EXPECT_EQ(vb::fsutil_test::mode_of(file), 0600u);
  EXPECT_EQ(ws::load(), (WindowGeometry{-20, 40, 1200, 800, true}));
}

TEST(WindowGeometryRecord, ReadingRules) {
  vb::home_test::TempHome home;
  const auto file = home.metadata_dir() / "window-state.json";
  // The records are written by hand here without save(), so the folder has to be made first.
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    const char* text;
    std::optional<WindowGeometry> loaded;
  };
  // "maximized" may be absent and counts as false, and unknown keys are ignored. A missing height,
  // a negative width or text that is not JSON discards the whole record.
  for (const Case& c : {
           Case{R"({"x":1,"y":2,"width":900,"height":700})", WindowGeometry{1, 2, 900, 700, false}},
           Case{R"({"x":1,"y":2,"width":900,"height":700,"maximized":true,"other":[1]})",
                WindowGeometry{1, 2, 900, 700, true}},
           Case{R"({"x":1,"y":2,"width":900})", std::nullopt},
           Case{R"({"x":1,"y":2,"width":-900,"height":700})", std::nullopt},
           Case{"not json", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    vb::fsutil_test::spit(file, c.text);
    EXPECT_EQ(ws::load(), c.loaded);
  }
}
