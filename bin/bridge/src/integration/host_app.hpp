#pragma once
// The agent applications and tools that receive a host profile: the profile
// routes the agent's inference through the local proxy. One stateless,
// process-wide implementation per agent; every operation is synchronous and may
// block on files or child processes, so async callers run them on the blocking
// pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_bridge/drift.hpp>
#include <veltranquist_bridge/integration/host_app/config_format.hpp>
#include <veltranquist_bridge/integration/host_app/snapshot.hpp>
#include <veltranquist_bridge/integration/profile_state.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/sysproc/classify.hpp>
#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::install::profile_inputs {
struct HostProfileInputs;
}

// Named only: the operations return it, and their callers include its header.
namespace veltranquist_bridge::integration::host_app::error {
class HostAppError;
}

namespace veltranquist_bridge::integration::host_app {

using error::HostAppError;
using install::profile_inputs::HostProfileInputs;
using veltranquist_models::HostAppKind;
using veltranquist_models::HostKind;
using verdict::AppInstallState;

namespace probe {
class ProbeEnv;
}
using probe::ProbeEnv;

// The host's processes as one enumeration found them.
struct HostProcesses {
  std::vector<std::string> paths;
  std::optional<std::string> error;
  std::optional<bool> running;

  // A failed enumeration leaves `running` unknown; otherwise the hits of `kind`,
  // in their order.
  static HostProcesses from_enumeration(
      const std::expected<std::vector<sysproc::classify::ProcessHit>, sysproc::SysprocError>& enumeration,
      HostAppKind kind);
};

struct ProfileInstalled {
  std::vector<std::string> warnings;  // texts for the user, such as an approval instruction

  static ProfileInstalled with_warning(std::string text) { return {{std::move(text)}}; }
};

class ProfileRemoval {
 public:
  struct Removed {
    std::string path;  // the main file that was changed
    bool operator==(const Removed&) const = default;
  };
  struct NothingToRemove {
    bool operator==(const NothingToRemove&) const = default;
  };
  struct Manual {
    std::string instruction;  // how the user finishes by hand
    bool operator==(const Manual&) const = default;
  };
  struct Kept {
    HostKind sibling;  // still uses the shared profile
    bool operator==(const Kept&) const = default;
  };
  using Value = std::variant<Removed, NothingToRemove, Manual, Kept>;

  template <class Case>
  requires std::is_constructible_v<Value, Case&&> ProfileRemoval(Case&& c)
      : value_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  friend bool operator==(const ProfileRemoval&, const ProfileRemoval&) = default;

 private:
  Value value_;
};

class HostApp {
 public:
  virtual ~HostApp() = default;

  virtual HostKind id() const = 0;
  virtual std::string_view display_name() const = 0;
  // Inspects the machine and the installed profile; never fails (problems are
  // part of the snapshot).
  virtual std::unique_ptr<HostAppSnapshot> probe(const ProbeEnv& env) const = 0;
  // What a current profile must contain.
  [[nodiscard]] virtual std::expected<drift::DesiredProfile, HostAppError> desired(
      const HostProfileInputs& inputs) const = 0;
  virtual AppInstallState app_installed(const ProbeEnv& env) const = 0;
  [[nodiscard]] virtual std::expected<GeneratedProfile, HostAppError> generate_profile(
      const HostProfileInputs& inputs) const = 0;
  // Installs a generated profile, prompting the user where the platform requires it.
  [[nodiscard]] virtual std::expected<ProfileInstalled, HostAppError> install_profile(
      const std::filesystem::path& profile) const = 0;
  // How the installation is completed, shown in reports.
  virtual std::string_view install_action_label() const = 0;
  [[nodiscard]] virtual std::expected<ProfileInstalled, HostAppError> install_profile_unattended(
      const std::filesystem::path& profile) const;
  [[nodiscard]] virtual std::expected<ProfileRemoval, HostAppError> remove_profile() const = 0;
  [[nodiscard]] virtual std::expected<void, HostAppError> open() const;
  virtual bool can_open() const { return false; }
  [[nodiscard]] virtual std::expected<void, HostAppError> quit() const;
  virtual bool can_quit() const { return false; }
  virtual HostAppKind kind() const { return veltranquist_models::bridge::host::app_kind(id()); }
  // The host kind whose profile this application uses; two applications may share one.
  virtual HostKind profile_identity() const { return id(); }
  virtual std::string_view description() const = 0;
  virtual std::string_view icon_id() const = 0;
  virtual ConfigFormat config_format() const = 0;
  // The vendor's download page.
  virtual std::string_view download_url() const = 0;
  // The bridge profile must be refreshed before this profile is generated from the desktop.
  virtual bool needs_bridge_profile() const { return false; }
  // Whether this host's probe already shows the outcome of a writer failure for `host_id`.
  virtual bool probe_observes(std::string_view host_id, bool needs_elevation) const {
    (void)host_id;
    (void)needs_elevation;
    return false;
  }
};

// Opens a desktop application by its bundle name (app_launch), as a host error.
[[nodiscard]] std::expected<void, HostAppError> open_application(std::string_view app);

// The link-time record by which an application module adds itself to the registry.
struct HostAppRegistration {
  const HostApp* app = nullptr;
  std::int32_t priority = 0;
};

}  // namespace veltranquist_bridge::integration::host_app

namespace veltranquist_bridge::integration {
using host_app::HostApp;
using host_app::HostAppRegistration;
using host_app::HostAppSnapshot;
}  // namespace veltranquist_bridge::integration
