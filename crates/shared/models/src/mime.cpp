/*
 * Finds a content type by taking the last extension of a path, lower-casing it and scanning a
 * fixed table. One function reports an unknown extension as no value, and the other wraps it and
 * falls back to a byte-stream type. The returned views point at string literals, so they stay
 * valid for the life of the program.
 */
#include <veltranquist_models/mime.hpp>

#include <array>
#include <initializer_list>
#include <string>

namespace veltranquist_models::mime {

namespace {

// A row holds up to three spellings. Slots that are not filled stay empty views, and the search
// skips them.
struct Row {
  std::array<std::string_view, 3> extensions;
  std::string_view content_type;
};

// Shared by the rows for plain text, so their charset stays the same.
constexpr std::string_view kText = "text/plain; charset=utf-8";
// Serves both as a table entry and as the fallback, so a caller of http_content_type cannot tell a
// listed "exe" from an unknown extension.
constexpr std::string_view kOctets = "application/octet-stream";

// Searched top to bottom; the first row naming the extension wins.
constexpr Row kTable[] = {
    {{"png"}, "image/png"},
    {{"jpg", "jpeg"}, "image/jpeg"},
    {{"webp"}, "image/webp"},
    {{"gif"}, "image/gif"},
    {{"avif"}, "image/avif"},
    {{"bmp"}, "image/bmp"},
    {{"tiff", "tif"}, "image/tiff"},
    {{"ico"}, "image/x-icon"},
    {{"svg"}, "image/svg+xml"},
    {{"mp4"}, "video/mp4"},
    {{"webm"}, "video/webm"},
    {{"mov"}, "video/quicktime"},
    {{"avi"}, "video/x-msvideo"},
    {{"mkv"}, "video/x-matroska"},
    {{"ogv"}, "video/ogg"},
    {{"mp3"}, "audio/mpeg"},
    {{"weba"}, "audio/webm"},
    {{"wav"}, "audio/wav"},
    {{"ogg"}, "audio/ogg"},
    {{"aac"}, "audio/aac"},
    {{"flac"}, "audio/flac"},
    {{"m4a"}, "audio/mp4"},
    {{"woff"}, "font/woff"},
    {{"woff2"}, "font/woff2"},
    {{"ttf"}, "font/ttf"},
    {{"otf"}, "font/otf"},
    {{"html", "htm"}, "text/html; charset=utf-8"},
    {{"css"}, "text/css; charset=utf-8"},
    {{"js", "mjs"}, "text/javascript; charset=utf-8"},
    {{"json", "map"}, "application/json"},
    {{"txt"}, kText},
    {{"csv"}, "text/csv; charset=utf-8"},
    {{"md"}, "text/markdown; charset=utf-8"},
    {{"ftl"}, kText},
    {{"xml"}, "application/xml"},
    {{"yaml", "yml"}, "application/yaml"},
    {{"toml"}, "application/toml"},
    {{"sh"}, "application/x-sh"},
    {{"wasm"}, "application/wasm"},
    {{"pdf"}, "application/pdf"},
    {{"rtf"}, "application/rtf"},
    {{"doc"}, "application/msword"},
    {{"docx"}, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {{"xls"}, "application/vnd.ms-excel"},
    {{"xlsx"}, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {{"ppt"}, "application/vnd.ms-powerpoint"},
    {{"pptx"}, "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {{"gz", "tgz"}, "application/gzip"},
    {{"tar"}, "application/x-tar"},
    {{"zip"}, "application/zip"},
    {{"bz2"}, "application/x-bzip2"},
    {{"xz"}, "application/x-xz"},
    {{"zst"}, "application/zstd"},
    {{"exe", "msi"}, kOctets},
    {{"dmg"}, "application/x-apple-diskimage"},
    {{"deb"}, "application/vnd.debian.binary-package"},
    {{"rpm"}, "application/x-rpm"},
    {{"appimage"}, kOctets},
    {{"sha256", "sha512", "asc"}, kText},
    {{"sig"}, kOctets},
};
// Stops the build when a row is added or dropped without changing this number, so a table edit has
// to be deliberate.
static_assert(std::size(kTable) == 60);

}  // namespace

std::optional<std::string_view> http_content_type_opt(const std::filesystem::path& path) {
  // Only the last suffix counts: "site.tar.gz" gives ".gz" and so application/gzip. A name such as
  // ".json" has no extension by the rules of std::filesystem.
  std::string ext = path.extension().string();
  if (ext.size() < 2) return std::nullopt;  // none, or a lone "."
  // Drops the dot, as the table lists bare names. "Photo.JPG" goes from ".JPG" to "JPG" to "jpg"
  // and yields image/jpeg.
  ext.erase(0, 1);
  // Every listed extension is ASCII, so bytes that are not UTF-8 can never match.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& row : kTable)
    for (auto e : row.extensions)
      if (!e.empty() && e == ext) return row.content_type;
  return std::nullopt;
}

std::string_view http_content_type(const std::filesystem::path& path) {
  return http_content_type_opt(path).value_or(kOctets);
}

}  // namespace veltranquist_models::mime
