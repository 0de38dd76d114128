/*
 * Checks that a path's last extension, in any letter case, selects its content type, and how the
 * two lookups differ when there is no match.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/mime.hpp>

using veltranquist_models::mime::http_content_type;
using veltranquist_models::mime::http_content_type_opt;

TEST(Mime, ByExtension) {
  struct Case {
    std::string path;
    std::string type;
  };
  // Only the last extension counts: "app.js.map" is JSON, not JavaScript.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"assets/app.Js", "text/javascript; charset=utf-8"},
      {"assets/app.mjs", "text/javascript; charset=utf-8"},
      {"app.js.map", "application/json"},
      {"a/b.tar.gz", "application/gzip"},
      {"release.SHA256", "text/plain; charset=utf-8"},
      {"release.sig", "application/octet-stream"},
      {"i18n/en-US/bridge.ftl", "text/plain; charset=utf-8"},
      {"Bridge.AppImage", "application/octet-stream"},
      {"photo.jpeg", "image/jpeg"},
      {"font.woff2", "font/woff2"},
      {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"pkg.deb", "application/vnd.debian.binary-package"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_content_type(c.path), c.type) << c.path;
    // A known type is reported even when it equals the fallback, as for ".sig".
    EXPECT_EQ(http_content_type_opt(c.path), std::optional<std::string_view>(c.type)) << c.path;
  }
}

TEST(Mime, UnknownFallsBackToOctets) {
  // A dot in a directory name, at the very start or at the very end gives no usable extension.
  for (std::string path : {"README", "archive.unknown", "dir.html/file", ".html", "trailing.", "x.ht ml"}) {
    EXPECT_EQ(http_content_type_opt(path), std::nullopt) << path;
    EXPECT_EQ(http_content_type(path), "application/octet-stream") << path;
  }
}
