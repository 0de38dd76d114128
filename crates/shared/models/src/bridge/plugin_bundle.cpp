/*
 * Reads plugin manifests, whose dependencies are either a bare string or a detailed object, and
 * finds which node lockfile a plugin folder holds.
 */
#include <veltranquist_models/bridge/plugin_bundle.hpp>

#include <system_error>

namespace veltranquist_models::bridge::plugin_bundle {

namespace vj = veltranquist_json;

std::optional<std::string> ManifestDependency::marketplace() const {
  if (const auto* d = detailed()) return d->marketplace;
  return std::nullopt;
}

void vq_json_read(vj::tag<ManifestDependency>, const vj::Value& v, ManifestDependency& out) {
  if (v.is_string()) {
    out = ManifestDependency(std::string(v.str()));
    return;
  }
  DetailedDependency d;
  // The inner failure is replaced by one message for the whole value, so the detail of which key
  // was wrong is lost.
  try {
    vj::read_value(v, d);
  } catch (const vj::Failure&) {
    v.fail("data did not match any variant of untagged enum ManifestDependency");
  }
  out = ManifestDependency(std::move(d));
}

void vq_json_write(vj::Writer& w, const ManifestDependency& dep) {
  // Mirrors the reader: details are written as an object, a plain dependency as its name.
  if (const auto* d = dep.detailed())
    vj::write_value(w, *d);
  else
    w.string(dep.name());
}

std::expected<PluginManifest, vj::Error> read_manifest(std::string_view bytes) {
  return vj::from_str<PluginManifest>(bytes);
}

std::optional<std::string> node_lockfile(const std::filesystem::path& folder) {
  // The order of kNodeLockfiles decides when a folder holds several.
  for (auto name : kNodeLockfiles) {
    std::error_code ec;
    // With the error code, a missing or unreadable folder counts as no match instead of throwing.
    if (std::filesystem::is_regular_file(folder / name, ec)) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace veltranquist_models::bridge::plugin_bundle
