/*
 * Moves the OpenCode section between JSON and its working form by way of ManifestOpenCodeWire.
 * Reading decodes the wire struct and from_wire folds its single theme into the list; writing
 * fills a fresh wire struct and leaves that theme unset, so a section read in the older form is
 * written in the list form.
 */
#include <veltranquist_models/bridge/manifest/opencode.hpp>

#include <algorithm>

namespace veltranquist_models::bridge::manifest::opencode {

void vq_json_read(veltranquist_json::tag<ClientVersion>, const veltranquist_json::Value& v, ClientVersion& out) {
  if (!v.is_string()) v.invalid_type("a string");
  auto r = semver::Version::parse(v.str());
  if (!r) v.fail(r.error().message());
  // Relies on fail not returning, since r holds no version on that path.
  out.version = std::move(*r);
}

void vq_json_write(veltranquist_json::Writer& w, const ClientVersion& v) { w.string(v.version.to_string()); }

const ThemeRef* ManifestOpenCode::default_theme_ref() const {
  if (!default_theme) return nullptr;
  // The result points into themes, so it is valid only until that vector changes or the section
  // goes away.
  auto it = std::find_if(themes.begin(), themes.end(), [&](const ThemeRef& t) { return t.name == *default_theme; });
  return it == themes.end() ? nullptr : &*it;
}

ManifestOpenCode from_wire(ManifestOpenCodeWire wire) {
  ManifestOpenCode out;
  if (wire.min_client_version) out.min_client_version = std::move(wire.min_client_version->version);
  out.themes = std::move(wire.themes);
  out.theme_mode = wire.theme_mode;
  out.cli_defaults = std::move(wire.cli_defaults);
  out.default_theme = std::move(wire.default_theme);
  if (wire.theme) {
    // An explicit default wins. With themes ["b"], theme "a" and no default, the result is default
    // "a" and themes ["b", "a"]. The name is copied before the push_back below moves the theme
    // away.
    if (!out.default_theme) out.default_theme = wire.theme->name;
    // Names only: a listed theme of that name wins whatever its digest.
    const bool listed = std::any_of(out.themes.begin(), out.themes.end(),
                                    [&](const ThemeRef& t) { return t.name == wire.theme->name; });
    if (!listed) out.themes.push_back(std::move(*wire.theme));
  }
  return out;
}

void vq_json_read(veltranquist_json::tag<ManifestOpenCode>, const veltranquist_json::Value& v, ManifestOpenCode& out) {
  ManifestOpenCodeWire wire;
  veltranquist_json::read_value(v, wire);
  out = from_wire(std::move(wire));
}

void vq_json_write(veltranquist_json::Writer& w, const ManifestOpenCode& section) {
  ManifestOpenCodeWire wire;
  if (section.min_client_version) wire.min_client_version = ClientVersion{*section.min_client_version};
  wire.themes = section.themes;
  wire.default_theme = section.default_theme;
  wire.theme_mode = section.theme_mode;
  wire.cli_defaults = section.cli_defaults;
  veltranquist_json::write_value(w, wire);
}

}  // namespace veltranquist_models::bridge::manifest::opencode
