#pragma once
// The web UI's static files, compiled into the program: one row per file under
// bin/bridge/web/, addressed by its path relative to that folder (for example
// "i18n/en-US/bridge.ftl", "css/main.css"), except the index template
// ("web/index.html"), which is rendered before it is served; the four fonts
// live beside the table and are matched by their full path.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace veltranquist_bridge {
struct Brand;
}

namespace veltranquist_bridge::web_assets {

struct Asset {
  std::string_view path;
  std::string_view body;
};

// Every embedded asset, sorted by path in byte order.
std::span<const Asset> table();

// The body of the asset at exactly this path (case-sensitive, no leading "/").
std::optional<std::string_view> find(std::string_view path);

// What the settings window's page is served for one path: the rendered index
// (an owned text) or a static asset body, with its content type.
struct Found {
  std::variant<std::string, std::string_view> body;
  std::string_view content_type;

  std::string_view text() const {
    return std::holds_alternative<std::string>(body) ? std::string_view(std::get<std::string>(body))
                                                     : std::get<std::string_view>(body);
  }
};

// "/" and "/index.html": the index rendered anew; "/assets/{row}": a table
// row; the four font paths; nothing else.
std::optional<Found> lookup_path(std::string_view path);

// The built-in index template with its placeholders filled.
std::string render_index();
// Fills the placeholders of `html` from the brand and the build, and puts the
// brand's theme style and forced-dark flag before the first "</head>".
std::string render_index_from(std::string_view html);
std::string render_index_from(std::string_view html, const Brand& brand);

// "&", "<", ">" and the double quote as character references; nothing else
// changes.
std::string escape_html(std::string_view text);

namespace embedded {
// Layout shared with the generated sources; not for callers.
struct Bytes {
  const unsigned char* data;
  std::size_t size;
};
struct Row {
  std::string_view path;
  const Bytes* bytes;
};
// Written by the build from the files under web/; ends with an empty sentinel row.
extern const Row rows[];
// "web/index.html"; null in a build without one.
extern const Bytes* const index_template;
}  // namespace embedded

}  // namespace veltranquist_bridge::web_assets
