#pragma once
// A plugin of the signed manifest and the files it consists of. Read only, from the
// manifest payload.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/ids.hpp>
#include <veltranquist_models/bridge/manifest/entries/publication.hpp>
#include <veltranquist_models/plugin.hpp>

namespace veltranquist_models::bridge::manifest::entries {

struct PluginFile {
  // Relative to the plugin's root, as the gateway names it; the installer confines it.
  std::string path;
  ids::Sha256Digest sha256;
  std::uint64_t size = 0;

  friend bool operator==(const PluginFile&, const PluginFile&) = default;
};
VQ_JSON_RECORD(PluginFile, req("path", &PluginFile::path), req("sha256", &PluginFile::sha256),
               req("size", &PluginFile::size))

struct PluginEntry {
  veltranquist_identifiers::PluginId id;
  std::string version;  // the gateway's text, never compared here
  // Compared with the installed copy's stamp to tell whether it is current.
  ids::Sha256Digest sha256;
  std::vector<PluginFile> files;
  plugin::PluginHooksRef hooks;
  std::optional<ManagedPublicationRef> publication;

  friend bool operator==(const PluginEntry&, const PluginEntry&) = default;
};
VQ_JSON_RECORD(PluginEntry, req("id", &PluginEntry::id), req("version", &PluginEntry::version),
               req("sha256", &PluginEntry::sha256), req("files", &PluginEntry::files),
               def("hooks", &PluginEntry::hooks), opt("publication", &PluginEntry::publication))

}  // namespace veltranquist_models::bridge::manifest::entries
