/*
 * Tests the OpenCode section of the manifest. The main subject is the older single theme key,
 * which is folded on reading into the themes list and the default theme name. The rest covers the
 * lookup of the default theme, the refused inputs, and the fields that are carried through
 * unchanged.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/bridge/manifest/opencode.hpp>

namespace oc = veltranquist_models::bridge::manifest::opencode;
namespace vj = veltranquist_json;

namespace {
// Both texts are 64 characters of lower-case hex, as a digest must be. The differing letter shows
// which copy of a theme was kept.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// The name is put into the JSON without escaping, so it must not contain quotes or backslashes.
std::string theme(const std::string& name, const std::string& sha) {
  return R"({"name":")" + name + R"(","sha":")" + sha + "\"}";
}
std::vector<std::string> names(const oc::ManifestOpenCode& s) {
  std::vector<std::string> out;
  // Shortens a theme to its name and the first digest letter: Day with kA becomes "Day:a".
  for (const auto& t : s.themes) out.push_back(t.name + ":" + t.sha.as_str().substr(0, 1));
  return out;
}
}  // namespace

TEST(ManifestOpenCode, EmptySection) {
  auto r = vj::from_str<oc::ManifestOpenCode>("{}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->min_client_version);
  EXPECT_TRUE(r->themes.empty());
  EXPECT_FALSE(r->default_theme);
  EXPECT_FALSE(r->theme_mode);
  EXPECT_TRUE(r->cli_defaults.empty());
  EXPECT_EQ(r->default_theme_ref(), nullptr);
}

TEST(ManifestOpenCode, LegacyThemeFolding) {
  struct Case {
    std::string text;
    std::optional<std::string> default_theme;
    std::vector<std::string> themes;
  };
  // A single theme is added after the listed ones, and its name becomes the default only if
  // default_theme is absent. When the list already has that name, the listed entry stays: Night
  // with digest a is kept and the copy with b is dropped. A default that names no listed theme,
  // such as "Gone", is still kept.
  const Case cases[] = {
      {R"({"themes":[)" + theme("Day", kA) + R"(],"theme":)" + theme("Night", kB) + "}", "Night", {"Day:a", "Night:b"}},
      {R"({"themes":[)" + theme("Night", kA) + R"(],"theme":)" + theme("Night", kB) + "}", "Night", {"Night:a"}},
      {R"({"default_theme":"Day","themes":[)" + theme("Day", kA) + R"(],"theme":)" + theme("Night", kB) + "}",
       "Day",
       {"Day:a", "Night:b"}},
      {R"({"theme":)" + theme("Solo", kA) + "}", "Solo", {"Solo:a"}},
      {R"({"theme":null,"default_theme":"Gone"})", "Gone", {}},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<oc::ManifestOpenCode>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->default_theme, c.default_theme) << c.text;
    EXPECT_EQ(names(*r), c.themes) << c.text;
  }
}

TEST(ManifestOpenCode, DefaultThemeRefMatchesExactly) {
  auto r = vj::from_str<oc::ManifestOpenCode>(R"({"default_theme":"Day","themes":[)" + theme("day", kA) + "," +
                                              theme("Day", kB) + "," + theme("Day", kA) + "]}");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_NE(r->default_theme_ref(), nullptr);
  // "day" differs in case and is passed over. Of the two entries named "Day" the first is taken,
  // which has digest b.
  EXPECT_EQ(r->default_theme_ref()->sha.as_str(), kB);

  auto lower = vj::from_str<oc::ManifestOpenCode>(R"({"default_theme":"Day","themes":[)" + theme("day", kA) + "]}");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->default_theme_ref(), nullptr);
}

TEST(ManifestOpenCode, ReadingRules) {
  struct Case {
    std::string text;
    // A "?" means that the read must fail but that its message is not checked.
    std::string error_start;  // empty: the read succeeds
  };
  // The single theme obeys the same digest rule as the listed ones. cli_defaults may be left out,
  // but an explicit null is refused.
  const Case cases[] = {
      {R"({"themes":[)" + theme("x", std::string(63, 'a')) + "]}", "Sha256Digest: expected 64 hex chars, got 63"},
      {R"({"theme":)" + theme("x", std::string(63, 'a')) + "}", "Sha256Digest: expected 64 hex chars, got 63"},
      {R"({"themes":[{"name":"x"}]})", "missing field `sha`"},
      {R"({"theme_mode":"auto"})", "unknown variant `auto`, expected one of `system`, `dark`, `light`"},
      {R"({"theme_mode":"Dark"})", "unknown variant `Dark`"},
      {R"({"theme_mode":"dark","whatever":[1,2]})", ""},
      {R"({"min_client_version":"1.2.3-beta.1"})", ""},
      {R"({"min_client_version":"v1.2"})", "?"},
      {R"({"min_client_version":"1.2.3","min_client_version":"1.2.3"})", "duplicate field `min_client_version`"},
      {R"({"cli_defaults":null})", "invalid type: null, expected a map"},
      {R"({"cli_defaults":[1]})", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<oc::ManifestOpenCode>(c.text);
    if (c.error_start.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      if (c.error_start != "?") {
        EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << c.text << " -> " << r.error().message();
      }
    }
  }
}

TEST(ManifestOpenCode, CarriesVersionModeAndCliDefaults) {
  auto r = vj::from_str<oc::ManifestOpenCode>(
      R"({"min_client_version":"0.9.1","theme_mode":{"light":null},"cli_defaults":{"z":1,"a":{"b":[true]}}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->min_client_version->to_string(), "0.9.1");
  EXPECT_EQ(r->theme_mode, oc::ThemeMode::Light);
  // The keys come back as z, then a, so the order of the document is kept and not sorted.
  // raw_to_string takes a JSON value, hence the wrapping.
  EXPECT_EQ(vj::raw_to_string(boost::json::value(r->cli_defaults)), R"({"z":1,"a":{"b":[true]}})");
}
