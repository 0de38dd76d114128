/*
 * Brings a Hermes home in line with a signed manifest, or clears it. The virtual apply and clear
 * look up the home and hand over to static methods that take it as a parameter. Skills are handled
 * before the configuration on both paths, and the first error ends the run.
 */
#include <veltranquist_bridge/integration/hermes/sync.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/integration/hermes/config_yaml.hpp>

namespace veltranquist_bridge::integration::hermes {

managed_skills::SkillTarget skill_target(const std::filesystem::path& home) {
  return {home / "skills", managed_skills::Naming::Plain, HostKind::Hermes};
}

const HermesSync& HermesSync::instance() {
  static const HermesSync writer;
  return writer;
}

host_sync::ApplyResult HermesSync::apply_in(const std::filesystem::path& home,
                                            const host_sync::SignedManifest& manifest,
                                            const proxy::LoopbackEndpoint& loopback) {
  // Both lists must be empty to clear: with one skill and no servers the run goes on, and
  // sync_config gets an empty server list.
  if (manifest.skills.empty() && manifest.managed_mcp_servers.empty()) {
    if (auto r = clear_in(home, loopback); !r) return std::unexpected(std::move(r.error()));
    return HostSyncReport{};
  }
  HostSyncReport report;
  if (auto r = skill_target(home).apply(manifest, report); !r) return std::unexpected(std::move(r.error()));
  // The skills are already applied here, so an error from this step does not mean the home is
  // unchanged.
  if (auto r = sync_config(home, loopback, true, manifest.managed_mcp_servers, report); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return report;
}

std::expected<void, host_sync::ApplyError> HermesSync::clear_in(const std::filesystem::path& home,
                                                                const proxy::LoopbackEndpoint&) {
  return clear_home(home);
}

std::expected<void, host_sync::ApplyError> HermesSync::clear_home(const std::filesystem::path& home) {
  if (auto r = skill_target(home).clear(); !r) return r;
  return clear_config(home);
}

host_sync::Task<host_sync::ApplyResult> HermesSync::apply(const host_sync::ApplyContext& ctx) const {
  // Nothing is awaited, so the file work runs on the thread that resumes the task.
  co_return apply_in(hermes_home(), ctx.manifest, ctx.loopback);
}

std::expected<void, host_sync::ApplyError> HermesSync::clear(const host_sync::ApplyContext& ctx) const {
  return clear_in(hermes_home(), ctx.loopback);
}

}  // namespace veltranquist_bridge::integration::hermes
