/*
 * Declares the host sync that covers the Codex kinds with one shared Codex home, reached through a
 * single instance.
 */
#pragma once
// Writes the Codex marketplace, managed plugin and configuration; serves both Codex kinds.
#include <veltranquist_bridge/host_sync.hpp>

namespace veltranquist_bridge::integration::codex {

using veltranquist_models::HostKind;
using veltranquist_models::HostProduct;
using veltranquist_models::bridge::host::product;

// Has no state of its own: what is installed is read from disk on each run, so the static
// functions need only a home, a loopback endpoint and, to apply, a manifest.
class CodexSync final : public host_sync::HostSync {
 public:
  static const CodexSync& instance();

  // Stands for the whole product; the bearer and the warnings in config.toml editing use this kind
  // too.
  HostKind host_kind() const override { return HostKind::CodexCli; }
  std::string_view emitter_id() const override { return "codex-cli"; }
  // Tests the product rather than the kind, so it accepts more than host_kind() names.
  bool serves(HostKind kind) const override { return product(kind) == HostProduct::Codex; }
  [[nodiscard]] host_sync::Task<host_sync::ApplyResult> apply(const host_sync::ApplyContext& ctx) const override;
  [[nodiscard]] std::expected<void, host_sync::ApplyError> clear(const host_sync::ApplyContext& ctx) const override;

  // The same against a given manifest and Codex home, without the run's context.
  [[nodiscard]] static host_sync::ApplyResult apply_in(const std::filesystem::path& home,
                                                       const host_sync::SignedManifest& manifest,
                                                       const proxy::LoopbackEndpoint& loopback);
  [[nodiscard]] static std::expected<void, host_sync::ApplyError> clear_in(const std::filesystem::path& home,
                                                                           const proxy::LoopbackEndpoint& loopback);
};

}  // namespace veltranquist_bridge::integration::codex
