#pragma once
// Writes OpenCode's managed resources and MCP servers; serves both OpenCode kinds.
#include <veltranquist_bridge/integration/host_app/unbuilt.hpp>

namespace veltranquist_bridge::integration::opencode {

using veltranquist_models::HostKind;
using veltranquist_models::HostProduct;
using veltranquist_models::bridge::host::product;

class OpenCodeSync final : public integration::host_app::unbuilt::UnbuiltHostSync {
 public:
  static const OpenCodeSync& instance();

  HostKind host_kind() const override { return HostKind::OpenCode; }
  std::string_view emitter_id() const override { return "opencode"; }
  bool serves(HostKind kind) const override { return product(kind) == HostProduct::OpenCode; }
};

}  // namespace veltranquist_bridge::integration::opencode
