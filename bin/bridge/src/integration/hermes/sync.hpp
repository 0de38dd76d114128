#pragma once
// Writes Hermes' MCP servers and managed skills.
#include <veltranquist_bridge/integration/host_app/unbuilt.hpp>

namespace veltranquist_bridge::integration::hermes {

using veltranquist_models::HostKind;
using veltranquist_models::HostProduct;
using veltranquist_models::bridge::host::product;

class HermesSync final : public integration::host_app::unbuilt::UnbuiltHostSync {
 public:
  static const HermesSync& instance();

  HostKind host_kind() const override { return HostKind::Hermes; }
  std::string_view emitter_id() const override { return "hermes"; }
  bool serves(HostKind kind) const override { return kind == HostKind::Hermes; }
};

}  // namespace veltranquist_bridge::integration::hermes
