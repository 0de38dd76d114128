#pragma once
// The host writer that enables the organisation's plugins in the chosen Cowork
// session of Claude Desktop, prunes the ones the manifest dropped and stamps
// the plugins' hook files for Claude Desktop.
#include <filesystem>
#include <functional>

#include <veltranquist_bridge/host_sync.hpp>

namespace veltranquist_bridge::integration::cowork_plugins {

using veltranquist_models::HostKind;

class CoworkSync final : public host_sync::HostSync {
 public:
  static const CoworkSync& instance();

  HostKind host_kind() const override { return HostKind::ClaudeDesktop; }
  std::string_view emitter_id() const override { return "cowork-plugins"; }
  bool serves(HostKind kind) const override { return kind == HostKind::ClaudeDesktop; }
  [[nodiscard]] host_sync::Task<host_sync::ApplyResult> apply(const host_sync::ApplyContext& ctx) const override;
  [[nodiscard]] std::expected<void, host_sync::ApplyError> clear(const host_sync::ApplyContext& ctx) const override;

  // The body of `apply` against the manifest and its applied plugin folders;
  // `app_installed` is asked only when there is no session to write into.
  [[nodiscard]] static host_sync::ApplyResult apply_in(const host_sync::SignedManifest& manifest,
                                                       const std::filesystem::path& plugins_dir,
                                                       const std::function<bool()>& app_installed);
  // The body of `clear`, which needs nothing of the context.
  [[nodiscard]] static std::expected<void, host_sync::ApplyError> clear_enables();
};

}  // namespace veltranquist_bridge::integration::cowork_plugins
