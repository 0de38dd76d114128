/*
 * Checks how the desktop window gets its page: requests go through serve_app_scheme, which answers
 * with the rendered index, an embedded asset or a 404. Rendering takes the index template,
 * replaces its placeholders with brand and build values, and puts optional style and script before
 * the end of the head. Text values are HTML-escaped on the way in, while the SVG values go in as
 * markup. The lower-level functions are tested with small inputs, and the last test looks at the
 * real embedded page through the handler.
 */
#include <veltranquist_bridge/gui/window/scheme.hpp>
#include <veltranquist_bridge/web_assets.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace wa = vb::web_assets;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using vb::gui::platform::SchemeRequest;
using vb::gui::platform::SchemeResponse;
using vb::gui::window::scheme::serve_app_scheme;

namespace {

// The fonts as they lie in the source tree, reached from the test data folder, so the embedded
// copies can be compared with their originals.
const std::filesystem::path kFonts = std::filesystem::path(VQ_TEST_DATA_DIR) / ".." / ".." / "web_fonts";

// Counts by exact message text, so rewording the log line means changing it here as well.
std::size_t not_found_warnings(const vb::obs::capture::Capture& log) {
  return log.with_message("GUI asset not found; serving 404").size();
}

}  // namespace

TEST(AppScheme, AnswersAssetsIndexAndFontsWithTheirTypes) {
  struct Case {
    const char* uri;
    const char* type;
  };
  // The empty path and index.html give the same page, and a query does not get in the way of
  // finding it.
  for (const Case& c : {
           Case{"qj://app/", "text/html; charset=utf-8"},
           Case{"qj://app/index.html", "text/html; charset=utf-8"},
           Case{"qj://app/index.html?mount=1", "text/html; charset=utf-8"},
           Case{"qj://app/assets/i18n/en-US/bridge.ftl", "text/plain; charset=utf-8"},
           Case{"qj://app/assets/fonts/Inter-Bold.woff2", "font/woff2"},
           Case{"qj://app/assets/fonts/OpenSans-Regular.woff2", "font/woff2"},
       }) {
    SCOPED_TRACE(c.uri);
    // A new capture for each case, so warnings are not carried over from one URI to the next.
    vb::obs::capture::Capture log;
    const SchemeResponse r = serve_app_scheme(SchemeRequest{c.uri});
    EXPECT_EQ(r.status, 200);
    // Matches the full header list in order; an extra header fails the test too.
    EXPECT_THAT(r.headers, ElementsAre(Pair("content-type", c.type), Pair("cache-control", "no-store, must-revalidate"),
                                       Pair("x-content-type-options", "nosniff")));
    EXPECT_EQ(not_found_warnings(log), 0u);
  }
}

TEST(AppScheme, BodiesAreTheRenderedIndexAndTheEmbeddedBytes) {
  EXPECT_EQ(serve_app_scheme(SchemeRequest{"qj://app/"}).body(), wa::render_index());
  EXPECT_EQ(serve_app_scheme(SchemeRequest{"qj://app/assets/i18n/en-US/bridge.ftl"}).body(),
            *wa::find("i18n/en-US/bridge.ftl"));
  for (const char* font : {"Inter-Regular", "Inter-Bold", "OpenSans-Regular", "OpenSans-Bold"}) {
    SCOPED_TRACE(font);
    const std::string file = vb::fsutil_test::slurp(kFonts / (std::string(font) + ".woff2"));
    const SchemeResponse r = serve_app_scheme(SchemeRequest{std::string("qj://app/assets/fonts/") + font + ".woff2"});
    // Every WOFF2 file begins with these four bytes. Checking them shows that a real font was
    // read, so the comparison below cannot pass on two empty strings.
    EXPECT_TRUE(file.starts_with("wOF2"));
    EXPECT_EQ(r.body(), file);
  }
}

TEST(AppScheme, UnknownPathsAre404WithAWarningOtherHostsWithout) {
  struct Case {
    const char* uri;
    bool warned;
  };
  // Lookup is case-sensitive, as the I18N row shows, and needs the /assets/ prefix, as the fonts
  // row shows. A foreign host gets the same 404 even for a path that exists under "app", but
  // without a warning.
  for (const Case& c : {
           Case{"qj://app/assets/I18N/en-US/bridge.ftl", true},
           Case{"qj://app/assets/js/not-in-the-table.js", true},
           Case{"qj://app/assets/", true},
           Case{"qj://app/fonts/Inter-Bold.woff2", true},
           // The index template itself is no asset.
           Case{"qj://app/assets/index.html", true},
           Case{"qj://other/index.html", false},
           Case{"qj://other/assets/i18n/en-US/bridge.ftl", false},
       }) {
    SCOPED_TRACE(c.uri);
    vb::obs::capture::Capture log;
    const SchemeResponse r = serve_app_scheme(SchemeRequest{c.uri});
    EXPECT_EQ(r.status, 404);
    EXPECT_THAT(r.headers, ElementsAre(Pair("content-type", "text/plain; charset=utf-8")));
    EXPECT_EQ(r.body(), "not found");
    EXPECT_EQ(not_found_warnings(log), c.warned ? 1u : 0u);
  }
}

TEST(AppScheme, TheWarningNamesThePathWithoutItsQuery) {
  vb::obs::capture::Capture log;
  (void)serve_app_scheme(SchemeRequest{"qj://app/assets/js/missing.js?v=2"});
  auto warned = log.with_message("GUI asset not found; serving 404");
  ASSERT_EQ(warned.size(), 1u);
  // The query "?v=2" is gone, while the leading slash and the assets prefix are kept.
  EXPECT_EQ(warned[0].field("path"), "/assets/js/missing.js");
}

TEST(EscapeHtml, ReplacesTheFourCharactersOnly) {
  // The ampersands brought in by the replacements must not be escaped again: "<" becomes "&lt;",
  // not "&amp;lt;".
  EXPECT_EQ(wa::escape_html("<b>&"), "&lt;b&gt;&amp;");
  EXPECT_EQ(wa::escape_html("say \"hi\" it's"), "say &quot;hi&quot; it's");
  // "&" goes first, so an existing reference is escaped once more, not kept.
  EXPECT_EQ(wa::escape_html("&lt;"), "&amp;lt;");
  EXPECT_EQ(wa::escape_html(""), "");
}

// The name and vendor hold characters that need escaping, and the SVG values hold quotes that must
// survive, so the test shows which values are escaped.
TEST(RenderIndex, FillsEveryPlaceholderEverywhere) {
  vb::Brand b = vb::brand::default_brand();
  b.app_name = "<b>&";
  b.vendor = "Say \"x\"";
  b.version = "9.8.7";
  b.icon_svg = "<svg id=\"i\"/>";
  b.logo_svg = "<svg id=\"l\"/>";
  // Name and version occur twice, to show that replacement does not stop at the first match.
  // __PLATFORM_DISPLAY__ and __PLATFORM__ share a beginning but must come out as "Linux" and
  // "linux".
  const std::string html =
      "<title>__APP_NAME__</title>|__VERSION__|__BRIDGE_VERSION__|__GIT_SHA__|__BUILD_DATE__|__ICON_SVG__|"
      "__LOGO_SVG__|__PLATFORM_DISPLAY__|__PLATFORM__|__VENDOR__|__APP_NAME__|__VERSION__";
  const std::string expected = "<title>&lt;b&gt;&amp;</title>|9.8.7|" + std::string(vb::brand::kLibraryVersion) + "|" +
                               std::string(vb::buildinfo::short_sha()) + "|" +
                               std::string(vb::buildinfo::build_time().substr(0, 10)) +
                               "|<svg id=\"i\"/>|<svg id=\"l\"/>|Linux|linux|Say &quot;x&quot;|&lt;b&gt;&amp;|9.8.7";
  EXPECT_EQ(wa::render_index_from(html, b), expected);
  EXPECT_EQ(vb::buildinfo::short_sha().size(), 7u);
}

TEST(RenderIndex, HeadExtrasGoBeforeTheFirstHeadEndOnly) {
  vb::Brand b = vb::brand::default_brand();
  const std::string html = "<html><head><title>t</title></head><body></head></body></html>";
  // With no override and no forced dark mode the template must come back unchanged, without an
  // empty style element.
  b.css_override = "";
  b.force_dark = false;
  EXPECT_EQ(wa::render_index_from(html, b), html);

  // The style goes before the script, and the second head end, inside the body, is left alone.
  b.css_override = ":root{--x:1}";
  b.force_dark = true;
  EXPECT_EQ(wa::render_index_from(html, b),
            "<html><head><title>t</title><style id=\"brand-theme\">:root{--x:1}</style>"
            "<script>window.__QJ_FORCE_DARK__ = true;</script></head><body></head></body></html>");

  // With only the override set, the style is followed directly by the head end, so no script was
  // added.
  b.force_dark = false;
  EXPECT_THAT(wa::render_index_from(html, b), HasSubstr("</style></head><body>"));
  // Without a head end there is nowhere to put them.
  EXPECT_EQ(wa::render_index_from("<p>x</p>", b), "<p>x</p>");
}

TEST(AppScheme, TheEmbeddedPageIsServedWhole) {
  // The asset table: every file of the page but the index template.
  EXPECT_EQ(wa::table().size(), 138u);
  EXPECT_FALSE(wa::find("index.html"));
  const SchemeResponse script = serve_app_scheme(SchemeRequest{"qj://app/assets/js/index.js"});
  EXPECT_EQ(script.status, 200);
  EXPECT_THAT(script.headers, ElementsAre(Pair("content-type", "text/javascript; charset=utf-8"),
                                          Pair("cache-control", "no-store, must-revalidate"),
                                          Pair("x-content-type-options", "nosniff")));
  EXPECT_EQ(serve_app_scheme(SchemeRequest{"qj://app/assets/css/main.css"}).headers[0].second,
            "text/css; charset=utf-8");
  const std::string index(serve_app_scheme(SchemeRequest{"qj://app/index.html"}).body());
  EXPECT_TRUE(index.starts_with("<!DOCTYPE html>"));
  EXPECT_THAT(index, HasSubstr("<title>" + wa::escape_html(vb::brand::get().app_name) + "</title>"));
  EXPECT_THAT(index, HasSubstr("is-platform-linux"));
  // No placeholder may be left in the real page, so one that is added to the template without a
  // value to fill it fails here.
  EXPECT_THAT(index, ::testing::Not(::testing::ContainsRegex("__[A-Z_]+__")));
}
