#pragma once
// The OpenCode host writer: mirrors the accepted manifest into OpenCode's
// configuration folder (skills, MCP servers, the hook plugin, the rules block,
// projected plugin files, CLI defaults and the default theme); serves both
// OpenCode kinds. The provider profile belongs to the OpenCode hosts.
#include <filesystem>
#include <optional>

#include <veltranquist_bridge/host_sync.hpp>

namespace veltranquist_bridge::integration::opencode {

using veltranquist_models::HostKind;
using veltranquist_models::HostProduct;
using veltranquist_models::bridge::host::product;

class OpenCodeSync final : public host_sync::HostSync {
 public:
  static const OpenCodeSync& instance();

  HostKind host_kind() const override { return HostKind::OpenCode; }
  std::string_view emitter_id() const override { return "opencode"; }
  bool serves(HostKind kind) const override { return product(kind) == HostProduct::OpenCode; }
  [[nodiscard]] host_sync::Task<host_sync::ApplyResult> apply(const host_sync::ApplyContext& ctx) const override;
  [[nodiscard]] std::expected<void, host_sync::ApplyError> clear(const host_sync::ApplyContext& ctx) const override;

  // The same against a given configuration folder, without the run's context;
  // `managed_source` is the administrator file that supplies the provider.
  [[nodiscard]] static host_sync::ApplyResult apply_in(const std::filesystem::path& dir,
                                                       const host_sync::SignedManifest& manifest,
                                                       const std::filesystem::path& plugins_dir,
                                                       const proxy::LoopbackEndpoint& loopback,
                                                       const std::optional<std::filesystem::path>& managed_source);
  [[nodiscard]] static std::expected<void, host_sync::ApplyError> clear_in(const std::filesystem::path& dir,
                                                                           const proxy::LoopbackEndpoint& loopback);
};

}  // namespace veltranquist_bridge::integration::opencode
