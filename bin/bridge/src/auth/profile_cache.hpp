#pragma once
// "bridge-profile.json": the last bridge profile per gateway and user, for
// readers that must not go to the network. Compact JSON, mode 0600, no lock:
// concurrent writers each replace the whole file and the last one wins.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_identifiers/user.hpp>
#include <veltranquist_json/error.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/profile.hpp>

namespace veltranquist_bridge::auth::profile_cache {

using veltranquist_models::bridge::profile::BridgeProfileResponse;

inline constexpr std::string_view kFileName = "bridge-profile.json";

struct Entry {
  std::string gateway;  // the gateway URL without trailing "/"
  veltranquist_identifiers::UserId user;
  BridgeProfileResponse profile;
};
VQ_JSON_RECORD(Entry, req("gateway", &Entry::gateway), req("user", &Entry::user), req("profile", &Entry::profile))

struct Cached {
  std::vector<Entry> entries;  // oldest first
};
VQ_JSON_RECORD(Cached, req("entries", &Cached::entries))

class ProfileCacheError : public NamedCases<ProfileCacheError> {
 public:
  struct Io {
    std::filesystem::path path;
    fsutil::IoError source;
  };
  struct Json {
    std::filesystem::path path;
    veltranquist_json::Error source;
  };
  using Cause = std::variant<Io, Json>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ProfileCacheError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // "read cached bridge profile {}: {}", "decode cached bridge profile {}: {}"
  std::string message() const;

 private:
  friend class NamedCases<ProfileCacheError>;
  Cause cause_;
};

// The gateway key: the URL with every trailing "/" removed.
std::string gateway_key(std::string_view gateway_url);

// The file in the metadata folder, when that folder resolves.
std::optional<std::filesystem::path> cache_path();

// The profile of the user of the cached bearer for the configured gateway;
// none without a cached bearer.
[[nodiscard]] std::expected<std::optional<BridgeProfileResponse>, ProfileCacheError> load(const config::Config& config);
[[nodiscard]] std::expected<std::optional<BridgeProfileResponse>, ProfileCacheError> load_for(
    std::string_view gateway_url, const veltranquist_identifiers::UserId& user);

// Replaces the entry of that gateway and user (moved to the end). A damaged
// file is replaced, not reported.
[[nodiscard]] fsutil::IoResult<> remember(std::string_view gateway_url, const veltranquist_identifiers::UserId& user,
                                          const BridgeProfileResponse& profile);

}  // namespace veltranquist_bridge::auth::profile_cache
