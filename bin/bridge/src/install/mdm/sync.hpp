#pragma once
// Writes the organisation's Claude Desktop policy into its managed preferences.
#include <veltranquist_bridge/integration/host_app/unbuilt.hpp>

namespace veltranquist_bridge::install::mdm::sync {

using veltranquist_models::HostKind;
using veltranquist_models::HostProduct;
using veltranquist_models::bridge::host::product;

class ClaudeDesktopMdmSync final : public integration::host_app::unbuilt::UnbuiltHostSync {
 public:
  static const ClaudeDesktopMdmSync& instance();

  HostKind host_kind() const override { return HostKind::ClaudeDesktop; }
  std::string_view emitter_id() const override { return "claude-desktop"; }
  bool serves(HostKind kind) const override { return kind == HostKind::ClaudeDesktop; }
};

}  // namespace veltranquist_bridge::install::mdm::sync
