/*
 * Answers the HostApp calls from public fields that a test fills in before handing the object
 * over. probe, install_profile and open share one order: they record the call, throw a
 * std::runtime_error if the matching text is set, and otherwise return a copy of the prepared
 * answer. The remaining overrides give fixed answers or read a field, and leave no record. The
 * overrides are const, so the records they update are mutable.
 */
#pragma once
// A host application whose answers the test sets: probes, installs, opening
// and quitting, each counted; any of them can be made to throw, as a failing
// blocking task would.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <veltranquist_bridge/integration/host_app.hpp>

namespace veltranquist_bridge::integration::testing {

using veltranquist_models::HostKind;

class FakeHostApp final : public HostApp {
 public:
  using Installed = std::expected<host_app::ProfileInstalled, host_app::HostAppError>;

  explicit FakeHostApp(HostKind id, std::string name = "Fake Agent") : id_(id), name_(std::move(name)) {}

  HostKind id() const override { return id_; }
  std::string_view display_name() const override { return name_; }
  std::unique_ptr<HostAppSnapshot> probe(const host_app::ProbeEnv&) const override {
    // Counted before the throw, so a probe that fails is still seen by the test.
    ++probes;
    if (probe_throws) throw std::runtime_error(*probe_throws);
    // Copied at the time of the call: changing `snapshot` later affects the next probe, not a
    // result already handed out.
    return std::make_unique<HostAppSnapshot>(snapshot);
  }
  std::expected<drift::DesiredProfile, host_app::HostAppError> desired(
      const host_app::HostProfileInputs&) const override {
    return std::unexpected(host_app::HostAppError::OpenUnsupported{});
  }
  verdict::AppInstallState app_installed(const host_app::ProbeEnv&) const override { return snapshot.app_installed; }
  std::expected<host_app::GeneratedProfile, host_app::HostAppError> generate_profile(
      const host_app::HostProfileInputs&) const override {
    return std::unexpected(host_app::HostAppError::OpenUnsupported{});
  }
  std::expected<host_app::ProfileInstalled, host_app::HostAppError> install_profile(
      const std::filesystem::path& profile) const override {
    // Recorded first, so the path is there even when the install then throws or returns an error.
    installed_paths.push_back(profile.string());
    if (install_throws) throw std::runtime_error(*install_throws);
    return install_result;
  }
  std::string_view install_action_label() const override { return "installed"; }
  std::expected<host_app::ProfileRemoval, host_app::HostAppError> remove_profile() const override {
    return host_app::ProfileRemoval::NothingToRemove{};
  }
  std::expected<void, host_app::HostAppError> open() const override {
    ++opens;
    if (open_throws) throw std::runtime_error(*open_throws);
    return open_result;
  }
  bool can_open() const override { return true; }
  std::string_view description() const override { return "A fake agent"; }
  std::string_view icon_id() const override { return "fake"; }
  host_app::ConfigFormat config_format() const override { return format; }
  std::string_view download_url() const override { return ""; }

  HostAppSnapshot snapshot;
  host_app::ConfigFormat format = host_app::ConfigFormat::Json;
  Installed install_result = host_app::ProfileInstalled{};
  // Default-constructed, this holds success, so open() succeeds until a test assigns an error.
  std::expected<void, host_app::HostAppError> open_result;
  // Presence decides, not content: an optional holding an empty string still throws.
  std::optional<std::string> probe_throws;
  std::optional<std::string> install_throws;
  std::optional<std::string> open_throws;
  mutable std::atomic<int> probes{0};
  mutable std::atomic<int> opens{0};
  // Unlike the counters, this list is not atomic, so installs must not overlap each other or a
  // read of it.
  mutable std::vector<std::string> installed_paths;

 private:
  HostKind id_;
  std::string name_;
};

}  // namespace veltranquist_bridge::integration::testing
