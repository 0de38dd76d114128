/*
 * Answers a web view request by parsing its URI, checking the host, looking the path up in the
 * embedded assets and wrapping the result in a response. Each way to fail ends in the same
 * plain-text 404, and only a missing asset is logged.
 */
#include <veltranquist_bridge/gui/window/scheme.hpp>

#include <boost/url/parse.hpp>

#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/web_assets.hpp>

namespace veltranquist_bridge::gui::window::scheme {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::window::scheme";

platform::SchemeResponse not_found() {
  platform::SchemeResponse r;
  r.status = 404;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}};
  r.owned_body = "not found";
  return r;
}

// Rejects control characters, since a CR or LF would end the header line early. Tab passes, and so
// do bytes from 0x80 up, because the loop reads them as unsigned.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

platform::SchemeResponse serve_app_scheme(const platform::SchemeRequest& request) {
  auto uri = boost::urls::parse_uri_reference(request.uri);
  if (!uri) return not_found();
  // A reference without an authority, such as "/index.html", passes; one naming another host does
  // not.
  if (uri->has_authority() && uri->encoded_host() != "app") return not_found();

  // The path is looked up still percent-encoded, without query or fragment.
  std::string path(uri->encoded_path());
  if (path.empty() || path == "/") path = "/index.html";

  auto found = web_assets::lookup_path(path);
  if (!found) {
    obs::warn(kTarget, "GUI asset not found; serving 404", {{"path", path}});
    return not_found();
  }

  platform::SchemeResponse r;
  r.status = 200;
  const std::string_view type =
      valid_header_value(found->content_type) ? found->content_type : std::string_view("application/octet-stream");
  r.headers = {{"content-type", std::string(type)},
               {"cache-control", "no-store, must-revalidate"},
               {"x-content-type-options", "nosniff"}};
  if (auto* owned = std::get_if<std::string>(&found->body)) {
    r.owned_body = std::move(*owned);
  } else {
    r.static_body = std::get<std::string_view>(found->body);
  }
  return r;
}

}  // namespace veltranquist_bridge::gui::window::scheme
