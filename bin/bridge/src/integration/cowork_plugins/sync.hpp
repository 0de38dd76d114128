#pragma once
// Enables the organisation's plugins in the Cowork session of Claude Desktop.
#include <veltranquist_bridge/integration/host_app/unbuilt.hpp>

namespace veltranquist_bridge::integration::cowork_plugins {

using veltranquist_models::HostKind;
using veltranquist_models::HostProduct;
using veltranquist_models::bridge::host::product;

class CoworkSync final : public integration::host_app::unbuilt::UnbuiltHostSync {
 public:
  static const CoworkSync& instance();

  HostKind host_kind() const override { return HostKind::ClaudeDesktop; }
  std::string_view emitter_id() const override { return "cowork-plugins"; }
  bool serves(HostKind kind) const override { return kind == HostKind::ClaudeDesktop; }
};

}  // namespace veltranquist_bridge::integration::cowork_plugins
