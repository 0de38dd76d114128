#pragma once
// The OpenCode section a marketplace of the manifest can carry.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/ids.hpp>
#include <veltranquist_models/semver.hpp>

namespace veltranquist_models::bridge::manifest::opencode {

struct ThemeRef {
  std::string name;
  ids::Sha256Digest sha;

  friend bool operator==(const ThemeRef&, const ThemeRef&) = default;
};
VQ_JSON_RECORD(ThemeRef, req("name", &ThemeRef::name), req("sha", &ThemeRef::sha))

enum class ThemeMode : std::uint8_t { System, Dark, Light };
VQ_JSON_ENUM(ThemeMode, P{ThemeMode::System, "system"}, P{ThemeMode::Dark, "dark"}, P{ThemeMode::Light, "light"})

// A semantic version read from its text (refused when it is not one).
struct ClientVersion {
  semver::Version version;
  friend bool operator==(const ClientVersion&, const ClientVersion&) = default;
};
void vq_json_read(veltranquist_json::tag<ClientVersion>, const veltranquist_json::Value& v, ClientVersion& out);
void vq_json_write(veltranquist_json::Writer& w, const ClientVersion& v);

// As the section is read; `theme` is the older single-theme form.
struct ManifestOpenCodeWire {
  std::optional<ClientVersion> min_client_version;
  std::vector<ThemeRef> themes;
  std::optional<ThemeRef> theme;
  std::optional<std::string> default_theme;
  std::optional<ThemeMode> theme_mode;
  boost::json::object cli_defaults;
};
VQ_JSON_RECORD(ManifestOpenCodeWire, opt("min_client_version", &ManifestOpenCodeWire::min_client_version),
               def("themes", &ManifestOpenCodeWire::themes), opt("theme", &ManifestOpenCodeWire::theme),
               opt("default_theme", &ManifestOpenCodeWire::default_theme),
               opt("theme_mode", &ManifestOpenCodeWire::theme_mode),
               def("cli_defaults", &ManifestOpenCodeWire::cli_defaults))

struct ManifestOpenCode {
  std::optional<semver::Version> min_client_version;
  std::vector<ThemeRef> themes;
  std::optional<std::string> default_theme;
  std::optional<ThemeMode> theme_mode;
  // Carried unchanged for the OpenCode integration.
  boost::json::object cli_defaults;

  // The first listed theme named exactly `default_theme`; null when there is none.
  const ThemeRef* default_theme_ref() const;

  friend bool operator==(const ManifestOpenCode&, const ManifestOpenCode&) = default;
};

// Folds a legacy `theme` into the theme list and the default theme.
ManifestOpenCode from_wire(ManifestOpenCodeWire wire);

void vq_json_read(veltranquist_json::tag<ManifestOpenCode>, const veltranquist_json::Value& v, ManifestOpenCode& out);
// Only for diagnostics: the section in its wire form, without a legacy theme.
void vq_json_write(veltranquist_json::Writer& w, const ManifestOpenCode& section);
inline std::string_view vq_json_expected(veltranquist_json::tag<ManifestOpenCode>) {
  return "struct ManifestOpenCodeWire";
}

}  // namespace veltranquist_models::bridge::manifest::opencode
