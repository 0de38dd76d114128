/*
 * Works out which folders on disk should hold one skill for a given host, then proves that each
 * has its SKILL.md. The host kind picks the layout, and the manifest and skill entry supply the
 * marketplace, plugin and version parts of the paths. A single check after the switch covers the
 * folders of all hosts. The answer is all or nothing: one failing folder turns the whole result
 * into an error, while a host with nowhere to look yields an empty list.
 */
#include <veltranquist_bridge/feedback_capture/hosts.hpp>

#include <sys/stat.h>

#include <algorithm>

#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/enrol.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/layout.hpp>
#include <veltranquist_bridge/integration/codex/resources.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/integration/hermes/config_yaml.hpp>
#include <veltranquist_bridge/integration/managed_skills.hpp>
#include <veltranquist_bridge/integration/opencode/config.hpp>

namespace veltranquist_bridge::feedback_capture::hosts {

namespace {

using feedback::FeedbackError;
using feedback::ReadbackFault;
using veltranquist_models::bridge::host::HostKind;
using Path = std::filesystem::path;

// Claude Code and Claude Desktop paths use this form, so "code_review" is looked up as
// "code-review"; the Codex and Hermes paths keep the id as it is.
std::string hyphenated(std::string id) {
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

bool names_plugin(const veltranquist_models::bridge::manifest::entries::SkillEntry& skill, std::string_view plugin) {
  return std::any_of(skill.plugins.begin(), skill.plugins.end(), [&](const auto& p) { return p.as_str() == plugin; });
}

}  // namespace

feedback::FeedbackResult<std::vector<Path>> roots(
    HostKind host, const host_sync::ApplyContext& ctx,
    const veltranquist_models::bridge::manifest::entries::SkillEntry& skill) {
  const std::string id = skill.id.as_str();
  // The id becomes a path component below, so it is checked before any path is built from it.
  if (!hash::safe_path_segment(id)) return std::unexpected(FeedbackError::readback(ReadbackFault::UnsafeSkillId{}));
  std::vector<Path> out;
  switch (host) {
    case HostKind::ClaudeCode: {
      if (!integration::claude_code_cli::enrol::cli_installed()) break;
      auto plugins = config::paths::claude_cli_plugins_dir();
      if (!plugins) break;
      // One folder per marketplace and plugin pair that carries the skill; a skill named by two of
      // the plugins gives two folders, and both must pass the check below.
      for (const auto& market : integration::claude_code_cli::layout::host_marketplaces(ctx.manifest))
        for (const auto& plugin : market.plugin_ids)
          if (names_plugin(skill, plugin.as_str()))
            out.push_back(*plugins / "cache" / market.id / plugin.as_str() / "current" / "skills" / hyphenated(id));
      break;
    }
    case HostKind::ClaudeDesktop: {
      auto target = integration::cowork_plugins::resolve::resolve_target();
      // Failing to resolve the target is an error, whereas resolving to no target leaves the list
      // empty.
      if (!target) return std::unexpected(FeedbackError::storage(fsutil::IoError::other(target.error().message())));
      if (!*target) break;
      for (const auto& plugin : skill.plugins)
        out.push_back((*target)->plugins_dir / plugin.as_str() / "skills" / hyphenated(id));
      break;
    }
    case HostKind::Codex:
    case HostKind::CodexCli: {
      namespace codex = integration::codex;
      const auto home = codex::codex_home();
      auto version = codex::bundle_version(ctx.loopback, ctx.manifest);
      if (!version) return std::unexpected(FeedbackError::storage(fsutil::IoError::other(version.error().message())));
      // Codex has two copies, one under the marketplace root and one in the cache under the bundle
      // version, and both must be present.
      out.push_back(codex::marketplace_root(home) / "plugins" / std::string(codex::kPlugin) / "skills" / id);
      out.push_back(home / "plugins" / "cache" / std::string(codex::kMarketplace) / std::string(codex::kPlugin) /
                    *version / "skills" / id);
      break;
    }
    case HostKind::OpenCode:
    case HostKind::OpenCodeCli:
      out.push_back(integration::opencode::config_dir() / "skills" /
                    integration::managed_skills::skill_folder_name(id));
      break;
    case HostKind::Hermes: out.push_back(integration::hermes::hermes_home() / "skills" / id); break;
  }
  for (const auto& folder : out) {
    struct stat st {};
    // stat follows links, so a link to a regular file passes; any stat failure, not just absence,
    // is reported as a missing skill.
    if (::stat((folder / "SKILL.md").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(FeedbackError::readback(ReadbackFault::SkillMissing{}));
  }
  return out;
}

}  // namespace veltranquist_bridge::feedback_capture::hosts
