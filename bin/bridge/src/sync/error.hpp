#pragma once
// Every way a sync run or a registry refresh fails: the text the user reads,
// the exit status of the `sync` command and the underlying cause.
//
// A case that carries another module's error is only declared here and held
// on the heap; its own header (sync/error/<case>.hpp) defines it, and only the
// code that builds or reads that case includes it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/held_cases.hpp>
#include <veltranquist_bridge/host_sync/report.hpp>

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
// A run that finished with some hosts not updated: the summary's line and the
// parts of the summary the desktop shows (which hosts, whether they need an
// administrator, and the warnings).
struct Partial {
  std::string one_line;
  std::vector<host_sync::HostFailure> host_failures;
  std::vector<host_sync::HostWarning> host_warnings;
};
struct Persistence {
  std::filesystem::path path;
  fsutil::IoError source;
};
struct NoCredential {
  std::string_view bin;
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
struct PathUnresolvable {};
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

// Defined in sync/error/<case>.hpp.
struct Config;
struct Trust;
struct Authentication;
struct PubkeyStale;
struct ApplyFailed;

class SyncError {
 public:
  template <class Case>
  using Held = held_cases::Held<Case>;
  using Variant =
      std::variant<CredentialCache, Partial, Persistence, Held<Config>, Held<Trust>, NoCredential, Held<Authentication>,
                   Provision, GatewayUnauthorized, Gateway, Profile, ClaudeCodeSettings, UnsignedRefusedPinned,
                   Cancelled, SignatureFailed, SchemaTooNew, ManifestShape, BridgeTooOld, OrgPluginsNeedElevation,
                   Held<PubkeyStale>, PathUnresolvable, Held<ApplyFailed>, ReplayedManifest, ManifestSkew,
                   PubkeyNotPinned, ReplayStateCorrupt, Superseded>;

  static_assert(std::variant_size_v<Variant> == 27);

  // A held case is built where it is made, with its header; only that case's
  // boxing is compiled there.
  template <held_cases::HeldIn<Variant> V>
  SyncError(V&& v)  // NOLINT(google-explicit-constructor)
      : v_(held_cases::hold<Variant>(std::forward<V>(v))) {}
  // The cases held in place, and the copies, moves and destruction, are
  // defined once in sync/error/lifetime.cpp: built inline, the variant's
  // storage and moves were compiled again in every file that makes, passes or
  // drops an error (every sync step's result).
  SyncError(CredentialCache v);          // NOLINT(google-explicit-constructor)
  SyncError(Partial v);                  // NOLINT(google-explicit-constructor)
  SyncError(Persistence v);              // NOLINT(google-explicit-constructor)
  SyncError(NoCredential v);             // NOLINT(google-explicit-constructor)
  SyncError(Provision v);                // NOLINT(google-explicit-constructor)
  SyncError(GatewayUnauthorized v);      // NOLINT(google-explicit-constructor)
  SyncError(Gateway v);                  // NOLINT(google-explicit-constructor)
  SyncError(Profile v);                  // NOLINT(google-explicit-constructor)
  SyncError(ClaudeCodeSettings v);       // NOLINT(google-explicit-constructor)
  SyncError(UnsignedRefusedPinned v);    // NOLINT(google-explicit-constructor)
  SyncError(Cancelled v);                // NOLINT(google-explicit-constructor)
  SyncError(SignatureFailed v);          // NOLINT(google-explicit-constructor)
  SyncError(SchemaTooNew v);             // NOLINT(google-explicit-constructor)
  SyncError(ManifestShape v);            // NOLINT(google-explicit-constructor)
  SyncError(BridgeTooOld v);             // NOLINT(google-explicit-constructor)
  SyncError(OrgPluginsNeedElevation v);  // NOLINT(google-explicit-constructor)
  SyncError(PathUnresolvable v);         // NOLINT(google-explicit-constructor)
  SyncError(ReplayedManifest v);         // NOLINT(google-explicit-constructor)
  SyncError(ManifestSkew v);             // NOLINT(google-explicit-constructor)
  SyncError(PubkeyNotPinned v);          // NOLINT(google-explicit-constructor)
  SyncError(ReplayStateCorrupt v);       // NOLINT(google-explicit-constructor)
  SyncError(Superseded v);               // NOLINT(google-explicit-constructor)
  SyncError(const SyncError&);
  SyncError(SyncError&&) noexcept;
  SyncError& operator=(const SyncError&);
  SyncError& operator=(SyncError&&) noexcept;
  ~SyncError();

  const Variant& value() const { return v_; }
  // Reading a held case needs its header.
  template <class V>
  const V* get() const {
    return held_cases::get_if<V>(v_);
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
