#pragma once
// The one error of every host writer and of the file helpers they use, and the
// two errors it wraps for configuration documents. Their texts are what the sync
// summary, the outcome log line and the desktop show for a failed writer.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/config/toml_doc.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/host_sync/error_values.hpp>
#include <veltranquist_bridge/named_cases.hpp>
#include <veltranquist_identifiers/content.hpp>
#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_json/error.hpp>
#include <veltranquist_models/bridge/ids.hpp>
#include <veltranquist_models/yaml.hpp>

namespace veltranquist_bridge::host_sync::error {

using veltranquist_identifiers::PluginId;
using veltranquist_identifiers::SkillId;
using veltranquist_models::bridge::ids::Sha256Digest;

// A TOML document could not be read, written or edited. The text is the
// wrapped error's own; it reports no further cause.
class TomlError : public NamedCases<TomlError> {
 public:
  struct Deserialize {
    veltranquist_json::Error error;  // the TOML reader's
  };
  struct Serialize {
    std::string reason;  // the TOML writer's
  };
  struct Edit {
    config::toml_doc::ParseError error;  // the layout-preserving editor's
  };
  using Cause = std::variant<Deserialize, Serialize, Edit>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> TomlError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;

 private:
  friend class NamedCases<TomlError>;
  Cause cause_;
};

class ApplyError : public NamedCases<ApplyError> {
 public:
  struct HashMismatch {
    std::string what;
    Sha256Digest expected;
    std::string actual;
  };
  struct UnsafePath {
    std::string path;
  };
  struct UnsafePluginId {
    PluginId id;
  };
  struct UnsafeSkillId {
    SkillId id;
  };
  struct SkillDirCollision {
    std::string first;
    std::string second;
    std::string dir;
  };
  struct SkillFrontmatter {
    SkillId skill;
    veltranquist_models::yaml::WriteError source;
  };
  struct UnsafeAgentName {
    std::string name;
  };
  struct PluginFetch {
    gateway::GatewayError error;
  };
  struct StaleManifest {
    PluginId plugin;
  };
  struct Superseded {
    std::string started;  // the gateway the run started with
    std::string current;  // the gateway configured now
  };
  struct ElevationRequired {
    std::string_view what;
    std::string detail;
  };
  struct Io {
    std::string context;  // usually the operation and a path
    fsutil::IoError source;
  };
  struct Step {
    std::string_view context;
    CarriedError source;
  };
  struct Serialize {
    std::string what;
    std::string source;  // the JSON writer's text
  };
  struct PluginOAuth {
    CarriedError error;
  };
  struct Toml {
    std::string what;
    TomlError source;
  };
  using Cause = std::variant<HashMismatch, UnsafePath, UnsafePluginId, UnsafeSkillId, SkillDirCollision,
                             SkillFrontmatter, UnsafeAgentName, PluginFetch, StaleManifest, Superseded,
                             ElevationRequired, Io, Step, Serialize, PluginOAuth, ForeignShape, Toml>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ApplyError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;
  // The underlying cause's text: the source of SkillFrontmatter, Io, Serialize,
  // Step and Toml, the wrapped error of PluginFetch and PluginOAuth.
  std::optional<std::string> source_message() const;
  // The variant's name and fields, for logs read by developers.
  std::string debug() const;

 private:
  friend class NamedCases<ApplyError>;
  Cause cause_;
};

// Writers hand errors around boxed; the box shows and reports the cause
// exactly as the value does.
using BoxedApplyError = std::unique_ptr<ApplyError>;

// `ApplyError::Io` with the context "{action} {path}" writer I/O errors carry.
ApplyError io_error(std::string_view action, const std::filesystem::path& path, fsutil::IoError source);

}  // namespace veltranquist_bridge::host_sync::error

namespace veltranquist_bridge::host_sync {
using error::ApplyError;
using error::ForeignShape;
using error::TomlError;
}  // namespace veltranquist_bridge::host_sync
