#pragma once
// Writes the Codex marketplace, managed plugin and configuration; serves both Codex kinds.
#include <veltranquist_bridge/integration/host_app/unbuilt.hpp>

namespace veltranquist_bridge::integration::codex {

using veltranquist_models::HostKind;
using veltranquist_models::HostProduct;
using veltranquist_models::bridge::host::product;

class CodexSync final : public integration::host_app::unbuilt::UnbuiltHostSync {
 public:
  static const CodexSync& instance();

  HostKind host_kind() const override { return HostKind::CodexCli; }
  std::string_view emitter_id() const override { return "codex-cli"; }
  bool serves(HostKind kind) const override { return product(kind) == HostProduct::Codex; }
};

}  // namespace veltranquist_bridge::integration::codex
