#include <veltranquist_bridge/integration/claude_code_cli/mirror.hpp>

#include <algorithm>
#include <set>
#include <system_error>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/marketplace.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/hooks.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>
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

bool within(const Path& path, const Path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string skill_folder(std::string id) {
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

// `active` holds the canonical folders on the way down, so a link back into
// one of them is a cycle.
Result<> copy_tree(const Path& source, const Path& destination, const Path& root, std::set<Path>& active) {
  if (auto r = file_ops::create_dir("create", destination); !r) return r;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(io_error("read dir", source, from_code(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error("read dir", source, from_code(ec)));
    const Path entry = it->path();
    const Path target = destination / entry.filename();
    const auto own = fs::symlink_status(entry, ec);
    if (ec) return std::unexpected(io_error("stat", entry, from_code(ec)));
    Path resolved = entry;
    if (fs::is_symlink(own)) {
      resolved = fs::canonical(entry, ec);
      if (ec) {
        obs::debug(kLog, "skipped a dangling symlink while mirroring", {{"path", entry.string()}});
        ec.clear();
        continue;
      }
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
      if (active.contains(canonical)) {
        obs::warn(kLog, "skipped a symlink loop while mirroring", {{"path", entry.string()}});
        continue;
      }
      active.insert(canonical);
      auto r = copy_tree(entry, target, root, active);
      active.erase(canonical);
      if (!r) return r;
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(entry, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(ApplyError::Io{cat("copy ", entry.string(), " -> ", target.string()), from_code(ec)});
    } else {
      obs::debug(kLog, "skipped a special file while mirroring", {{"path", entry.string()}});
    }
  }
  return {};
}

// Drops a "hooks" pointer that names the default hooks file, which Claude Code
// loads anyway; problems leave the manifest as it is.
Result<> drop_default_hooks_pointer(const Path& manifest_path) {
  auto text = fsutil::read_optional(manifest_path);
  if (!text) {
    obs::warn(kLog, "plugin manifest unreadable; leaving its hooks pointer untouched",
              {{"path", manifest_path.string()}, {"error", text.error().message()}});
    return {};
  }
  if (!*text) return {};
  auto parsed = veltranquist_json::parse_raw(**text);
  if (!parsed || !parsed->is_object()) {
    obs::warn(kLog, "plugin manifest is not a JSON object; leaving its hooks pointer untouched",
              {{"path", manifest_path.string()}});
    return {};
  }
  auto& object = parsed->as_object();
  auto it = object.find("hooks");
  if (it == object.end() || !it->value().is_string()) return {};
  const auto& pointer = it->value().as_string();
  if (pointer != "./hooks/hooks.json" && pointer != "hooks/hooks.json") return {};
  object.erase(it);
  if (auto w = fsutil::atomic_write_0644(manifest_path, veltranquist_json::raw_to_string_pretty(*parsed)); !w)
    return std::unexpected(io_error("write", manifest_path, w.error()));
  return {};
}

}  // namespace

Result<> mirror_dir(const Path& source, const Path& destination) {
  std::error_code ec;
  const Path root = fs::canonical(source, ec);
  if (ec) return std::unexpected(io_error("read dir", source, from_code(ec)));
  std::set<Path> active{root};
  return copy_tree(source, destination, root, active);
}

Result<> prune_dir(const Path& dir, const std::vector<std::string>& kept) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(io_error("enumerate", dir, from_code(ec)));
  std::vector<Path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!sysproc::is_valid_utf8(name) || name.starts_with('.')) continue;
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    std::error_code dec;
    if (fs::is_directory(it->path(), dec)) doomed.push_back(it->path());
  }
  for (const auto& d : doomed) {
    if (auto r = marketplace::remove_dir_if_present(d); !r) return r;
  }
  return {};
}

bool skill_targets_host(const manifest::entries::SkillEntry& skill, HostKind host) {
  const auto name = veltranquist_models::bridge::host::as_str(host);
  return skill.hosts.empty() || std::find(skill.hosts.begin(), skill.hosts.end(), name) != skill.hosts.end();
}

Result<> filter_skills_for_host(const Path& plugin, const std::vector<manifest::entries::SkillEntry>& skills,
                                HostKind host) {
  std::set<std::string> excluded;
  for (const auto& s : skills)
    if (!skill_targets_host(s, host)) excluded.insert(skill_folder(s.id.as_str()));
  const Path dir = plugin / "skills";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(io_error("read", dir, from_code(ec)));
  std::vector<Path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ApplyError::Io{"read skill entry", from_code(ec)});
    if (excluded.contains(sysproc::utf8_lossy(it->path().filename().native()))) doomed.push_back(it->path());
  }
  for (const auto& entry : doomed) {
    const auto st = fs::symlink_status(entry, ec);
    if (ec) return std::unexpected(ApplyError::Io{"stat skill entry", from_code(ec)});
    if (fs::is_directory(st)) {
      fs::remove_all(entry, ec);
      if (ec) return std::unexpected(ApplyError::Io{"remove host-excluded skill", from_code(ec)});
    } else {
      fs::remove(entry, ec);
      if (ec) return std::unexpected(ApplyError::Io{"remove host-excluded skill file", from_code(ec)});
    }
  }
  return {};
}

std::vector<std::string> servers_for_plugin(const std::vector<manifest::managed_mcp::ManagedMcpServer>& servers,
                                            std::string_view plugin,
                                            const std::map<std::string, std::vector<std::string>>& declared,
                                            bool first_plugin) {
  auto declares = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  std::vector<std::string> chosen;
  const auto own = declared.find(std::string(plugin));
  for (const auto& server : servers) {
    const std::string id = server.id.as_str();
    if (own != declared.end() && declares(own->second, id)) {
      chosen.push_back(id);
      continue;
    }
    bool elsewhere = false;
    for (const auto& [other, ids] : declared) elsewhere = elsewhere || (other != plugin && declares(ids, id));
    if (!elsewhere && first_plugin) chosen.push_back(id);
  }
  return chosen;
}

Result<> mirror_plugin(const proxy::LoopbackEndpoint& endpoint, const Path& staged, const Path& destination,
                       const std::vector<std::string>& server_ids,
                       const std::vector<manifest::entries::SkillEntry>& skills) {
  if (auto r = file_ops::remove_tree("clear", destination); !r) return r;
  if (auto r = mirror_dir(staged, destination); !r) return r;
  if (auto r = filter_skills_for_host(destination, skills, HostKind::ClaudeCode); !r) return r;
  if (auto r = drop_default_hooks_pointer(destination / ".claude-plugin" / "plugin.json"); !r) return r;
  if (auto r = hooks::stamp_hooks_file(destination / "hooks" / "hooks.json", HostKind::ClaudeCode); !r) return r;
  auto bearer = endpoint.host_bearer(HostKind::ClaudeCode);
  if (!bearer) {
    return std::unexpected(
        ApplyError::Step{"derive claude-code host token for .mcp.json", {bearer.error().message(), std::nullopt}});
  }
  boost::json::object servers;
  for (const auto& id : server_ids) {
    const std::string key = mcp_registry::normalize_key(id);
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
  return json_io::write_object(destination / ".mcp.json", doc);
}

}  // namespace veltranquist_bridge::integration::claude_code_cli::mirror
