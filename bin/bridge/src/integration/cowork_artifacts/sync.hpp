#pragma once
// The host writer that delivers the manifest's library artifacts to Claude
// Desktop's Cowork mode: the workspace bundle, then the store in the chosen
// Cowork session.
#include <optional>

#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/integration/cowork_artifacts/sink.hpp>

namespace veltranquist_bridge::integration::cowork_artifacts {

using veltranquist_models::HostKind;

class CoworkArtifactsSync final : public host_sync::HostSync {
 public:
  static const CoworkArtifactsSync& instance();

  HostKind host_kind() const override { return HostKind::ClaudeDesktop; }
  std::string_view emitter_id() const override { return "cowork-artifacts"; }
  bool serves(HostKind kind) const override { return kind == HostKind::ClaudeDesktop; }
  [[nodiscard]] host_sync::Task<host_sync::ApplyResult> apply(const host_sync::ApplyContext& ctx) const override;
  [[nodiscard]] std::expected<void, host_sync::ApplyError> clear(const host_sync::ApplyContext& ctx) const override;

  // The bodies of `apply` and `clear` with the workspace artifacts folder given.
  [[nodiscard]] static host_sync::ApplyResult apply_in(const std::optional<Path>& workspace_dir,
                                                       const Artifacts& artifacts);
  [[nodiscard]] static std::expected<void, host_sync::ApplyError> clear_in(const std::optional<Path>& workspace_dir);
};

}  // namespace veltranquist_bridge::integration::cowork_artifacts
