#pragma once
// Writes the manifest's artifacts into the Cowork session's artifact store.
#include <veltranquist_bridge/integration/host_app/unbuilt.hpp>

namespace veltranquist_bridge::integration::cowork_artifacts {

using veltranquist_models::HostKind;
using veltranquist_models::HostProduct;
using veltranquist_models::bridge::host::product;

class CoworkArtifactsSync final : public integration::host_app::unbuilt::UnbuiltHostSync {
 public:
  static const CoworkArtifactsSync& instance();

  HostKind host_kind() const override { return HostKind::ClaudeDesktop; }
  std::string_view emitter_id() const override { return "cowork-artifacts"; }
  bool serves(HostKind kind) const override { return kind == HostKind::ClaudeDesktop; }
};

}  // namespace veltranquist_bridge::integration::cowork_artifacts
