#pragma once
// The on-disk bearer cache ("cache.json"): at most one gateway bearer, handed
// out again only while it is not about to expire and was minted for the gateway
// and the credential sources configured now.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_identifiers/url.hpp>
#include <veltranquist_identifiers/user.hpp>
#include <veltranquist_json/error.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::auth::cache {

// The gateway identity and a digest of the configured credential sources.
struct CredentialBinding {
  std::string gateway;
  std::string digest;  // lowercase hex SHA-256 of the compact [[kind, value], ...] list

  // Resolves the gateway and the PAT and reads the session generation now.
  [[nodiscard]] static fsutil::IoResult<CredentialBinding> capture(const config::Config& config);
  bool operator==(const CredentialBinding&) const = default;
};
VQ_JSON_RECORD(CredentialBinding, req("gateway", &CredentialBinding::gateway),
               req("digest", &CredentialBinding::digest))

struct CacheEntry {
  gateway::types::HelperOutput output;
  std::uint64_t expires_at = 0;                    // Unix seconds
  veltranquist_identifiers::ValidatedUrl gateway;  // as configured, not normalised
  std::optional<CredentialBinding> binding;
};
VQ_JSON_RECORD(CacheEntry, req("output", &CacheEntry::output), req("expires_at", &CacheEntry::expires_at),
               req("gateway", &CacheEntry::gateway), opt("binding", &CacheEntry::binding))

// A failed read of the cache file, carried as an I/O error.
struct CacheFileError {
  enum class Kind { Read, Parse };
  Kind kind;
  std::filesystem::path path;
  std::optional<fsutil::IoError> io;             // Read
  std::optional<veltranquist_json::Error> json;  // Parse

  // "read {}: {}" / "parse {}: {}; sign in again to replace it"
  std::string message() const;
  // Read keeps the source's kind; Parse is invalid data.
  fsutil::IoError into_io() const;
};

struct AgedOutput {
  gateway::types::HelperOutput output;
  std::chrono::seconds age;
};

// "cache.json" in the brand's folder of the cache base folder.
[[nodiscard]] fsutil::IoResult<std::filesystem::path> cache_path();

// Stores the output when the binding captured now and the given gateway still
// match `start`; written compact with mode 0600.
[[nodiscard]] fsutil::IoResult<> write_bound(const config::Config& config, std::string_view gateway_url,
                                             const gateway::types::HelperOutput& output,
                                             const CredentialBinding& start);
[[nodiscard]] fsutil::IoResult<> write_bound_at(const config::Config& config, std::string_view gateway_url,
                                                const gateway::types::HelperOutput& output,
                                                const CredentialBinding& start, std::uint64_t now_unix);

// The cached output when it outlives now + margin and matches the gateway text
// and the current binding. A stale or unreadable file is removed; an expired
// one is kept.
[[nodiscard]] fsutil::IoResult<std::optional<AgedOutput>> read_aged(const config::Config& config,
                                                                    std::string_view gateway_url,
                                                                    std::uint64_t margin_secs);
[[nodiscard]] fsutil::IoResult<std::optional<AgedOutput>> read_aged_at(const config::Config& config,
                                                                       std::string_view gateway_url,
                                                                       std::uint64_t margin_secs,
                                                                       std::uint64_t now_unix);
[[nodiscard]] fsutil::IoResult<std::optional<gateway::types::HelperOutput>> read_for(const config::Config& config,
                                                                                     std::string_view gateway_url,
                                                                                     std::uint64_t margin_secs);
[[nodiscard]] fsutil::IoResult<std::optional<gateway::types::HelperOutput>> read_for_at(const config::Config& config,
                                                                                        std::string_view gateway_url,
                                                                                        std::uint64_t margin_secs,
                                                                                        std::uint64_t now_unix);

// Removes the file; a missing file is fine.
[[nodiscard]] fsutil::IoResult<> clear();

// The stored entry's gateway, without any other check.
[[nodiscard]] fsutil::IoResult<std::optional<veltranquist_identifiers::ValidatedUrl>> cached_gateway();

// The user named by the cached bearer, also after it expired; nothing on any failure.
std::optional<veltranquist_identifiers::UserId> cached_user(const config::Config& config, std::string_view gateway_url);

// Whole Unix seconds; a clock before 1970 is an error.
[[nodiscard]] fsutil::IoResult<std::uint64_t> now_unix();

}  // namespace veltranquist_bridge::auth::cache
