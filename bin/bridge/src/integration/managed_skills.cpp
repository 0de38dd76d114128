/*
 * Installs an organisation's skills as folders with a `SKILL.md` below a root, and removes them
 * again. `SkillTarget::apply` selects the skills for the host's product, renders them all, writes
 * the folders, prunes those no longer wanted and records the result in a state file. That file is
 * the only memory of which folders are managed: pruning and clearing delete just the names in it,
 * and an unrecorded folder with other content is treated as the user's. It is therefore written
 * last on apply and removed last on clear.
 */
#include <veltranquist_bridge/integration/managed_skills.hpp>

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/white_space.hpp>
#include <veltranquist_models/yaml.hpp>

namespace veltranquist_bridge::integration::managed_skills {

using config::cat;
using file_ops::create_dir;
using host_sync::error::io_error;
namespace yaml = veltranquist_models::yaml;

namespace {

constexpr std::string_view kTarget = "bridge::integration::managed_skills";
constexpr std::size_t kMaxFolderBytes = 64;

std::string_view trim_leading_ws(std::string_view s) {
  const auto first = s.find_first_not_of(veltranquist_json::kWhiteSpace);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

// Tests one line without its line break. A carriage return counts as blank, so the empty lines of
// a CRLF text do too, and so does an empty string.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// YAML's indicator characters (":" and "#" are caught anywhere above): a plain
// scalar that opens with one reads as another node or does not parse.
// A line break would end a plain scalar and open a line of front matter of its
// own (another key, or one that does not parse).
bool needs_double_quotes(std::string_view d) {
  if (d.find_first_of(":#\n\r") != std::string_view::npos) return true;
  if (!d.empty() && std::string_view("-?,[]{}!&*|>'\"%@`").find(d.front()) != std::string_view::npos) return true;
  // A plain scalar must also read back as this very string: not as null, a
  // boolean or a number (the agents' readers include YAML 1.1 ones, which take
  // "yes" and "0123" for other kinds), not trimmed, and free of characters a
  // plain scalar may not hold (control characters, U+2028 and kin).
  if (yaml::needs_quotes_as_string(d)) return true;
  // Tries the value in place: "note " with its trailing blank would come back as "note", differ
  // from `d`, and so need quotes.
  auto read = yaml::parse(cat("k: ", d));
  if (!read) return true;
  const auto* map = read->as_mapping();
  // Exactly one key must come back; more would mean that part of the text was read as structure.
  const auto* value = map && map->size() == 1 ? map->find("k") : nullptr;
  const auto* text = value ? value->as_string() : nullptr;
  return !text || *text != d;
}

// A YAML double-quoted scalar: every character a YAML reader would not take
// as it is inside the quotes is written as its escape.
std::string yaml_double_quoted(std::string_view text) {
  namespace uc = veltranquist_identifiers::unicode;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // `decode` moves `i` past the character it returns, which is why the loop has no step of its
    // own. Each `continue` in the switch goes on to the next character.
    const char32_t c = uc::decode(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    // Enough for either escape below even with eight hex digits: 2 + 8 characters and the
    // terminator make 11.
    char buf[16];
    if (uc::is_control(c)) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      uc::append_utf8(out, c);
    }
  }
  return out + "\"";
}

// A front-matter value that the agent's YAML reader gets back as this text.
std::string scalar_text(std::string_view d) {
  if (!needs_double_quotes(d)) return std::string(d);
  return yaml_double_quoted(d);
}

// Removes a folder the state file names. Names are re-checked, so a state file
// edited by hand can never reach outside the skills folder.
std::expected<void, ApplyError> remove_recorded(std::string_view action, const Path& root, const std::string& name) {
  // A refused name counts as success, so one bad entry does not keep the remaining folders from
  // being removed.
  if (!hash::safe_path_segment(name)) {
    obs::warn(kTarget, "skills state names an unsafe folder; left alone", {{"name", name}, {"root", root.string()}});
    return {};
  }
  return file_ops::remove_tree(action, root / name);
}

// The zero bytes mark where each part ends: folder "a" with text "bc" and folder "ab" with text
// "c" would otherwise hash the same. The result depends on the order of the pairs, which
// `select_skills` fixes by sorting, so reordering the manifest does not change the version.
std::string bundle_version(const std::vector<std::pair<std::string, std::string>>& rendered) {
  std::string bytes;
  for (const auto& [folder, markdown] : rendered) {
    bytes += folder;
    bytes += '\0';
    bytes += markdown;
    bytes += '\0';
  }
  return hash::sha256_hex(bytes).substr(0, 16);
}

}  // namespace

// Lower-cases ASCII letters, keeps digits and turns each run of other bytes into one dash. The
// dash is held back until the next letter or digit, so none appears at either end: "_My  Skill!"
// gives "my-skill". The result may be empty, which the caller has to handle.
std::string skill_folder_name(std::string_view id) {
  std::string out;
  bool pending_dash = false;
  for (char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit) {
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      // Setting bit 0x20 lower-cases an ASCII letter: 'A' (0x41) becomes 'a' (0x61), and 'a'
      // stays.
      out += letter ? static_cast<char>(c | 0x20) : c;
    } else {
      pending_dash = true;
    }
  }
  // The output is pure ASCII, so the cut cannot split a character. It can leave a dash at the end,
  // which the next step removes.
  if (out.size() > kMaxFolderBytes) out.resize(kMaxFolderBytes);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

bool skill_targets_product(const SkillEntry& skill, HostProduct product) {
  // An empty host list means that the skill is meant for every product.
  return skill.hosts.empty() || veltranquist_models::bridge::host::targeted_by(product, skill.hosts);
}

std::string with_trailing_newline(std::string text) {
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

std::expected<std::string, ApplyError> render_front_matter(const SkillEntry& skill, std::string_view name) {
  auto passthrough = skill.passthrough_frontmatter();
  if (!passthrough) return std::unexpected(ApplyError::SkillFrontmatter{skill.id, passthrough.error()});
  // The passthrough text follows the description line directly, so it must be empty or end with a
  // line break; otherwise the closing "---" would join its last line.
  return cat("---\nname: ", scalar_text(name), "\ndescription: ", scalar_text(skill.description), "\n", *passthrough,
             "---\n\n");
}

std::expected<std::string, ApplyError> skill_markdown(const SkillEntry& skill) {
  const std::string& instructions = skill.instructions ? *skill.instructions : std::string();
  // Instructions that open with "---" bring their own front matter and are kept as they are,
  // including any blanks before it.
  if (trim_leading_ws(instructions).starts_with("---")) return with_trailing_newline(instructions);
  auto front = render_front_matter(skill, skill.name.as_str());
  if (!front) return std::unexpected(std::move(front.error()));
  return with_trailing_newline(*front + instructions);
}

// Outside plain naming, the front matter's name has to match the folder. Existing front matter is
// rewritten with that name and its other lines kept; without a closing "---" the text counts as
// having none, and a generated block goes in front.
std::expected<std::string, ApplyError> skill_markdown_named(const SkillTarget& target, const SkillEntry& skill,
                                                            std::string_view folder) {
  if (target.naming == Naming::Plain) return skill_markdown(skill);
  const std::string& instructions = skill.instructions ? *skill.instructions : std::string();
  const std::string_view body = trim_leading_ws(instructions);
  if (body.starts_with("---")) {
    const std::string_view rest = body.substr(3);
    const auto close = rest.find("\n---");
    if (close != std::string_view::npos) {
      std::string_view lines = rest.substr(0, close);
      // The folder name goes first and old `name:` lines are dropped. With the folder "my-skill",
      // the lines "name: Old" and "description: x" become "name: my-skill" and "description: x".
      // The rest of the opening "---" line is the first piece seen here; it is normally empty and
      // dropped as blank.
      std::string joined = cat("name: ", scalar_text(folder));
      while (true) {
        const auto nl = lines.find('\n');
        const std::string_view line = lines.substr(0, nl);
        if (!trim_leading_ws(line).starts_with("name:") && !is_blank(line)) {
          joined += '\n';
          joined += line;
        }
        if (nl == std::string_view::npos) break;
        lines.remove_prefix(nl + 1);
      }
      // Skips the four characters of the closing line break and "---", which were just written
      // anew; everything after them is kept unchanged.
      return with_trailing_newline(cat("---\n", joined, "\n---", rest.substr(close + 4)));
    }
  }
  auto front = render_front_matter(skill, folder);
  if (!front) return std::unexpected(std::move(front.error()));
  return with_trailing_newline(*front + instructions);
}

// The result points into `manifest`, which must outlive it.
std::expected<std::vector<Selected>, ApplyError> select_skills(const SkillTarget& target,
                                                               const SignedManifest& manifest) {
  std::vector<Selected> selected;
  for (const SkillEntry& skill : manifest.skills) {
    // Skills for other products are passed over before any check, so a bad id among them does not
    // fail this host.
    if (!skill_targets_product(skill, veltranquist_models::bridge::host::product(target.host))) continue;
    const std::string& id = skill.id.as_str();
    if (!hash::safe_path_segment(id)) return std::unexpected(ApplyError::UnsafeSkillId{skill.id});
    std::string folder = target.naming == Naming::Plain ? id : skill_folder_name(id);
    // An id of only "-" and "_" has no folder name in named mode.
    if (folder.empty()) return std::unexpected(ApplyError::UnsafeSkillId{skill.id});
    // Different ids can shorten to one folder: "a_b" and "a-b" both give "a-b" outside plain
    // naming. Failing here keeps one skill from silently overwriting the other.
    const auto earlier =
        std::find_if(selected.begin(), selected.end(), [&](const Selected& s) { return s.folder == folder; });
    if (earlier != selected.end()) {
      return std::unexpected(ApplyError::SkillDirCollision{std::string(earlier->skill->id.as_str()), id, folder});
    }
    selected.push_back(Selected{std::move(folder), &skill});
  }
  std::stable_sort(selected.begin(), selected.end(),
                   [](const Selected& a, const Selected& b) { return a.folder < b.folder; });
  return selected;
}

std::expected<ManagedState, ApplyError> read_managed_state(const Path& skills_dir) {
  const Path path = skills_dir / kStateFile;
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(io_error("read skills sidecar", path, text.error()));
  if (!*text) return ManagedState{};
  auto state = veltranquist_json::from_str<ManagedState>(**text);
  // Reading a damaged file as empty would forget which folders are managed: stale ones would stay
  // for good, and changed ones would be taken for the user's own.
  if (!state) {
    return std::unexpected(ApplyError::Serialize{
        cat(path.string(), " is corrupt; refusing to treat a corrupt sidecar as empty"), state.error().message()});
  }
  return std::move(*state);
}

std::expected<void, ApplyError> remove_managed_skills(const Path& skills_dir) {
  auto state = read_managed_state(skills_dir);
  if (!state) return std::unexpected(std::move(state.error()));
  for (const std::string& name : state->ids) {
    if (auto r = remove_recorded("remove managed skill", skills_dir, name); !r) return r;
  }
  // Goes last: if a folder above could not be removed, the state file still lists it for another
  // attempt.
  const Path path = skills_dir / kStateFile;
  if (auto r = fsutil::remove::remove_verified(path); !r) {
    return std::unexpected(io_error("remove skills sidecar", path, r.error()));
  }
  return {};
}

std::expected<std::vector<Selected>, ApplyError> SkillTarget::selected(const SignedManifest& manifest) const {
  return select_skills(*this, manifest);
}

std::expected<void, ApplyError> SkillTarget::apply(const SignedManifest& manifest, HostSyncReport& report) const {
  auto chosen = selected(manifest);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Everything is rendered before the first write, so a skill that fails to render leaves the disk
  // as it was.
  std::vector<std::pair<std::string, std::string>> rendered;
  for (const Selected& s : *chosen) {
    auto markdown = skill_markdown_named(*this, *s.skill, s.folder);
    if (!markdown) return std::unexpected(std::move(markdown.error()));
    rendered.emplace_back(s.folder, std::move(*markdown));
  }
  const std::string version = bundle_version(rendered);
  auto previous = read_managed_state(root);
  if (!previous) return std::unexpected(std::move(previous.error()));

  ManagedState next{version, {}, {}};
  const std::set<std::string> recorded(previous->ids.begin(), previous->ids.end());
  for (const auto& [folder, markdown] : rendered) {
    const Path dir = root / folder;
    const Path file = dir / "SKILL.md";
    auto current = fsutil::read_optional(file);
    // Equal content lets an unrecorded folder be adopted. That covers a run that wrote the file
    // but stopped before saving the state.
    const bool same = current && *current && **current == markdown;
    std::error_code ec;
    // `symlink_status` does not follow links, so even a link that leads nowhere counts as the
    // user's. A recorded folder skips this test and gets the organisation's text again, even if it
    // was edited.
    if (!recorded.contains(folder) && !same && std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
      report.warn(host_sync::HostWarningKind::Manifest, host,
                  cat("the skills folder ", root.string(), " already has a folder `", folder,
                      "` of the user's own; the organisation's skill was not written there"));
      continue;
    }
    if (auto r = create_dir("create skill dir", dir); !r) return r;
    if (!same) {
      if (auto r = fsutil::atomic_write_0644(file, markdown); !r) {
        return std::unexpected(io_error("write SKILL.md", file, r.error()));
      }
    }
    next.ids.push_back(folder);
  }
  // With "a" and "b" recorded and "b" and "c" wanted, only "a" is removed. A user's folder that
  // was skipped above is in neither list, so pruning leaves it alone.
  const std::set<std::string> kept(next.ids.begin(), next.ids.end());
  for (const std::string& name : previous->ids) {
    if (kept.contains(name)) continue;
    if (auto r = remove_recorded("prune stale skill", root, name); !r) return r;
  }
  // With no skill written, nothing above has created the root, yet the state file needs it.
  if (auto r = create_dir("create skills dir", root); !r) return r;
  for (const auto& m : manifest.marketplaces) next.marketplaces.emplace_back(m.id.as_str());
  const Path state_path = root / kStateFile;
  // An earlier failure returns before this point, so the old state still names the folders that
  // remain to be pruned.
  if (auto r = fsutil::write_if_changed(state_path, veltranquist_json::to_string_pretty(next), fsutil::kMode0644); !r) {
    return std::unexpected(io_error("write skills sidecar", state_path, r.error()));
  }
  return {};
}

std::expected<void, ApplyError> SkillTarget::clear() const { return remove_managed_skills(root); }

}  // namespace veltranquist_bridge::integration::managed_skills
