#pragma once
// Mirrors the manifest's marketplaces, plugins and settings into Claude Code's own folder.
#include <veltranquist_bridge/integration/host_app/unbuilt.hpp>

namespace veltranquist_bridge::integration::claude_code_cli {

using veltranquist_models::HostKind;
using veltranquist_models::HostProduct;
using veltranquist_models::bridge::host::product;

class ClaudeCodeCliSync final : public integration::host_app::unbuilt::UnbuiltHostSync {
 public:
  static const ClaudeCodeCliSync& instance();

  HostKind host_kind() const override { return HostKind::ClaudeCode; }
  std::string_view emitter_id() const override { return "claude-code"; }
  bool serves(HostKind kind) const override { return kind == HostKind::ClaudeCode; }
};

}  // namespace veltranquist_bridge::integration::claude_code_cli
