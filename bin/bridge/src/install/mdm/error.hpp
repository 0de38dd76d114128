#pragma once
// The one error of the managed-policy module (the Claude Desktop policy, its
// payloads, writer and installation, and Claude Code's managed settings), and
// the record of a completed application of a policy.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/store.hpp>
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/manifest_error.hpp>
#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/install/profile_inputs/error.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_models/bridge/desktop_policy/error.hpp>

namespace veltranquist_bridge::install::mdm {

// What an application of a policy completed: the report lines, the policy
// values and the files it verified.
struct MdmApplication {
  std::vector<std::string> lines;
  std::vector<config::store::verified::PolicyReceipt> policies;
  std::vector<fsutil::FileReceipt> files;

  // MdmApplication { lines: [...], policies: [...], files: [...] }
  std::string debug() const;
  bool operator==(const MdmApplication&) const = default;
};

// The egress allow-list named no host: "egress allow-list {raw:?} names no host".
struct EgressParseError {
  struct Empty {
    std::string raw;
  };
  Empty empty;

  std::string message() const;
};

class MdmError : public NamedCases<MdmError> {
 public:
  struct DesktopPolicy {
    veltranquist_models::bridge::desktop_policy::error::DesktopPolicyError error;
  };
  struct Manifest {
    gateway::manifest::ManifestError error;
  };
  struct ProfileFacts {
    profile_inputs::ProfileFactsError error;
  };
  struct Partial {
    MdmApplication completed;
    std::shared_ptr<const MdmError> source;
  };
  struct InvalidConfig {
    std::string_view key;
    std::string detail;
  };
  struct ConfigJson {
    std::string_view key;
    std::string source;  // the parser's text
  };
  struct Egress {
    EgressParseError error;
  };
  struct GatewayUrl {
    std::string source;  // the URL parser's text
  };
  struct HelperMode {
    std::filesystem::path path;
  };
  struct ForcedLoginConflict {
    std::string keys;
  };
  struct RemovalIncomplete {
    std::string_view what;
    std::string detail;
  };
  struct ManagedPrefsUser {
    std::string detail;
  };
  struct ManagedPrefsUserUnset {
    std::string source;  // why no account name could be found
  };
  struct Config {
    config::ConfigReadError error;
  };
  struct Trust {
    config::trust::TrustError error;
  };
  struct Store {
    config::store::ConfigStoreError error;
  };
  struct Io {
    std::string_view action;
    std::filesystem::path path;
    fsutil::IoError source;
  };
  struct Resolve {
    std::string_view what;
  };
  struct Json {
    std::filesystem::path path;
    std::string source;  // the parser's text
  };
  struct EnvNotObject {
    std::filesystem::path path;
  };
  struct InsecureGateway {
    std::string gateway;
  };
  struct WrongHostOs {
    std::string_view os;
  };
  struct Elevation {
    elevation::ElevationError error;
  };
  using Cause =
      std::variant<DesktopPolicy, Manifest, ProfileFacts, Partial, InvalidConfig, ConfigJson, Egress, GatewayUrl,
                   HelperMode, ForcedLoginConflict, RemovalIncomplete, ManagedPrefsUser, ManagedPrefsUserUnset, Config,
                   Trust, Store, Io, Resolve, Json, EnvNotObject, InsecureGateway, WrongHostOs, Elevation>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> MdmError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;
  // The wrapped error's text, for error chains.
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<MdmError>;
  Cause cause_;
};

template <class T = void>
using MdmResult = std::expected<T, MdmError>;

}  // namespace veltranquist_bridge::install::mdm
