/*
 * Compares the embedded asset table with the web folder on disk, in both directions, and checks
 * that lookup matches paths exactly. The index page is held apart from the table, so it is
 * compared through its own template pointer and must not be found by lookup.
 */
#include <veltranquist_bridge/web_assets.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace web_assets = veltranquist_bridge::web_assets;
namespace fs = std::filesystem;

namespace {

// Climbs two levels from the test data folder: /r/tests/data would give /r/web.
fs::path web_dir() { return fs::path(VQ_TEST_DATA_DIR).parent_path().parent_path() / "web"; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(WebAssets, TableMatchesTheWebFolderByteForByte) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(web_dir())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Table keys use forward slashes, which generic_string produces on any platform.
    const std::string rel = fs::relative(entry.path(), web_dir()).generic_string();
    if (rel == "index.html") {
      // The index is the template rendered per request, kept beside the table.
      const auto* t = web_assets::embedded::index_template;
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(t->data), t->size), read_file(entry.path()));
      EXPECT_FALSE(web_assets::find(rel).has_value());
      // Takes the index back out of the count, since the table does not hold it.
      --files;
      continue;
    }
    const auto body = web_assets::find(rel);
    ASSERT_TRUE(body.has_value()) << rel;
    EXPECT_EQ(*body, read_file(entry.path())) << rel;
  }
  // Catches table entries whose file no longer exists, which the loop over the folder cannot
  // notice.
  EXPECT_EQ(web_assets::table().size(), files);
}

TEST(WebAssets, TableSortedAndUnique) {
  const auto table = web_assets::table();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 1; i < table.size(); ++i) {
    // Strictly less, so a duplicate path fails as well as a misplaced one.
    EXPECT_LT(table[i - 1].path, table[i].path);
  }
}

TEST(WebAssets, LookupIsExact) {
  ASSERT_TRUE(web_assets::find("i18n/en-US/bridge.ftl").has_value());
  for (const char* miss : {"I18N/en-US/bridge.ftl", "i18n/en-us/bridge.ftl", "/i18n/en-US/bridge.ftl",
                           "i18n/en-US/bridge.ftl ", "i18n/en-US", "i18n/en-US/", "", "i18n/de-DE/bridge.ftl"}) {
    EXPECT_FALSE(web_assets::find(miss).has_value()) << '"' << miss << '"';
  }
}
