/*
 * Fills in skill bodies that the manifest only points to. resolve picks the skills that need one
 * and checks the plugin id, body_from_plugin reads the file, cuts out the body and compares
 * digests, and SkillBodyError carries the reason into the log. A body reaches the skill only after
 * its digest has matched.
 */
#include <veltranquist_bridge/sync/apply/skill_bodies.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sync/apply/safe_path.hpp>

namespace veltranquist_bridge::sync::apply::skill_bodies {

using config::cat;

std::string SkillBodyError::message() const {
  switch (kind) {
    case Kind::UnsafeSource: return "unsafe source path";
    case Kind::Read: return cat("read ", detail);
    case Kind::Frontmatter: return "render pass-through frontmatter";
    case Kind::DigestMismatch: {
      // The detail "ab|cd" is split at the bar into computed "ab" and signed "cd".
      auto bar = detail.find('|');
      return cat("digest ", detail.substr(0, bar), " does not match the signed ", detail.substr(bar + 1));
    }
  }
  return {};
}

std::expected<std::string, SkillBodyError> body_from_plugin(const SkillEntry& skill,
                                                            const std::filesystem::path& plugin_dir,
                                                            std::string_view source_path) {
  using K = SkillBodyError::Kind;
  auto file = safe_path::join_under(plugin_dir, source_path);
  if (!file) return std::unexpected(SkillBodyError{K::UnsafeSource, {}, {}});
  auto text = fsutil::read_optional(*file);
  if (!text) return std::unexpected(SkillBodyError{K::Read, file->string(), text.error().message()});
  // The read worked but found no file; for a skill that names a source this is an error too.
  if (!*text) return std::unexpected(SkillBodyError{K::Read, file->string(), "No such file or directory"});
  std::string body = std::move(**text);
  constexpr std::string_view kSeparator = "\n---\n\n";
  // Cuts at the first separator, so "---\nname: x\n---\n\nHello\n" becomes "Hello\n"; without a
  // separator the whole file is the body.
  if (auto at = body.find(kSeparator); at != std::string::npos) body = body.substr(at + kSeparator.size());
  // Drops one newline only: "Hello\n\n" keeps its first. The digest depends on this exact form.
  if (body.ends_with('\n')) body.pop_back();
  auto front = skill.passthrough_frontmatter();
  if (!front) return std::unexpected(SkillBodyError{K::Frontmatter, {}, {}});
  // The hashed text is the frontmatter rendered from the skill entry followed by the body, not the
  // file's own header.
  auto digest = hash::sha256_hex(*front + body);
  if (digest != skill.sha256.as_str())
    return std::unexpected(SkillBodyError{K::DigestMismatch, cat(digest, "|", skill.sha256.as_str()), {}});
  return body;
}

bool resolve(const std::filesystem::path& plugins_dir, SkillEntry& skill) {
  // A skill that already has instructions, or names no source, is kept as it is.
  if (skill.instructions || !skill.source) return true;
  const auto& src = *skill.source;
  // The plugin id is joined as one folder name, so one that climbs ("..", "a/../..")
  // would read a file outside the plugins folder.
  auto body = hash::safe_plugin_id(src.plugin_id.as_str())
                  ? body_from_plugin(skill, plugins_dir / src.plugin_id.as_str(), src.path)
                  : std::unexpected(SkillBodyError{SkillBodyError::Kind::UnsafeSource, {}, {}});
  if (body) {
    skill.instructions = std::move(*body);
    return true;
  }
  // A failure costs this one skill and does not stop the caller; the false return tells it to drop
  // the entry.
  obs::warn("bridge::sync", "skill body could not be taken from its plugin file; skill withheld this run",
            {{"skill", skill.id.as_str()},
             {"plugin_id", src.plugin_id.as_str()},
             {"path", src.path},
             {"reason", body.error().message()}});
  return false;
}

}  // namespace veltranquist_bridge::sync::apply::skill_bodies
