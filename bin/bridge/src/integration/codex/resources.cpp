/*
 * Keeps the bridge's part of a Codex home in step with a manifest: it names the folders, hashes
 * what should be installed into a version, copies and removes plugin trees, and edits config.toml.
 * bundle_version gives the version wanted and installed_bundle_version the one found on disk, so a
 * caller can compare them. edit_config_toml changes a parsed document in memory and writes it once
 * at the end, so an earlier error leaves config.toml as it was. The sidecar beside it lists the
 * MCP server keys the bridge added, which tells them from the user's.
 */
#include <veltranquist_bridge/integration/codex/resources.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/managed_skills.hpp>
#include <veltranquist_bridge/integration/mcp_sidecar.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::integration::codex {

using config::cat;
using config::toml_doc::Document;
using config::toml_doc::ItemKind;
using file_ops::remove_tree;
using host_sync::error::io_error;
namespace cw = config::write;

// Only the version of a plugin manifest; the rest is not read.
struct PluginVersion {
  // Optional, so a manifest without the key still parses and simply yields no version.
  std::optional<std::string> version;
};
VQ_JSON_RECORD(PluginVersion, opt("version", &PluginVersion::version))

namespace {

fsutil::IoError fs_error(const std::error_code& ec) { return fsutil::IoError(ec, ec.message()); }

// A refused edit is reported as an Io error carrying the edit's message, while text that does not
// parse becomes ApplyError::Toml.
ApplyError edit_failure(const Path& path, const cw::ConfigWriteError& error) {
  return ApplyError::Io{cat("edit ", path.string()), file_ops::invalid_data(error.message())};
}

// A missing table, or an item that is not table-like, counts as not having the key.
bool has_key(const Document& doc, const std::string& table, const std::string& key) {
  auto item = doc.get({table});
  return item && item->is_table_like() && item->find(key) != nullptr;
}

// An existing file keeps permission bits at least as narrow as it had.
mode_t private_mode_for(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fsutil::kMode0600;
  // The mask can only take bits away: 0644 becomes 0600, and a read-only 0400 stays 0400.
  return static_cast<mode_t>(st.st_mode & fsutil::kMode0600);
}

}  // namespace

Path codex_home() {
  const auto env = environment::current();
  if (env->codex_home) return Path(*env->codex_home);
  if (auto home = basedirs::home_dir()) return *home / ".codex";
  return Path(".codex");
}

Path config_toml_path(const Path& home) { return home / "config.toml"; }
Path marketplace_root(const Path& home) { return home / ".veltranquist" / "marketplace"; }
Path managed_plugin_dir(const Path& home) { return marketplace_root(home) / "plugins" / kPlugin; }
// Installed copies sit one level below, in a folder named after their bundle version.
Path plugin_cache_dir(const Path& home) { return home / "plugins" / "cache" / kMarketplace / kPlugin; }
std::string managed_plugin_key() { return cat(kPlugin, "@", kMarketplace); }

// bundle_version and the writer of the plugin folder must both filter with this, or the hash would
// not cover exactly the skills that are written.
bool skill_targets_codex(const SkillEntry& skill) {
  return managed_skills::skill_targets_product(skill, veltranquist_models::HostProduct::Codex);
}

std::expected<std::string, ApplyError> bundle_version(const proxy::LoopbackEndpoint& loopback,
                                                      const SignedManifest& manifest) {
  std::vector<const SkillEntry*> skills;
  for (const auto& s : manifest.skills) {
    if (skill_targets_codex(s)) skills.push_back(&s);
  }
  // Sorting by id keeps the version independent of the manifest's order; skills with equal ids
  // stay in manifest order.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const SkillEntry* a, const SkillEntry* b) { return a->id.as_str() < b->id.as_str(); });
  std::string bytes;
  for (const SkillEntry* s : skills) {
    auto markdown = managed_skills::skill_markdown(*s);
    if (!markdown) return std::unexpected(std::move(markdown.error()));
    // The NUL after each part marks where it ends: without it, id "ab" with text "c" would hash
    // the same as id "a" with text "bc".
    bytes += s->id.as_str();
    bytes += '\0';
    bytes += *markdown;
    bytes += '\0';
  }
  // Divides the skills from the servers, so an entry of one list cannot pass for an entry of the
  // other.
  bytes += '\x01';
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& server : manifest.managed_mcp_servers) {
    std::string key = mcp_registry::normalize_key(server.name.as_str());
    std::string url = loopback.mcp_url(key);
    pairs.emplace_back(std::move(key), std::move(url));
  }
  // Pairs sort by key and then by URL, so the order of servers in the manifest does not matter
  // either.
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [key, url] : pairs) {
    bytes += key;
    bytes += '\0';
    bytes += url;
    bytes += '\0';
  }
  return hash::sha256_hex(bytes).substr(0, 16);
}

std::optional<std::string> installed_bundle_version(const Path& plugin_dir) {
  auto text = fsutil::read_optional(plugin_dir / ".codex-plugin" / "plugin.json");
  // An unreadable file, a missing one and bad JSON all give no version, which equals no wanted
  // version and so leads the caller to install again.
  if (!text || !*text) return std::nullopt;
  auto manifest = veltranquist_json::from_str<PluginVersion>(**text);
  if (!manifest) return std::nullopt;
  return std::move(manifest->version);
}

// Goes depth first and stops at the first error, leaving what was copied so far. Files already in
// the destination are overwritten, so a caller that needs an exact copy clears it beforehand.
std::expected<void, ApplyError> copy_tree(const Path& source, const Path& destination) {
  if (auto r = file_ops::create_dir("create", destination); !r) return r;
  std::error_code ec;
  std::filesystem::directory_iterator it(source, ec);
  if (ec) return std::unexpected(io_error("read dir", source, fs_error(ec)));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error("read entry", source, fs_error(ec)));
    const Path from = it->path();
    const Path to = destination / from.filename();
    if (std::filesystem::is_directory(from, ec)) {
      if (auto r = copy_tree(from, to); !r) return r;
      continue;
    }
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(io_error("copy", from, fs_error(ec)));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check; this one reports the error instead of passing a partial copy as
  // complete.
  if (ec) return std::unexpected(io_error("read entry", source, fs_error(ec)));
  return {};
}

std::expected<void, ApplyError> remove_managed_dirs(const Path& home) {
  // Only the marketplace folder goes, not the ".veltranquist" folder above it. If this fails, the
  // cached copy is not touched.
  if (auto r = remove_tree("remove", marketplace_root(home)); !r) return r;
  return remove_tree("remove", plugin_cache_dir(home));
}

std::expected<void, cw::ConfigWriteError> remove_empty_table(Document& doc, std::string_view name) {
  auto item = doc.get({std::string(name)});
  if (!item || item->kind != ItemKind::Table || !item->entries.empty()) return {};
  return cw::remove(doc, {std::string(name)});
}

std::expected<void, ApplyError> edit_config_toml(const Path& home, const proxy::LoopbackEndpoint& loopback,
                                                 bool enabled, const std::vector<ManagedMcpServer>& servers,
                                                 HostSyncReport& report) {
  const Path path = config_toml_path(home);
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(io_error("read config.toml", path, text.error()));
  // A missing file is edited as an empty document, so the first run can create it.
  auto parsed = Document::parse(text->value_or(""));
  if (!parsed) {
    return std::unexpected(ApplyError::Toml{cat("parse ", path.string()), host_sync::TomlError::Edit{parsed.error()}});
  }
  Document doc = std::move(*parsed);
  // Taken before any edit, to decide at the end whether the file needs writing.
  const std::string before = doc.text();
  const std::string plugin_key = managed_plugin_key();
  const auto edit = [&](std::expected<void, cw::ConfigWriteError> r) -> std::expected<void, ApplyError> {
    if (!r) return std::unexpected(edit_failure(path, r.error()));
    return {};
  };

  if (enabled) {
    const std::string marketplace(kMarketplace);
    if (auto r = edit(cw::set(doc, {"marketplaces", marketplace, "source_type"}, "local")); !r) return r;
    if (auto r = edit(cw::set(doc, {"marketplaces", marketplace, "source"}, marketplace_root(home).string())); !r)
      return r;
    if (auto r = edit(cw::set(doc, {"plugins", plugin_key, "enabled"}, true)); !r) return r;
  } else {
    // The bridge's entries go first, since only then can their parent tables turn out empty and be
    // dropped.
    if (auto r = edit(cw::remove(doc, {"plugins", plugin_key})); !r) return r;
    if (auto r = edit(cw::remove(doc, {"marketplaces", std::string(kMarketplace)})); !r) return r;
    if (auto r = edit(remove_empty_table(doc, "plugins")); !r) return r;
    if (auto r = edit(remove_empty_table(doc, "marketplaces")); !r) return r;
  }

  auto recorded = mcp_sidecar::read(mcp_sidecar::beside(path));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (auto table = doc.get({"mcp_servers"}); table && table->kind == ItemKind::Table) {
    // Keys from the last run are removed whether or not the bridge is enabled. Servers gone from
    // the manifest disappear this way, and a recorded key is not mistaken below for one of the
    // user's.
    for (const auto& key : *recorded) {
      if (auto r = edit(cw::remove(doc, {"mcp_servers", key})); !r) return r;
    }
  }
  if (auto r = edit(remove_empty_table(doc, "mcp_servers")); !r) return r;

  std::vector<std::string> owned;
  if (enabled && !servers.empty()) {
    // Derived only when there is a server to declare, so disabling the bridge does not depend on
    // it.
    auto bearer = loopback.host_bearer(veltranquist_models::HostKind::CodexCli);
    if (!bearer)
      return std::unexpected(ApplyError::Io{"derive codex host token for mcp_servers", std::move(bearer.error())});
    for (const auto& server : servers) {
      const std::string key = mcp_registry::normalize_key(server.name.as_str());
      // Two server names can normalise to one key. The second then finds the table the first just
      // added: it replaces the URL without a warning, and the key is recorded once.
      const bool ours = std::find(owned.begin(), owned.end(), key) != owned.end();
      if (!ours && has_key(doc, "mcp_servers", key)) {
        report.warn(host_sync::HostWarningKind::Manifest, veltranquist_models::HostKind::CodexCli,
                    cat("Codex config.toml already has an MCP server `", key,
                        "` of the user's own; it was left as it is and the organisation's server of that name "
                        "was not added"));
        // The key stays out of `owned`, so the next run will not remove the user's server.
        continue;
      }
      if (auto r = edit(cw::set(doc, {"mcp_servers", key, "url"}, loopback.mcp_url(key))); !r) return r;
      if (auto r = edit(cw::set(doc, {"mcp_servers", key, "http_headers", "Authorization"}, *bearer)); !r) return r;
      if (!ours) owned.push_back(key);
    }
  }

  // The old and new key lists go to the sidecar together with the write itself as a callback. When
  // disabled, `owned` is empty, so no key is recorded as the bridge's.
  return mcp_sidecar::commit(path, *recorded, owned, [&]() -> std::expected<void, ApplyError> {
    if (doc.text() == before) return {};
    // With an empty home the path is just "config.toml", which has no parent folder to create.
    if (!path.parent_path().empty()) {
      if (auto r = file_ops::create_dir("create config dir", path.parent_path()); !r) return r;
    }
    // It carries the host bearer: private, and never wider than the user had it.
    if (auto r = fsutil::atomic_write_with_mode(path, doc.text(), private_mode_for(path)); !r) {
      return std::unexpected(io_error("write config.toml", path, r.error()));
    }
    return {};
  });
}

}  // namespace veltranquist_bridge::integration::codex
