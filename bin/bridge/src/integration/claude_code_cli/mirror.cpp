/*
 * Copies staged plugin folders to where Claude Code reads them, adapting some files on the way. A
 * source tree is first turned into a Plan in memory, which the plugin path then filters and edits
 * before adding the MCP server file; up to that point nothing on disk has changed. A destination
 * that already matches is left alone, otherwise the plan is written to a sibling folder and
 * swapped in. Plain folder mirroring uses the same planning and writing but goes straight into the
 * destination. The remaining functions prune old folders and decide which skills and servers
 * belong to a host or plugin.
 */
#include <veltranquist_bridge/integration/claude_code_cli/mirror.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/marketplace.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/hooks.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::integration::claude_code_cli::mirror {

using config::cat;
using host_sync::error::io_error;
namespace fs = std::filesystem;
using veltranquist_models::HostKind;

namespace {

constexpr std::string_view kLog = "bridge::claude-code-cli";

fsutil::IoError from_code(std::error_code ec) { return fsutil::IoError(ec, ec.message()); }

// Compares whole path components, so "/p/lint-extra" is not within "/p/lint" although the text
// begins the same. A path is within itself. Both paths should be canonical, as ".." is not
// resolved here.
bool within(const Path& path, const Path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Skill folders use "-" where ids use "_": "code_review" becomes "code-review". Ids that differ
// only in these characters map to the same folder.
std::string skill_folder(std::string id) {
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

// A folder's copy as it is to be written: its folders, and every file with the
// file it is copied from or, for a file adapted on the way, its bytes.
struct Planned {
  Path source;
  std::optional<std::string> bytes;
  // For a file with bytes this is the mode it is written with. For a copied file only holds_plan
  // looks at it, since write_plan leaves permissions to copy_file.
  fs::perms mode = fs::perms::none;
};
// Paths are relative to the copied folder, which is itself the empty path in `dirs`. The sorted
// order puts a parent before its children, and write_plan relies on that to create folders.
struct Plan {
  std::set<Path> dirs;
  std::map<Path, Planned> files;
};

constexpr auto kModeBits = fs::perms::mask;

// `active` holds the canonical folders on the way down, so a link back into
// one of them is a cycle.
Result<> plan_tree(const Path& source, const Path& rel, const Path& root, std::set<Path>& active, Plan& plan) {
  plan.dirs.insert(rel);
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(io_error("read dir", source, from_code(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error("read dir", source, from_code(ec)));
    const Path entry = it->path();
    const Path target = rel / entry.filename();
    // The entry's own status comes first, because the status taken further down follows links and
    // would hide that this is one.
    const auto own = fs::symlink_status(entry, ec);
    if (ec) return std::unexpected(io_error("stat", entry, from_code(ec)));
    if (fs::is_symlink(own)) {
      // This also fails for a link whose target is missing; such a link is skipped so that it does
      // not fail the whole copy.
      const Path resolved = fs::canonical(entry, ec);
      if (ec) {
        obs::debug(kLog, "skipped a dangling symlink while mirroring", {{"path", entry.string()}});
        ec.clear();
        continue;
      }
      // The resolved target is what counts, not the link's text. A link that stays inside the
      // folder is followed, and its target's contents are copied as real files and folders.
      if (!within(resolved, root)) {
        obs::warn(kLog, "skipped a symlink that leaves the plugin folder while mirroring",
                  {{"path", entry.string()}, {"target", resolved.string()}});
        continue;
      }
    }
    const auto st = fs::status(entry, ec);
    if (ec) return std::unexpected(io_error("stat", entry, from_code(ec)));
    if (fs::is_directory(st)) {
      Path canonical = fs::canonical(entry, ec);
      if (ec) return std::unexpected(io_error("stat", entry, from_code(ec)));
      // Only folders on the current way down are compared. A link "a/up" to the plugin's root is
      // skipped, while two sibling links to one folder are not a cycle and both get a copy.
      if (active.contains(canonical)) {
        obs::warn(kLog, "skipped a symlink loop while mirroring", {{"path", entry.string()}});
        continue;
      }
      active.insert(canonical);
      auto r = plan_tree(entry, target, root, active, plan);
      // Taken out on failure as well as success, so that `active` again holds just the folders
      // above this one.
      active.erase(canonical);
      if (!r) return r;
    } else if (fs::is_regular_file(st)) {
      // Only the path and the permission bits are recorded; the contents are read later, when the
      // file is compared or copied.
      plan.files[target] = Planned{entry, std::nullopt, st.permissions() & kModeBits};
    } else {
      obs::debug(kLog, "skipped a special file while mirroring", {{"path", entry.string()}});
    }
  }
  return {};
}

Result<Plan> plan_dir(const Path& source) {
  std::error_code ec;
  const Path root = fs::canonical(source, ec);
  if (ec) return std::unexpected(io_error("read dir", source, from_code(ec)));
  // The root is active from the start, so a link back to the top is caught at the first level.
  std::set<Path> active{root};
  Plan plan;
  if (auto r = plan_tree(source, Path(), root, active, plan); !r) return std::unexpected(std::move(r.error()));
  return plan;
}

// Writes the plan into `destination`; the first failure ends it, files written so far stay.
Result<> write_plan(const Plan& plan, const Path& destination) {
  // The empty path comes first and creates `destination` itself, so this works for a folder that
  // does not exist yet.
  for (const auto& dir : plan.dirs) {
    if (auto r = file_ops::create_dir("create", destination / dir); !r) return r;
  }
  for (const auto& [rel, file] : plan.files) {
    const Path target = destination / rel;
    if (file.bytes) {
      if (auto w = fsutil::atomic_write_with_mode(target, *file.bytes, static_cast<mode_t>(file.mode)); !w)
        return std::unexpected(io_error("write", target, w.error()));
      continue;
    }
    std::error_code ec;
    // Overwriting is needed when mirroring into an existing folder, where copy_file would
    // otherwise fail on a file already there.
    fs::copy_file(file.source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return std::unexpected(
          ApplyError::Io{cat("copy ", file.source.string(), " -> ", target.string()), from_code(ec)});
  }
  return {};
}

bool same_bytes(const Path& path, const Planned& file) {
  auto have = fsutil::read_optional_bytes(path);
  // A file that cannot be read counts as different, so a problem here leads to a rebuild and not
  // to an error.
  if (!have || !*have) return false;
  if (file.bytes) return **have == *file.bytes;
  auto want = fsutil::read_optional_bytes(file.source);
  return want && *want && **have == **want;
}

// True when `destination` holds exactly the plan: the same folders and files,
// no links, each file with the planned bytes and permission bits.
bool holds_plan(const Path& destination, const Plan& plan) {
  std::error_code ec;
  // A destination that is itself a link never matches, even if its target holds the right
  // contents.
  if (!fs::is_directory(fs::symlink_status(destination, ec))) return false;
  // Starts at one for `destination`, which the walk does not visit but the plan lists. A plan of
  // "", "skills" and "skills/a" has three folders: the walk finds two, and the one makes three.
  std::size_t dirs = 1, files = 0;
  for (fs::recursive_directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) return false;
    const Path rel = it->path().lexically_relative(destination);
    if (fs::is_directory(st)) {
      if (!plan.dirs.contains(rel)) return false;
      ++dirs;
    } else if (fs::is_regular_file(st)) {
      const auto file = plan.files.find(rel);
      if (file == plan.files.end() || (st.permissions() & kModeBits) != file->second.mode) return false;
      if (!same_bytes(it->path(), file->second)) return false;
      ++files;
    } else {
      // Links and special files end up here, as the status was taken without following links.
      return false;
    }
  }
  // Everything found was in the plan, so equal counts prove that nothing planned is missing.
  return !ec && dirs == plan.dirs.size() && files == plan.files.size();
}

// `next` takes the place of `destination` in one step where the platform can
// exchange two paths, so an agent reading the copy never finds it missing.
Result<> swap_into_place(const Path& next, const Path& destination) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(destination, ec))) {
#if defined(__linux__)
    // After the exchange `next` names the old copy, which is why that path is the one cleared.
    if (::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0)
      return file_ops::remove_tree("clear", next);
    // These two codes mean that the file system or kernel cannot exchange paths, so the code falls
    // back to remove and rename; other errors are returned.
    if (errno != EINVAL && errno != ENOSYS)
      return std::unexpected(io_error("clear", destination, fsutil::IoError::from_errno(errno)));
#endif
    // A rename cannot replace a folder that has contents, so the old one goes first; until the
    // rename below, `destination` does not exist.
    if (auto r = file_ops::remove_tree("clear", destination); !r) return r;
  }
  fs::rename(next, destination, ec);
  if (ec) return std::unexpected(io_error("clear", destination, from_code(ec)));
  return {};
}

// Drops from the plan the skills the manifest does not target at `host`,
// folders and single files alike.
void drop_excluded_skills(Plan& plan, const std::vector<manifest::entries::SkillEntry>& skills, HostKind host) {
  // Holds only skills the manifest lists for other hosts. A staged skill folder the manifest does
  // not mention is not in the set and stays.
  std::set<std::string> excluded;
  for (const auto& s : skills)
    if (!skill_targets_host(s, host)) excluded.insert(skill_folder(s.id.as_str()));
  const auto doomed = [&](const Path& rel) {
    auto part = rel.begin();
    // The "skills" folder itself is kept. For "skills/code-review/SKILL.md" the second component,
    // "code-review", decides, so the folder and everything in it go together.
    if (part == rel.end() || *part != "skills" || ++part == rel.end()) return false;
    return excluded.contains(sysproc::utf8_lossy(part->native()));
  };
  std::erase_if(plan.dirs, doomed);
  std::erase_if(plan.files, [&](const auto& f) { return doomed(f.first); });
}

// Drops a "hooks" pointer that names the default hooks file, which Claude Code
// loads anyway; problems leave the manifest as it is.
void drop_default_hooks_pointer(Plan& plan, const Path& destination) {
  const Path rel = Path(".claude-plugin") / "plugin.json";
  const auto file = plan.files.find(rel);
  if (file == plan.files.end()) return;
  // Used only in log messages; the text is read from the staged source, as the destination may not
  // exist yet.
  const Path manifest_path = destination / rel;
  auto text = fsutil::read_optional(file->second.source);
  if (!text) {
    obs::warn(kLog, "plugin manifest unreadable; leaving its hooks pointer untouched",
              {{"path", manifest_path.string()}, {"error", text.error().message()}});
    return;
  }
  if (!*text) return;
  auto parsed = veltranquist_json::parse_raw(**text);
  if (!parsed || !parsed->is_object()) {
    obs::warn(kLog, "plugin manifest is not a JSON object; leaving its hooks pointer untouched",
              {{"path", manifest_path.string()}});
    return;
  }
  auto& object = parsed->as_object();
  auto it = object.find("hooks");
  if (it == object.end() || !it->value().is_string()) return;
  const auto& pointer = it->value().as_string();
  // Only these two spellings are dropped; a pointer to another file is kept, since that file would
  // otherwise not be named.
  if (pointer != "./hooks/hooks.json" && pointer != "hooks/hooks.json") return;
  object.erase(it);
  // Setting bytes makes write_plan write this text in place of copying the source. It is the whole
  // manifest without the pointer, laid out afresh, and the staged file stays unchanged.
  file->second.bytes = veltranquist_json::raw_to_string_pretty(*parsed);
  file->second.mode = static_cast<fs::perms>(fsutil::kMode0644);
}

// The hooks file names the host; it carries hook bearers, so it is private.
Result<> stamp_hooks(Plan& plan, const Path& destination) {
  const Path rel = Path("hooks") / "hooks.json";
  const auto file = plan.files.find(rel);
  if (file == plan.files.end()) return {};
  auto text = fsutil::read_optional(file->second.source);
  // Unlike the manifest step, a failure here stops the mirroring, so a hooks file is not installed
  // without its stamp.
  if (!text) return std::unexpected(io_error("read", destination / rel, text.error()));
  if (!*text) return {};
  auto stamped = hooks::stamped_text(destination / rel, **text, HostKind::ClaudeCode);
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  file->second.bytes = std::move(*stamped);
  file->second.mode = static_cast<fs::perms>(fsutil::kMode0600);
  return {};
}

}  // namespace

// Adds and overwrites but removes nothing, so files that have left the source remain in the
// destination until something else clears them.
Result<> mirror_dir(const Path& source, const Path& destination) {
  auto plan = plan_dir(source);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return write_plan(*plan, destination);
}

Result<> prune_dir(const Path& dir, const std::vector<std::string>& kept) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(io_error("enumerate", dir, from_code(ec)));
  // Gathered first and removed after the loop, so that the folder does not change while it is
  // being listed.
  std::vector<Path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Names with a leading dot are left alone, which includes the ".lint.next" kind of folder that
    // mirror_plugin builds in.
    if (!sysproc::is_valid_utf8(name) || name.starts_with('.')) continue;
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    std::error_code dec;
    // Only folders are pruned; stray files beside them stay.
    if (fs::is_directory(it->path(), dec)) doomed.push_back(it->path());
  }
  for (const auto& d : doomed) {
    if (auto r = marketplace::remove_dir_if_present(d); !r) return r;
  }
  return {};
}

bool skill_targets_host(const manifest::entries::SkillEntry& skill, HostKind host) {
  const auto name = veltranquist_models::bridge::host::as_str(host);
  // An empty host list means every host, so a skill is held back only when it names hosts and this
  // one is not among them.
  return skill.hosts.empty() || std::find(skill.hosts.begin(), skill.hosts.end(), name) != skill.hosts.end();
}

// A server goes to each plugin that declares it, and one that no plugin declares goes to the
// first. With servers x, y, z and declarations a: x, b: y, plugin a as the first gets x and z, and
// b gets y. The caller should set `first_plugin` for one plugin, or undeclared servers are
// repeated or lost.
std::vector<const manifest::managed_mcp::ManagedMcpServer*> plugin_servers(
    const std::vector<manifest::managed_mcp::ManagedMcpServer>& servers, std::string_view plugin,
    const std::map<std::string, std::vector<std::string>>& declared, bool first_plugin) {
  auto declares = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // The pointers refer to elements of `servers`, so that vector must outlive the result and stay
  // unchanged.
  std::vector<const manifest::managed_mcp::ManagedMcpServer*> chosen;
  const auto own = declared.find(std::string(plugin));
  for (const auto& server : servers) {
    const std::string id = server.id.as_str();
    if (own != declared.end() && declares(own->second, id)) {
      chosen.push_back(&server);
      continue;
    }
    bool elsewhere = false;
    for (const auto& [other, ids] : declared) elsewhere = elsewhere || (other != plugin && declares(ids, id));
    if (!elsewhere && first_plugin) chosen.push_back(&server);
  }
  return chosen;
}

Result<> mirror_plugin(const proxy::LoopbackEndpoint& endpoint, const Path& staged, const Path& destination,
                       const std::vector<std::string>& server_keys,
                       const std::vector<manifest::entries::SkillEntry>& skills) {
  auto plan = plan_dir(staged);
  if (!plan) return std::unexpected(std::move(plan.error()));
  drop_excluded_skills(*plan, skills, HostKind::ClaudeCode);
  drop_default_hooks_pointer(*plan, destination);
  if (auto r = stamp_hooks(*plan, destination); !r) return r;
  auto bearer = endpoint.host_bearer(HostKind::ClaudeCode);
  // Without a bearer the servers could not be given their header, so the call ends while the
  // installed copy is still untouched.
  if (!bearer) {
    return std::unexpected(
        ApplyError::Step{"derive claude-code host token for .mcp.json", {bearer.error().message(), std::nullopt}});
  }
  boost::json::object servers;
  for (const auto& key : server_keys) {
    boost::json::object server;
    server["type"] = "http";
    server["url"] = endpoint.mcp_url(key);
    boost::json::object headers;
    headers["Authorization"] = *bearer;
    server["headers"] = std::move(headers);
    servers[key] = std::move(server);
  }
  boost::json::object doc;
  doc["mcpServers"] = std::move(servers);
  // Replaces a ".mcp.json" the staged plugin may have brought. It is written even for no keys,
  // then with an empty "mcpServers" object. As the bearer is part of the bytes, a changed one
  // makes the comparison below fail and the copy is rebuilt.
  plan->files[".mcp.json"] = Planned{
      {}, veltranquist_json::raw_to_string_pretty(boost::json::value(doc)), static_cast<fs::perms>(fsutil::kMode0600)};

  // A copy that already holds all this is left as it is; any other is built
  // beside it and swapped in whole.
  if (holds_plan(destination, *plan)) return {};
  // For "plugins/lint" this becomes "plugins/.lint.next". Staying in the same parent folder lets
  // the swap be a plain rename.
  Path next = destination;
  next.replace_filename(cat(".", destination.filename().string(), ".next"));
  // An interrupted run may have left this folder behind, and its old files would be carried into
  // the new copy.
  if (auto r = file_ops::remove_tree("clear", next); !r) return r;
  if (auto r = write_plan(*plan, next); !r) {
    std::error_code ec;
    // The cleanup has its own error code, which is ignored, so the caller gets the write's error.
    fs::remove_all(next, ec);
    return r;
  }
  return swap_into_place(next, destination);
}

}  // namespace veltranquist_bridge::integration::claude_code_cli::mirror
