#pragma once
// Every way a sync run or a registry refresh fails: the text the user reads,
// the exit status of the `sync` command and the underlying cause.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_bridge/auth/error.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/host_sync/error.hpp>

namespace veltranquist_bridge::sync {
// The host writers' error, as the run carries it.
using host_sync::ApplyError;
}  // namespace veltranquist_bridge::sync

namespace veltranquist_bridge::sync::error {

// An error of a neighbouring module held by its texts: its display and, when it
// has one, its own cause.
struct CarriedError {
  std::string text;
  std::optional<std::string> source;
};

// A credential the gateway refused with 401 or 403.
struct CredentialRejection {
  std::string_view bin;
  std::string_view endpoint;  // "manifest" or "pubkey"
  std::uint16_t status = 0;
  std::string gateway;
  std::string_view credential;  // which credential was refused
  std::string identity;         // " for {label}" or empty
  std::string config_file;      // or "<unresolvable>"
  std::string pat_file;         // or "<unresolvable>"
  std::string override_note;    // or empty

  std::string message() const;
};

// " — note the credential location ... redirected by {names} ..." or empty.
std::string override_note_for(const std::vector<std::string>& redirections);
// The note for this process: the CONFIG variable when set, then XDG_CONFIG_HOME
// when it redirects the configuration home.
std::string current_override_note();

struct ManifestShapeCause {
  enum class Kind { Gateway, Manifest };
  Kind kind;
  CarriedError inner;
};

struct CredentialCache {
  fsutil::IoError error;
};
struct Partial {
  std::string one_line;
};  // the summary's line
struct Persistence {
  std::filesystem::path path;
  fsutil::IoError source;
};
struct Config {
  config::ConfigReadError error;
};
struct Trust {
  config::trust::TrustError error;
};
struct NoCredential {
  std::string_view bin;
};
struct Authentication {
  auth::ChainError error;
};
struct Provision {
  CarriedError error;
};
struct GatewayUnauthorized {
  CredentialRejection rejection;
};
struct Gateway {
  CarriedError error;
};
struct Profile {
  CarriedError error;
};
struct ClaudeCodeSettings {
  std::string_view what;
  CarriedError source;
};
struct UnsignedRefusedPinned {
  std::string gateway;
  std::string_view pin_source;
};
struct Cancelled {
  std::size_t applied = 0;
};
struct SignatureFailed {
  std::string detail;
  std::string gateway;
  std::string_view pin_source;
  std::string fix;
};
struct SchemaTooNew {
  std::uint32_t required = 0;
  std::uint32_t supported = 0;
};
struct ManifestShape {
  ManifestShapeCause cause;
};
struct BridgeTooOld {
  std::string local;
  std::string required;
};
struct OrgPluginsNeedElevation {
  std::string_view bin;
  std::string system_path;
};
struct PubkeyStale {
  config::trust::GatewayIdentity pinned_for;
  config::trust::GatewayIdentity current;
};
struct PathUnresolvable {};
struct ApplyFailed {
  ApplyError error;
};
struct ReplayedManifest {
  std::string last;
  std::string incoming;
};
struct ManifestSkew {
  std::string not_before;
  std::string now;
};
struct PubkeyNotPinned {};
struct ReplayStateCorrupt {
  CarriedError error;
};
struct Superseded {
  std::string started_for;
  std::string current;
};

class SyncError {
 public:
  using Variant = std::variant<CredentialCache, Partial, Persistence, Config, Trust, NoCredential, Authentication,
                               Provision, GatewayUnauthorized, Gateway, Profile, ClaudeCodeSettings,
                               UnsignedRefusedPinned, Cancelled, SignatureFailed, SchemaTooNew, ManifestShape,
                               BridgeTooOld, OrgPluginsNeedElevation, PubkeyStale, PathUnresolvable, ApplyFailed,
                               ReplayedManifest, ManifestSkew, PubkeyNotPinned, ReplayStateCorrupt, Superseded>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> SyncError(V&& v) : v_(std::forward<V>(v)) {}

  const Variant& value() const { return v_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  std::string message() const;
  std::uint8_t exit_code() const;
  // The cause's text, for the variants that expose one.
  std::optional<std::string> source_message() const;

 private:
  Variant v_;
};

}  // namespace veltranquist_bridge::sync::error

namespace veltranquist_bridge::sync {
using error::SyncError;
}
