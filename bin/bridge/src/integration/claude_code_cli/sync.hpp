#pragma once
// The host writer of the standalone Claude Code command-line tool: mirrors the
// manifest's marketplaces and plugins into Claude Code's own plugins folder and
// settings, so that `claude plugin list` shows them enabled, routes Claude Code
// through the loopback proxy, and withdraws exactly what it wrote on clear.
#include <veltranquist_bridge/host_sync.hpp>

namespace veltranquist_bridge::integration::claude_code_cli {

using veltranquist_models::HostKind;

class ClaudeCodeCliSync final : public host_sync::HostSync {
 public:
  static const ClaudeCodeCliSync& instance();

  HostKind host_kind() const override { return HostKind::ClaudeCode; }
  std::string_view emitter_id() const override { return "claude-code"; }
  bool serves(HostKind kind) const override { return kind == HostKind::ClaudeCode; }
  host_sync::Task<host_sync::ApplyResult> apply(const host_sync::ApplyContext& ctx) const override;
  [[nodiscard]] std::expected<void, host_sync::ApplyError> clear(const host_sync::ApplyContext& ctx) const override;

  // The body of `apply`, which does only file work.
  [[nodiscard]] host_sync::ApplyResult apply_install(const host_sync::ApplyContext& ctx) const;
  // The body of `clear`, which needs nothing of the context.
  [[nodiscard]] std::expected<void, host_sync::ApplyError> clear_owned() const;
};

}  // namespace veltranquist_bridge::integration::claude_code_cli
