#pragma once
// What the bridge's sync needs from a gateway, for tests and the demo: a
// manifest signed with a key made at run time, served with an ETag and 304,
// plugin archives (tar.gz) at their version digest and every plugin file.
#include <vq_test_gateway/gateway.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq_test_gateway::bridge {

std::string sha256_hex(std::string_view bytes);

struct TarEntry {
  enum class Type { File, Dir, Symlink, Hardlink };
  std::string path;
  std::string bytes;
  Type type = Type::File;
  std::string link;  // Symlink and Hardlink
};
// One gzip-compressed tar archive of the entries, in order.
std::string tar_gz(const std::vector<TarEntry>& entries);

// An Ed25519 key pair made when constructed.
class Signer {
 public:
  Signer();
  std::string public_key() const;  // standard base64
  std::string sign(std::string_view text) const;
  // {"payload": text, "signature": base64}
  std::string envelope(const std::string& payload) const;

 private:
  std::array<unsigned char, 32> pk_{};
  std::array<unsigned char, 64> sk_{};
};

struct PluginSpec {
  std::string id;
  std::vector<std::pair<std::string, std::string>> files;  // path, bytes
  std::string hooks = "{}";                                // the plugin's hook references, as JSON
  std::string version = "1.0.0";

  // The plugin version digest the archive is addressed by: of its file digests.
  std::string digest() const;
  std::vector<TarEntry> tar_entries() const;
};

struct ManifestSpec {
  std::string version = "2026-01-01T00:00:00Z-0000aaaa";
  std::string email = "dev@quenvar.example";
  std::vector<PluginSpec> plugins;
  std::vector<std::string> enabled_hosts;
  std::int64_t not_before_offset_secs = -60;  // from now
  std::string managed_mcp_servers = "[]";     // as JSON
  std::string extra_members;                  // raw JSON members added to the payload ("\"skills\":[...]")
};

std::string manifest_payload(const ManifestSpec& spec);

// Scripts the gateway: GET /v1/bridge/manifest (ETag "<version>", 304 when it
// matches If-None-Match), /v1/bridge/pubkey, and per plugin its archive (404
// when `archives` is false) and each file. Replaces earlier scripts of these paths.
void serve(Gateway& gw, const Signer& signer, const ManifestSpec& spec, bool archives = true);

// A published build of the bridge and its archive.
struct ReleaseSpec {
  std::string version = "99.0.0";
  std::string archive = "release archive bytes";
  std::optional<std::string> sha256;  // the published digest; the archive's own when none
  std::optional<std::uint64_t> size;  // the published size; the archive's when none
  std::optional<std::string> notes_url;
  std::string platform = "macos";
  std::size_t piece_size = 4;  // the archive goes out in chunks of this many bytes
};

// The release body GET /v1/bridge/latest answers.
std::string release_json(const ReleaseSpec& spec);

// Scripts GET /v1/bridge/latest and GET /v1/bridge/download/{platform}.
void serve_release(Gateway& gw, const ReleaseSpec& spec);

}  // namespace vq_test_gateway::bridge
