/*
 * Keeps bridge profiles in one JSON file, as a list with an entry for each pair of gateway and
 * user. Reading goes from the cached bearer's user to a scan of that list, while writing reads the
 * whole list, changes one entry and replaces the file. Both sides pass the gateway URL through the
 * same normalisation, so a trailing slash makes no difference to a match. Reads report a damaged
 * file, whereas a write starts again from an empty list.
 */
#include <veltranquist_bridge/auth/profile_cache.hpp>

#include <algorithm>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::auth::profile_cache {

namespace {

// An unresolved folder and a missing file both mean that nothing is cached yet and give an empty
// list; only a failed read or decode is an error.
[[nodiscard]] std::expected<std::vector<Entry>, ProfileCacheError> read_all() {
  auto path = cache_path();
  if (!path) return std::vector<Entry>{};
  auto text = fsutil::read_optional_bytes(*path);
  if (!text) return std::unexpected(ProfileCacheError::Io{*path, text.error()});
  if (!*text) return std::vector<Entry>{};
  auto cached = veltranquist_json::from_str<Cached>(**text);
  if (!cached) return std::unexpected(ProfileCacheError::Json{*path, cached.error()});
  return std::move(cached->entries);
}

}  // namespace

std::string ProfileCacheError::message() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Io>) {
          return "read cached bridge profile " + c.path.string() + ": " + c.source.message();
        } else {
          return "decode cached bridge profile " + c.path.string() + ": " + c.source.message();
        }
      },
      cause_);
}

// Only trailing slashes are dropped; letter case, default ports and the rest of the URL are
// compared as written.
std::string gateway_key(std::string_view gateway_url) {
  while (!gateway_url.empty() && gateway_url.back() == '/') gateway_url.remove_suffix(1);
  return std::string(gateway_url);
}

std::optional<std::filesystem::path> cache_path() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

std::expected<std::optional<BridgeProfileResponse>, ProfileCacheError> load(const config::Config& config) {
  const std::string gateway = config.gateway();
  // Without a cached user there is no key to search by, so the file is not even opened and damage
  // to it goes unreported.
  auto user = cache::cached_user(config, gateway);
  if (!user) return std::optional<BridgeProfileResponse>{};
  return load_for(gateway, *user);
}

std::expected<std::optional<BridgeProfileResponse>, ProfileCacheError> load_for(
    std::string_view gateway_url, const veltranquist_identifiers::UserId& user) {
  const std::string key = gateway_key(gateway_url);
  auto entries = read_all();
  if (!entries) return std::unexpected(std::move(entries.error()));
  // The first match is enough because remember leaves at most one entry per pair. The list is
  // local, so the profile can be moved out of it.
  for (auto& e : *entries) {
    if (e.gateway == key && e.user == user) return std::optional<BridgeProfileResponse>(std::move(e.profile));
  }
  return std::optional<BridgeProfileResponse>{};
}

fsutil::IoResult<> remember(std::string_view gateway_url, const veltranquist_identifiers::UserId& user,
                            const BridgeProfileResponse& profile) {
  auto path = cache_path();
  if (!path) return std::unexpected(fsutil::IoError::other("bridge metadata directory unavailable"));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(fsutil::io_context("create " + path->parent_path().string(), ec));
  const std::string key = gateway_key(gateway_url);
  // Any read error becomes an empty list, so the file written below then holds just the new entry.
  std::vector<Entry> entries = read_all().value_or(std::vector<Entry>{});
  // Erasing before appending keeps one entry per pair and the newest last: with A then B stored,
  // remembering A again leaves B then A.
  std::erase_if(entries, [&](const Entry& e) { return e.gateway == key && e.user == user; });
  entries.push_back(Entry{key, user, profile});
  return fsutil::atomic_write_0600(*path, veltranquist_json::to_string(Cached{std::move(entries)}));
}

}  // namespace veltranquist_bridge::auth::profile_cache
