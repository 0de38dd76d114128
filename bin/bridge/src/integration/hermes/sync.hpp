#pragma once
// Writes Hermes' MCP servers and managed skills.
#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/integration/managed_skills.hpp>

namespace veltranquist_bridge::integration::hermes {

using veltranquist_models::HostKind;

class HermesSync final : public host_sync::HostSync {
 public:
  static const HermesSync& instance();

  HostKind host_kind() const override { return HostKind::Hermes; }
  std::string_view emitter_id() const override { return "hermes"; }
  bool serves(HostKind kind) const override { return kind == HostKind::Hermes; }
  [[nodiscard]] host_sync::Task<host_sync::ApplyResult> apply(const host_sync::ApplyContext& ctx) const override;
  [[nodiscard]] std::expected<void, host_sync::ApplyError> clear(const host_sync::ApplyContext& ctx) const override;

  // The same against a given manifest and Hermes home, without the run's context.
  [[nodiscard]] static host_sync::ApplyResult apply_in(const std::filesystem::path& home,
                                                       const host_sync::SignedManifest& manifest,
                                                       const proxy::LoopbackEndpoint& loopback);
  [[nodiscard]] static std::expected<void, host_sync::ApplyError> clear_in(const std::filesystem::path& home,
                                                                           const proxy::LoopbackEndpoint& loopback);
  // What `clear` removes, without a run's context: the managed skills, the MCP
  // servers and the skills folder entry.
  [[nodiscard]] static std::expected<void, host_sync::ApplyError> clear_home(const std::filesystem::path& home);
};

// Hermes' skill destination: its skills folder, plain folder names.
managed_skills::SkillTarget skill_target(const std::filesystem::path& home);

}  // namespace veltranquist_bridge::integration::hermes
