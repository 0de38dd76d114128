/*
 * Stores a single bearer in a JSON file together with its expiry time, its gateway URL and a
 * binding to the credentials it was obtained with. A write succeeds only if the binding captured
 * before sign-in equals one captured at the time of writing. The aged and plain reads share
 * read_aged_impl, which captures the binding anew, removes an entry that no longer matches and
 * treats one close to expiry as a miss. cached_gateway and cached_user look into the same file
 * without removing anything or checking the expiry.
 */
#include <veltranquist_bridge/auth/cache.hpp>

#include <limits>
#include <vector>

#include <veltranquist_bridge/auth/jwt.hpp>
#include <veltranquist_bridge/auth/providers/pat.hpp>
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::auth::cache {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::auth::cache";

std::error_code invalid_data() { return std::make_error_code(std::errc::illegal_byte_sequence); }

// Stops at the maximum instead of wrapping, so a huge lifetime cannot turn into an expiry in the
// past: adding 10 to the maximum less 5 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// Stops at zero: 3 less 5 gives 0, not a huge unsigned number.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Bindings hold this parsed form of the gateway, so any URL compared with a binding's gateway must
// pass through here first. A URL that does not parse is an error.
[[nodiscard]] fsutil::IoResult<std::string> normalised_gateway(std::string_view url) {
  auto id = config::trust::GatewayIdentity::parse(url);
  if (!id) return std::unexpected(fsutil::IoError::other(id.error().message()));
  return id->as_str();
}

// Missing file: nullopt. Unreadable or unparsable: the CacheFileError.
[[nodiscard]] std::expected<std::optional<CacheEntry>, CacheFileError> load_entry() {
  auto path = cache_path();
  // The empty path marks a failure to work out where the file is; message() then leaves out the
  // "read <path>" prefix.
  if (!path) return std::unexpected(CacheFileError{CacheFileError::Kind::Read, {}, path.error(), std::nullopt});
  auto bytes = fsutil::read_optional_bytes(*path);
  if (!bytes) return std::unexpected(CacheFileError{CacheFileError::Kind::Read, *path, bytes.error(), std::nullopt});
  if (!*bytes) return std::optional<CacheEntry>{};
  auto entry = veltranquist_json::from_str<CacheEntry>(**bytes);
  if (!entry) {
    return std::unexpected(CacheFileError{CacheFileError::Kind::Parse, *path, std::nullopt, entry.error()});
  }
  return std::optional<CacheEntry>(std::move(*entry));
}

// An entry stored without a binding never matches, so the next read that gets this far removes it.
bool entry_matches(const CacheEntry& entry, std::string_view gateway_url, const CredentialBinding& current) {
  return entry.gateway.as_str() == gateway_url && entry.binding && *entry.binding == current;
}

[[nodiscard]] fsutil::IoResult<std::optional<AgedOutput>> none_after_clear() {
  // A failed removal is returned as an error, so a rejected entry that is still on disk is not
  // passed off as a plain miss.
  if (auto r = clear(); !r) return std::unexpected(r.error());
  return std::optional<AgedOutput>{};
}

}  // namespace

std::string CacheFileError::message() const {
  if (kind == Kind::Read) {
    if (path.empty()) return io ? io->message() : std::string();
    return "read " + path.string() + ": " + (io ? io->message() : std::string());
  }
  return "parse " + path.string() + ": " + (json ? json->message() : std::string()) + "; sign in again to replace it";
}

fsutil::IoError CacheFileError::into_io() const {
  // A read failure keeps its own error code, while a parse failure gets the invalid-data code;
  // both carry the full message with the path.
  if (kind == Kind::Read) return fsutil::IoError(io ? io->code() : fsutil::other_error(), message());
  return fsutil::IoError(invalid_data(), message());
}

// Reduces the gateway and the configured credentials to a comparable value. Each credential
// becomes a tagged pair, the list is written as JSON and hashed, so adding, removing or replacing
// a PAT or a session changes the binding. The order, PAT before session, is part of the hashed
// text: changing it, the tags or the layout makes existing cache entries stop matching.
fsutil::IoResult<CredentialBinding> CredentialBinding::capture(const config::Config& config) {
  auto gateway = normalised_gateway(config.gateway());
  if (!gateway) return std::unexpected(gateway.error());

  std::vector<std::vector<std::string>> credentials;
  auto pat = providers::pat::resolve_pat(config);
  if (!pat) return std::unexpected(pat.error());
  // Only the digest of the PAT goes into the list, and the list is hashed once more before it
  // reaches the file.
  if (*pat) credentials.push_back({"pat", hash::sha256_hex((*pat)->expose())});
  if (config.session_enabled()) {
    // The generation is what tells one session from the next. An enabled session without one fails
    // the capture even when a PAT is present, and with it the writes and matching reads that
    // depend on it.
    if (!config.session->generation) {
      return std::unexpected(fsutil::IoError::other("legacy session has no credential identity; sign in again"));
    }
    credentials.push_back({"session", config.session->generation->to_string()});
  }
  if (credentials.empty()) return std::unexpected(fsutil::IoError::other("no credential identity configured"));
  return CredentialBinding{std::move(*gateway), hash::sha256_hex(veltranquist_json::to_string(credentials))};
}

fsutil::IoResult<std::filesystem::path> cache_path() {
  auto base = basedirs::cache_dir();
  if (!base) return std::unexpected(fsutil::IoError::other("credential cache path unresolvable"));
  return *base / std::string(brand::get().data_dir_name) / "cache.json";
}

fsutil::IoResult<std::uint64_t> now_unix() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative time would become a huge unsigned number in the cast below and make stored entries
  // look long expired.
  if (since.count() < 0) return std::unexpected(fsutil::IoError::other("system clock is before the Unix epoch"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

fsutil::IoResult<> write_bound(const config::Config& config, std::string_view gateway_url,
                               const gateway::types::HelperOutput& output, const CredentialBinding& start) {
  auto now = now_unix();
  if (!now) return std::unexpected(now.error());
  return write_bound_at(config, gateway_url, output, start, *now);
}

fsutil::IoResult<> write_bound_at(const config::Config& config, std::string_view gateway_url,
                                  const gateway::types::HelperOutput& output, const CredentialBinding& start,
                                  std::uint64_t now) {
  auto current = CredentialBinding::capture(config);
  if (!current) return std::unexpected(current.error());
  auto gateway = normalised_gateway(gateway_url);
  if (!gateway) return std::unexpected(gateway.error());
  // Compares what the credentials are now with what they were before the providers ran. The
  // gateway passed in must also be the bound one, or a bearer could be filed under a gateway it
  // was not obtained from.
  if (*current != start || *gateway != start.gateway) {
    return std::unexpected(
        fsutil::IoError::other("gateway or credentials changed during authentication; retry sign-in"));
  }
  auto url = veltranquist_identifiers::ValidatedUrl::try_new(std::string(gateway_url));
  if (!url) return std::unexpected(fsutil::IoError(invalid_data(), url.error().message()));
  // Checked before the file is touched, so headers that cannot be written leave the previous entry
  // in place.
  if (auto ok = output.headers.check_writable(); !ok) {
    return std::unexpected(fsutil::IoError(invalid_data(), ok.error().message()));
  }
  // The expiry is stored as an absolute time: written at 1000 with a ttl of 3600, the entry
  // expires at 4600. The binding stored is the one from before sign-in, equal to the current one
  // by the check above.
  CacheEntry entry{output, saturating_add(now, output.ttl), std::move(*url), start};
  auto path = cache_path();
  if (!path) return std::unexpected(path.error());
  return fsutil::atomic_write_0600(*path, veltranquist_json::to_string(entry));
}

namespace {

// Outcomes are an error, an empty optional for a miss, or the bearer with its age. A missing
// now_arg means the system clock.
[[nodiscard]] fsutil::IoResult<std::optional<AgedOutput>> read_aged_impl(const config::Config& config,
                                                                         std::string_view gateway_url,
                                                                         std::uint64_t margin_secs,
                                                                         std::optional<std::uint64_t> now_arg) {
  auto loaded = load_entry();
  if (!loaded) {
    // A file that cannot be read is reported and left alone; one that reads but does not parse is
    // logged, removed and treated as a miss.
    if (loaded.error().kind == CacheFileError::Kind::Read) return std::unexpected(loaded.error().into_io());
    obs::warn(kTarget, "discarding unreadable credential cache", {{"error", loaded.error().message()}});
    return none_after_clear();
  }
  if (!*loaded) return std::optional<AgedOutput>{};
  const CacheEntry& entry = **loaded;

  // Captured only once an entry has been found, so an empty cache is a miss even when no
  // credentials are configured. A failed capture is an error and leaves the file as it is.
  auto current = CredentialBinding::capture(config);
  if (!current) return std::unexpected(current.error());
  if (!entry_matches(entry, gateway_url, *current)) return none_after_clear();

  if (!now_arg) {
    auto clock = now_unix();
    if (!clock) return std::unexpected(clock.error());
    now_arg = *clock;
  }
  const std::uint64_t now = *now_arg;
  // The entry must outlast the margin strictly: with expiry 4600 and a margin of 30, a read at
  // 4569 hits and one at 4570 misses. An expired entry stays in the file.
  if (entry.expires_at <= saturating_add(now, margin_secs)) return std::optional<AgedOutput>{};
  // The issue time is not stored but worked back from the expiry: 4600 less a ttl of 3600 gives
  // 1000, so a read at 1600 reports an age of 600 seconds. A clock set back before the issue time
  // gives age 0.
  auto issued = saturating_sub(entry.expires_at, entry.output.ttl);
  // Capped at the signed maximum before the cast, since a larger value would come out as a
  // negative age.
  auto age = std::chrono::seconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(saturating_sub(now, issued), std::numeric_limits<std::int64_t>::max())));
  return std::optional<AgedOutput>(AgedOutput{entry.output, age});
}

[[nodiscard]] fsutil::IoResult<std::optional<gateway::types::HelperOutput>> without_age(
    fsutil::IoResult<std::optional<AgedOutput>> aged) {
  if (!aged) return std::unexpected(aged.error());
  if (!*aged) return std::optional<gateway::types::HelperOutput>{};
  return std::optional<gateway::types::HelperOutput>(std::move((*aged)->output));
}

}  // namespace

fsutil::IoResult<std::optional<AgedOutput>> read_aged(const config::Config& config, std::string_view gateway_url,
                                                      std::uint64_t margin_secs) {
  return read_aged_impl(config, gateway_url, margin_secs, std::nullopt);
}

fsutil::IoResult<std::optional<AgedOutput>> read_aged_at(const config::Config& config, std::string_view gateway_url,
                                                         std::uint64_t margin_secs, std::uint64_t now_unix) {
  return read_aged_impl(config, gateway_url, margin_secs, now_unix);
}

fsutil::IoResult<std::optional<gateway::types::HelperOutput>> read_for(const config::Config& config,
                                                                       std::string_view gateway_url,
                                                                       std::uint64_t margin_secs) {
  return without_age(read_aged_impl(config, gateway_url, margin_secs, std::nullopt));
}

fsutil::IoResult<std::optional<gateway::types::HelperOutput>> read_for_at(const config::Config& config,
                                                                          std::string_view gateway_url,
                                                                          std::uint64_t margin_secs,
                                                                          std::uint64_t now_unix) {
  return without_age(read_aged_impl(config, gateway_url, margin_secs, now_unix));
}

// Reads call this too, to drop entries that do not parse or do not match, so a failure here
// becomes the failure of that read.
fsutil::IoResult<> clear() {
  auto path = cache_path();
  if (!path) return std::unexpected(path.error());
  return fsutil::remove::remove_verified(*path);
}

// Reports the stored gateway even when the entry has expired or belongs to other credentials. An
// unparsable file is an error here and is not removed.
fsutil::IoResult<std::optional<veltranquist_identifiers::ValidatedUrl>> cached_gateway() {
  auto loaded = load_entry();
  if (!loaded) return std::unexpected(loaded.error().into_io());
  if (!*loaded) return std::optional<veltranquist_identifiers::ValidatedUrl>{};
  return std::optional<veltranquist_identifiers::ValidatedUrl>((*loaded)->gateway);
}

std::optional<veltranquist_identifiers::UserId> cached_user(const config::Config& config,
                                                            std::string_view gateway_url) {
  auto loaded = load_entry();
  // A lookup that gives up quietly: an unreadable cache, a failed capture, another gateway or
  // credential and an undecodable token all give nullopt. The stored expiry is not consulted, so
  // an expired entry can still name its user.
  if (!loaded || !*loaded) return std::nullopt;
  auto current = CredentialBinding::capture(config);
  if (!current || !entry_matches(**loaded, gateway_url, *current)) return std::nullopt;
  auto claims = jwt::decode_unverified((*loaded)->output.token);
  if (!claims) return std::nullopt;
  return claims->sub;
}

}  // namespace veltranquist_bridge::auth::cache
