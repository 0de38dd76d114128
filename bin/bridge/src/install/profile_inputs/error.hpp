#pragma once
// Why the facts every generated host profile is computed from could not be
// gathered. One value is shared by every host probe that reports it.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/config/read_error.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/manifest_error.hpp>
#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::install::profile_inputs {

class ProfileFactsError : public NamedCases<ProfileFactsError> {
 public:
  struct Config {
    config::ConfigReadError error;
  };
  struct LoopbackSecret {
    fsutil::IoError error;
  };
  struct ProfileCache {
    host_sync::error::CarriedError error;  // the profile cache's error
  };
  struct ManagedServers {
    fsutil::IoError error;
  };
  struct StoredManifest {
    fsutil::IoError error;
  };
  struct ManifestDecode {
    gateway::manifest::ManifestError error;
  };
  using Cause = std::variant<Config, LoopbackSecret, ProfileCache, ManagedServers, StoredManifest, ManifestDecode>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ProfileFactsError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  // "load config: {}", "loopback secret: {}", "cached bridge profile: {}",
  // "resolve managed MCP servers: {}", "stored manifest envelope: {}",
  // "decode stored manifest: {}".
  std::string message() const;
  // The wrapped error's text.
  std::string source_message() const;

 private:
  friend class NamedCases<ProfileFactsError>;
  Cause cause_;
};

}  // namespace veltranquist_bridge::install::profile_inputs
