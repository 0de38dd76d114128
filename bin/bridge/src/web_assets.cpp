/*
 * Serves the bridge's embedded web files and builds the index page. A request path enters at
 * `lookup_path`, which renders the index as fresh, owned text or hands out a view of bytes
 * compiled into the program. Table rows are gathered and sorted once, on first use, and then found
 * by binary search, so that order is what every lookup rests on. Rendering fills the placeholders
 * one after another in a fixed order, then inserts the brand's style and dark flag into the head.
 */
#include <veltranquist_bridge/web_assets.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/html.hpp>
#include <veltranquist_models/mime.hpp>

extern const unsigned char vq_font_Inter_Regular_woff2[];
extern const std::size_t vq_font_Inter_Regular_woff2_size;
extern const unsigned char vq_font_Inter_Bold_woff2[];
extern const std::size_t vq_font_Inter_Bold_woff2_size;
extern const unsigned char vq_font_OpenSans_Regular_woff2[];
extern const std::size_t vq_font_OpenSans_Regular_woff2_size;
extern const unsigned char vq_font_OpenSans_Bold_woff2[];
extern const std::size_t vq_font_OpenSans_Bold_woff2_size;

namespace veltranquist_bridge::web_assets {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kAssets = "/assets/";

std::vector<Asset> build_table() {
  std::vector<Asset> assets;
  // The sentinel is recognised by its null `bytes`, so a row without bytes ends the walk even if
  // others follow it.
  for (const embedded::Row* row = embedded::rows; row->bytes != nullptr; ++row) {
    assets.push_back(
        Asset{row->path, std::string_view(reinterpret_cast<const char*>(row->bytes->data), row->bytes->size)});
  }
  // The generator sorts already; sorting here keeps lookups right regardless.
  std::ranges::sort(assets, {}, &Asset::path);
  return assets;
}

std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Matches the full request path, unlike `find`, whose keys have no "/assets/" prefix.
std::optional<std::string_view> font(std::string_view path) {
  static const std::array<Asset, 4> fonts = {{
      {"/assets/fonts/Inter-Regular.woff2", bytes_of(vq_font_Inter_Regular_woff2, vq_font_Inter_Regular_woff2_size)},
      {"/assets/fonts/Inter-Bold.woff2", bytes_of(vq_font_Inter_Bold_woff2, vq_font_Inter_Bold_woff2_size)},
      {"/assets/fonts/OpenSans-Regular.woff2",
       bytes_of(vq_font_OpenSans_Regular_woff2, vq_font_OpenSans_Regular_woff2_size)},
      {"/assets/fonts/OpenSans-Bold.woff2", bytes_of(vq_font_OpenSans_Bold_woff2, vq_font_OpenSans_Bold_woff2_size)},
  }};
  for (const Asset& f : fonts) {
    if (f.path == path) return f.body;
  }
  return std::nullopt;
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again and the loop ends. `from` must not be empty: an empty needle matches at every position.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::span<const Asset> table() {
  // Built on the first call and kept until the program exits, so spans and views taken from it
  // stay valid.
  static const std::vector<Asset> assets = build_table();
  return assets;
}

std::optional<std::string_view> find(std::string_view path) {
  const auto assets = table();
  const auto it = std::ranges::lower_bound(assets, path, {}, &Asset::path);
  // `lower_bound` gives the first path not less than the wanted one, which may be a different path
  // or the end; only an exact match counts.
  if (it == assets.end() || it->path != path) {
    return std::nullopt;
  }
  return it->body;
}

std::optional<Found> lookup_path(std::string_view path) {
  if (path == "/" || path == "/index.html") return Found{render_index(), kHtml};
  if (path.starts_with(kAssets)) {
    const std::string_view rest = path.substr(kAssets.size());
    // "/assets/css/main.css" is looked up as "css/main.css". A miss does not return here, because
    // the font paths share the prefix and are tried next.
    if (auto body = find(rest)) return Found{*body, veltranquist_models::mime::http_content_type(std::string(rest))};
  }
  if (auto body = font(path)) return Found{*body, "font/woff2"};
  return std::nullopt;
}

std::string render_index() {
  const embedded::Bytes* t = embedded::index_template;
  // Without a template the input is empty, and so is the rendered page.
  return render_index_from(t == nullptr ? std::string_view() : bytes_of(t->data, t->size));
}

std::string render_index_from(std::string_view html) { return render_index_from(html, brand::get()); }

std::string render_index_from(std::string_view html, const Brand& b) {
  const std::string_view build_date = buildinfo::build_time().substr(0, 10);
  // The escaped names need these locals: `fills` holds only views, which must outlive the loop
  // below.
  const std::string app_name = escape_html(b.app_name);
  const std::string vendor = escape_html(b.vendor);
  // The order is part of the format: a filled value may hold a later placeholder.
  const std::array<std::pair<std::string_view, std::string_view>, 10> fills = {{
      {"__VERSION__", b.version},
      {"__BRIDGE_VERSION__", brand::kLibraryVersion},
      {"__GIT_SHA__", buildinfo::short_sha()},
      {"__BUILD_DATE__", build_date},
      {"__ICON_SVG__", b.icon_svg},
      {"__LOGO_SVG__", b.logo_svg},
      // The platform this program runs on: the page picks its shortcut keys
      // and platform texts by it.
      {"__PLATFORM_DISPLAY__", "Linux"},
      {"__PLATFORM__", "linux"},
      {"__APP_NAME__", app_name},
      {"__VENDOR__", vendor},
  }};
  std::string out(html);
  // Each pass sees the results of the earlier ones: "__APP_NAME__" inside the icon SVG is still
  // filled, while "__VERSION__" inside the application name stays as it is.
  for (const auto& [from, to] : fills) replace_every(out, from, to);

  // Added after the filling, so placeholder text within the brand's CSS is left alone.
  std::string extras;
  if (!b.css_override.empty()) {
    extras += "<style id=\"brand-theme\">";
    extras += b.css_override;
    extras += "</style>";
  }
  if (b.force_dark) extras += "<script>window.__QJ_FORCE_DARK__ = true;</script>";
  if (extras.empty()) return out;
  // At the end of the head the style follows the template's own head styles and wins over rules of
  // equal weight. A page without "</head>" is returned without the extras.
  if (const auto head = out.find("</head>"); head != std::string::npos) out.insert(head, extras);
  return out;
}

std::string escape_html(std::string_view text) { return html::escape_html(text); }

}  // namespace veltranquist_bridge::web_assets
