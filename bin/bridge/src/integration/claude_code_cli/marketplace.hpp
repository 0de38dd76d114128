#pragma once
// The four documents of a mirrored marketplace: its marketplace document,
// Claude Code's known marketplaces and installed plugins (edited in place, the
// user's entries kept), and the sidecar naming the marketplaces the bridge owns.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::integration::claude_code_cli::marketplace {

using Path = std::filesystem::path;
using host_sync::ApplyError;
template <class T = void>
using Result = std::expected<T, ApplyError>;
namespace external = veltranquist_models::bridge::manifest::external;

inline constexpr std::string_view kMarketplaceSchema = "https://anthropic.com/claude-code/marketplace.schema.json";
inline constexpr std::string_view kSidecarName = ".veltranquist-marketplaces.json";

// One mirrored plugin's row of the marketplace document.
struct MarketplaceEntry {
  std::string name;
  std::string description;
  std::string version;
};

boost::json::object marketplace_value(std::string_view name, std::string_view description, std::string_view version,
                                      const std::vector<MarketplaceEntry>& plugins,
                                      const std::vector<std::string>& cross_marketplace);
[[nodiscard]] Result<> append_external_plugins(boost::json::object& document,
                                               const std::vector<external::ManifestExternalPlugin>& plugins);

// Removes every "{name}@{id}" key whose name is not kept; true when one went.
bool strip_marketplace_keys(boost::json::object& object, std::string_view id, const std::vector<std::string>& kept);

[[nodiscard]] Result<> upsert_known_marketplace(const Path& plugins, std::string_view id,
                                                std::string_view last_updated);
[[nodiscard]] Result<> strip_known_marketplace(const Path& plugins, std::string_view id);

boost::json::array installed_entry(const Path& install_path, std::string_view version, std::string_view timestamp);
[[nodiscard]] Result<> strip_installed_plugins(const Path& plugins, std::string_view id);

// What the bridge mirrored and enabled in the run that wrote the sidecar.
struct Owned {
  std::vector<std::string> marketplaces;
  std::vector<std::string> dependency_keys;
  std::vector<std::string> external_marketplaces;
  // Manifest marketplaces left out because the user has a marketplace of that
  // id; kept so `doctor` can say so after the run.
  std::vector<std::string> skipped;

  bool operator==(const Owned&) const = default;
};
VQ_JSON_RECORD(Owned, req("marketplaces", &Owned::marketplaces),
               def("dependency_keys", &Owned::dependency_keys).skip_empty(),
               def("external_marketplaces", &Owned::external_marketplaces).skip_empty(),
               def("skipped", &Owned::skipped).skip_empty())

namespace sidecar {
// An absent sidecar is an empty record; one that does not parse stops the
// caller, which would otherwise lose track of what it owns.
[[nodiscard]] Result<Owned> read(const Path& plugins);
[[nodiscard]] Result<> write(const Path& plugins, const Owned& owned);
[[nodiscard]] Result<> remove(const Path& plugins);
}  // namespace sidecar

[[nodiscard]] Result<std::vector<std::string>> owned_marketplaces(const Path& plugins);

// Cache folder, marketplace folder, installed plugins keys, known marketplace
// entry, in that order; already-missing parts count as removed.
[[nodiscard]] Result<> remove_marketplace(const Path& plugins, std::string_view id);

// Whether Claude Code already knows a marketplace `id` that the bridge does not
// own: its folder or cache folder (a link counts), its entry in the known
// marketplaces, a plugin key of it among the installed plugins, or in the
// settings an enabled key of it or a known-marketplace entry of that name.
[[nodiscard]] Result<bool> foreign_marketplace(const Path& plugins, const boost::json::object& settings,
                                               std::string_view id);

// The plugins folder and its "marketplaces" and "cache" folders must not be
// symbolic links: the bridge never writes or deletes through one.
[[nodiscard]] Result<> refuse_linked_roots(const Path& plugins);

// Every symbolic link on the way from `base` down to `base`/`relative` is
// removed (the link, never what it points at), so what follows writes and
// prunes real folders inside the agent's home.
[[nodiscard]] Result<> detach_links(const Path& base, const Path& relative);

// Folder tree removed; a missing folder counts as removed.
[[nodiscard]] Result<> remove_dir_if_present(const Path& dir);

// RFC 3339 with "T", "+00:00" and a fraction only when not zero.
std::string timestamp_text(const veltranquist_models::rfc3339::UtcInstant& t);

}  // namespace veltranquist_bridge::integration::claude_code_cli::marketplace
