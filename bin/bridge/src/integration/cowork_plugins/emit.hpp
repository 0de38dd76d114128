#pragma once
// Keeps the chosen Cowork session in step with the manifest: plugins the
// manifest dropped leave the bridge's marketplace, cache, installed list and
// settings; every manifest plugin is switched on in the settings.
#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/settings.hpp>
#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::integration::cowork_plugins::emit {

using resolve::Target;

class EmitError : public NamedCases<EmitError> {
 public:
  struct Io {
    std::string context;  // "remove_dir_all {}", "read {}", "atomic_write {}"
    fsutil::IoError source;
  };
  struct Data {
    CoworkPluginsError error;
  };
  using Cause = std::variant<Io, Data>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> EmitError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;
  std::optional<std::string> source_message() const;

 private:
  friend class NamedCases<EmitError>;
  Cause cause_;
};

struct EnableResult {
  std::filesystem::path session_dir;
  bool enabled = false;  // at least one plugin was asked to be enabled
};

// {plugins_dir}/"marketplaces"/"org-provisioned" and {plugins_dir}/"cache"/"org-provisioned"
std::filesystem::path marketplace_dir(const Target& target);
std::filesystem::path cache_dir(const Target& target);
// {session_dir}/"cowork_settings.json", {plugins_dir}/"installed_plugins.json"
std::filesystem::path settings_path(const Target& target);
std::filesystem::path installed_path(const Target& target);

// Prunes orphans, then reconciles the settings. The first failure ends it; what
// was done stays done and the next run repeats the rest.
[[nodiscard]] std::expected<EnableResult, EmitError> apply_enable(const Target& target,
                                                                  const std::vector<std::string>& plugin_ids);
// Removes every enable key of the bridge's marketplace from the settings.
[[nodiscard]] std::expected<void, EmitError> clear_all(const Target& target);

}  // namespace veltranquist_bridge::integration::cowork_plugins::emit
