#pragma once
// Host applications and writers whose integration is not part of this build
// yet: every operation that would read or change the agent's files says so
// instead of pretending to succeed. Each integration drops its base when it lands.
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>

namespace veltranquist_bridge::integration::host_app::unbuilt {

// "{what} is not part of this build"
HostAppError not_built(std::string_view what);
[[nodiscard]] std::expected<void, HostAppError> refuse(std::string_view what);

class UnbuiltHostApp : public HostApp {
 public:
  // The profile is unverifiable for that reason; the install state is the host's.
  std::unique_ptr<HostAppSnapshot> probe(const ProbeEnv& env) const override;
  [[nodiscard]] std::expected<drift::DesiredProfile, HostAppError> desired(
      const HostProfileInputs& inputs) const override;
  [[nodiscard]] std::expected<GeneratedProfile, HostAppError> generate_profile(
      const HostProfileInputs& inputs) const override;
  [[nodiscard]] std::expected<ProfileInstalled, HostAppError> install_profile(
      const std::filesystem::path& profile) const override;
  [[nodiscard]] std::expected<ProfileRemoval, HostAppError> remove_profile() const override;

 protected:
  // "the Codex integration", ...
  virtual std::string_view integration_name() const = 0;
};

// `apply` fails with "host writer: this writer is not part of this build" (the
// failure record names the writer); `clear` succeeds, as nothing was written.
class UnbuiltHostSync : public host_sync::HostSync {
 public:
  host_sync::Task<host_sync::ApplyResult> apply(const host_sync::ApplyContext& ctx) const override;
  [[nodiscard]] std::expected<void, host_sync::ApplyError> clear(const host_sync::ApplyContext& ctx) const override;
};

}  // namespace veltranquist_bridge::integration::host_app::unbuilt
