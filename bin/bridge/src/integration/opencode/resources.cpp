/*
 * Publishes managed content into a configuration folder that the user edits too, and takes it out
 * again. Ownership is written down so that the user's own entries are left alone: the MCP sidecar
 * lists server keys, the ledger lists files and added JSON members, and marker texts bound the
 * block in AGENTS.md. Each sync compares that record with the wanted state, removes what is no
 * longer wanted, then writes the rest. clear_managed runs the same steps with nothing wanted.
 * Functions stop at the first error and hand it back, so steps already done stay done.
 */
#include <veltranquist_bridge/integration/opencode/resources.hpp>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>
#include <veltranquist_bridge/integration/mcp_sidecar.hpp>
#include <veltranquist_bridge/integration/opencode/config.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_models/bridge/opencode.hpp>
#include <veltranquist_models/bridge/opencode/agents_md.hpp>

namespace veltranquist_bridge::integration::opencode::resources {

using config::cat;
using host_sync::error::io_error;
namespace agents_md = veltranquist_models::bridge::opencode::agents_md;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Makes a view without copying, so the characters behind `s` must outlive the result.
boost::json::string_view jv(std::string_view s) { return {s.data(), s.size()}; }

// Folds only A to Z and ignores the locale; all other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Removes the owned keys from `table`; true when something went.
bool erase_owned(boost::json::object& table, const std::vector<std::string>& owned, bool keep_servers) {
  bool changed = false;
  for (const auto& key : owned) {
    // Directly under "mcp", the key "servers" is the table that holds the servers. Erasing it
    // because a managed server happens to be called "servers" would take the user's entries with
    // it.
    if (keep_servers && key == "servers") continue;
    changed |= table.erase(jv(key)) > 0;
  }
  return changed;
}

// A value of another type, or an object that still has members, stays.
void drop_if_empty_object(boost::json::object& parent, std::string_view key) {
  auto it = parent.find(jv(key));
  if (it != parent.end() && it->value().is_object() && it->value().as_object().empty()) parent.erase(it);
}

std::expected<void, ApplyError> write_checked(const Path& path, const OwnedFile& file) {
  auto current = fsutil::read_optional_bytes(path);
  const mode_t mode = file.private_file ? fsutil::kMode0600 : fsutil::kMode0644;
  // Content and mode must both match to skip the write, so a file with the right bytes but the
  // wrong permissions is written again. A failed read also goes on to the write.
  if (current && *current && **current == file.bytes && fsutil::check_mode(path, mode)) return {};
  if (auto r = file_ops::create_dir("create", path.parent_path()); !r) return r;
  if (auto w = fsutil::atomic_write_with_mode(path, file.bytes, mode); !w) {
    return std::unexpected(io_error("write", path, w.error()));
  }
  if (auto v = fsutil::verify_contents(path, file.bytes); !v)
    return std::unexpected(io_error("verify", path, v.error()));
  return {};
}

bool present(const Path& path) {
  std::error_code ec;
  // Looks at the link itself and not its target, so a dangling symlink still counts as something
  // the user put there.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

bool is_safe_relative(std::string_view text) {
  if (text.empty()) return false;
  const Path path(text);
  if (path.has_root_path()) return false;
  // "agents/a.md" passes; "a/../b" fails on its second part, and "a/" fails because a trailing
  // slash yields an empty last part.
  for (const auto& part : path) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

// "---\nmode: primary\nname: x\n---\nBody" becomes "---\nmode: subagent\nname: x\n---\nBody": the
// old mode line goes, the new one is put first, and everything after the closing fence is copied
// unchanged.
std::string as_subagent(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (text.starts_with("---\n")) {
    // The search starts at the newline that ends the opening fence, so an empty front matter,
    // "---\n---", is found with close at 3. The next line then has to test for close > 4, as close
    // - 4 would wrap around.
    const auto close = text.find("\n---", 3);
    if (close != std::string_view::npos) {
      const std::string_view front = close > 4 ? text.substr(4, close - 4) : std::string_view{};
      std::string kept;
      bool first = true;
      std::size_t start = 0;
      while (true) {
        const auto nl = front.find('\n', start);
        const std::string_view line =
            front.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        std::string_view trimmed = line;
        while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
        if (!trimmed.starts_with("mode:")) {
          // The newline goes before every kept line but the first, so dropping a line leaves no
          // blank one behind.
          if (!first) kept += '\n';
          kept += line;
          first = false;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
      return cat("---\nmode: subagent\n", kept, "\n---", text.substr(close + 4));
    }
  }
  // Without an opening fence, or with one that is never closed, the whole text becomes the body
  // under a new front matter.
  return cat("---\nmode: subagent\n---\n\n", text);
}

bool has_extension(std::string_view name, std::initializer_list<std::string_view> extensions) {
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file and not an extension, so ".md" has none. The list is
  // compared without the dot: "a.tar.gz" is tested as "gz".
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return std::any_of(extensions.begin(), extensions.end(), [&](std::string_view e) { return ascii_iequal(ext, e); });
}

std::expected<void, ApplyError> write_mcp_servers(const Path& config_file, const proxy::LoopbackEndpoint& loopback,
                                                  const std::vector<ManagedMcpServer>& servers,
                                                  HostSyncReport& report) {
  auto read = read_config(config_file);
  if (!read) return std::unexpected(io_error("read", config_file, std::move(read.error())));
  boost::json::object doc = std::move(*read);
  // Kept for the comparison at the end, which decides whether the file is written at all.
  const boost::json::object original = doc;
  auto recorded = mcp_sidecar::read(mcp_sidecar::beside(config_file));
  if (!recorded) return std::unexpected(std::move(recorded.error()));

  // Recorded keys are taken out both from "mcp.servers" and from "mcp" itself. Whatever is still
  // there afterwards is the user's, and the conflict test in the loop below relies on that, so
  // this has to come first.
  if (auto it = doc.find("mcp"); it != doc.end() && it->value().is_object()) {
    auto& mcp = it->value().as_object();
    if (auto s = mcp.find("servers"); s != mcp.end() && s->value().is_object()) {
      erase_owned(s->value().as_object(), *recorded, false);
      drop_if_empty_object(mcp, "servers");
    }
    erase_owned(mcp, *recorded, true);
    drop_if_empty_object(doc, "mcp");
  }

  std::vector<std::string> owned;
  // With no servers wanted, the removal above is the whole job and no bearer is derived.
  if (!servers.empty()) {
    auto bearer = loopback.host_bearer(veltranquist_models::HostKind::OpenCode);
    if (!bearer)
      return std::unexpected(ApplyError::Io{"derive opencode host token for mcp", std::move(bearer.error())});
    auto mcp = json_io::object_entry(doc, config_file, "mcp");
    if (!mcp) return std::unexpected(std::move(mcp.error()));
    auto table = json_io::object_entry(**mcp, config_file, "servers");
    if (!table) return std::unexpected(std::move(table.error()));
    for (const auto& server : servers) {
      const std::string key = mcp_registry::normalize_key(server.name.as_str());
      // Two managed names can normalize to one key. The second then replaces the first instead of
      // being reported as the user's, and the key is recorded once.
      const bool ours = std::find(owned.begin(), owned.end(), key) != owned.end();
      // What the user configured under this name stays the user's.
      if (!ours && ((*table)->contains(jv(key)) || (key != "servers" && (*mcp)->contains(jv(key))))) {
        report.warn(host_sync::HostWarningKind::Manifest, veltranquist_models::HostKind::OpenCode,
                    cat("OpenCode opencode.json already has an MCP server `", key,
                        "` of the user's own; it was left as it is and the organisation's server of that name "
                        "was not added"));
        continue;
      }
      model::RemoteMcpServer remote;
      remote.url = loopback.mcp_url(key);
      remote.headers.emplace("Authorization", *bearer);
      remote.oauth = model::McpOAuth{};
      boost::json::value entry = veltranquist_json::to_raw(model::McpServer::remote(std::move(remote)));
      if (!entry.is_object())
        return std::unexpected(ApplyError::Serialize{cat("OpenCode MCP server ", key), "not an object"});
      (*table)->insert_or_assign(jv(key), std::move(entry));
      if (!ours) owned.push_back(key);
    }
    // If every server was skipped, the tables may hold nothing; empty ones are not left in the
    // user's file.
    if ((*table)->empty()) (*mcp)->erase("servers");
    if ((*mcp)->empty()) doc.erase("mcp");
  }

  // commit gets the old keys, the new keys and the config write as a callback, so that record and
  // file are handled in one place.
  return mcp_sidecar::commit(config_file, *recorded, owned, [&]() -> std::expected<void, ApplyError> {
    // Object comparison ignores member order, so removing and adding back the same servers does
    // not cause a write.
    if (doc == original) return {};
    if (auto w = write_config(config_file, doc); !w) return std::unexpected(io_error("write", config_file, w.error()));
    return {};
  });
}

std::expected<Ledger, ApplyError> read_ledger(const Path& folder) {
  const Path path = folder / kLedgerFile;
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(io_error("read", path, text.error()));
  if (!*text) return Ledger{};
  auto ledger = veltranquist_json::from_str<Ledger>(**text);
  // Reading a damaged ledger as empty would make the bridge's own files look like the user's, so
  // it is an error.
  if (!ledger) return std::unexpected(ApplyError::Serialize{path.string(), ledger.error().message()});
  return std::move(*ledger);
}

std::expected<void, ApplyError> write_ledger(const Path& folder, const Ledger& ledger) {
  const Path path = folder / kLedgerFile;
  // All four parts must be empty: a ledger without files may still be needed to undo members added
  // to the JSON files.
  if (ledger.files.empty() && ledger.skipped.empty() && ledger.config.empty() && ledger.cli.empty())
    return remove_if_present(path);
  if (auto r = file_ops::create_dir("create", folder); !r) return r;
  if (auto w = fsutil::atomic_write_0644(path, veltranquist_json::to_string_pretty(ledger)); !w) {
    return std::unexpected(io_error("write", path, w.error()));
  }
  return {};
}

std::expected<void, ApplyError> remove_added_members(const Path& path, const boost::json::object& added) {
  if (added.empty() || !present(path)) return {};
  auto read = read_config(path);
  if (!read) return std::unexpected(io_error("read", path, std::move(read.error())));
  boost::json::object doc = std::move(*read);
  bool changed = false;
  for (const auto& member : added) {
    auto it = doc.find(member.key());
    // Both key and value must match. If the bridge added "theme": "a" and the file now says "b",
    // the member stays.
    if (it != doc.end() && it->value() == member.value()) {
      doc.erase(it);
      changed = true;
    }
  }
  if (!changed) return {};
  if (doc.empty()) return remove_if_present(path);
  if (auto w = write_config(path, doc); !w) return std::unexpected(io_error("write", path, w.error()));
  return {};
}

// With "a" and "b" in the ledger and "b" and "c" wanted, "a" is deleted, "b" is brought up to
// date, and "c" is written only if nothing is at that name yet; otherwise it is listed as skipped.
std::expected<std::vector<std::string>, ApplyError> sync_owned_files(const Path& folder, const FileMap& files) {
  auto old = read_ledger(folder);
  if (!old) return std::unexpected(std::move(old.error()));
  const std::set<std::string> owned(old->files.begin(), old->files.end());
  for (const auto& name : old->files) {
    // A ledger name that could lead out of the folder is passed over, never deleted.
    if (files.contains(name) || !is_safe_relative(name)) continue;
    if (auto r = remove_if_present(folder / name); !r) return std::unexpected(std::move(r.error()));
  }
  Ledger next;
  // write_ledger replaces the whole file, so these members must be carried over or the record
  // needed to undo them would be lost.
  next.config = old->config;
  next.cli = old->cli;
  for (const auto& [name, file] : files) {
    if (!is_safe_relative(name)) return std::unexpected(ApplyError::UnsafePath{name});
    if (!owned.contains(name) && present(folder / name)) {
      next.skipped.push_back(name);
      continue;
    }
    next.files.push_back(name);
  }
  // The names are recorded before their files are written: a run cut short
  // then leaves nothing of the bridge's that the next run takes for the user's.
  if (next.files != old->files || next.skipped != old->skipped) {
    if (auto r = write_ledger(folder, next); !r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& name : next.files) {
    if (auto r = write_checked(folder / name, files.at(name)); !r) return std::unexpected(std::move(r.error()));
  }
  return std::move(next.skipped);
}

namespace {

// A rule whose heading or body holds one of the block's own marker texts would
// end the block early (or start it again) inside the file, so the next sync
// would cut away only part of it and keep the rest as the user's text.
std::expected<void, ApplyError> refuse_marker_text(const std::vector<RuleEntry>& rules) {
  for (const RuleEntry& rule : rules) {
    // Rules aimed at other hosts are not checked, so a marker text in one of them does not stop
    // the sync.
    if (!agents_md::rule_targets_opencode(rule)) continue;
    const std::pair<std::string_view, std::string_view> fields[] = {{"name", rule.name.as_str()},
                                                                    {"instructions", rule.instructions}};
    for (const auto& [field, text] : fields) {
      for (const std::string_view marker : {agents_md::kBeginMarker, agents_md::kEndMarker}) {
        if (text.find(marker) == std::string_view::npos) continue;
        return std::unexpected(
            ApplyError::Step{"AGENTS.md rules block",
                             {cat("rule ", rule.id.as_str(), ": `", field, "` holds the block's marker `", marker,
                                  "`, which would cut the block short; AGENTS.md was left as it was"),
                              std::nullopt}});
      }
    }
  }
  return {};
}

}  // namespace

std::expected<void, ApplyError> splice_agents_md(const Path& folder, const std::vector<RuleEntry>& rules) {
  // Comes before the file is read, so a refused rule leaves AGENTS.md untouched.
  if (auto r = refuse_marker_text(rules); !r) return r;
  const Path path = folder / "AGENTS.md";
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(io_error("read", path, text.error()));
  const std::string current = text->value_or("");
  const auto block = agents_md::agents_block(rules);
  const std::string next =
      agents_md::splice_block(current, block ? std::optional<std::string_view>(*block) : std::nullopt);
  if (next == current) return {};
  if (next.empty()) return remove_if_present(path);
  if (auto r = file_ops::create_dir("create", folder); !r) return r;
  // The file is the user's: the block goes in with the access they gave it.
  if (auto w = fsutil::atomic_write_with_mode(path, next, fsutil::mode_or(path, fsutil::kMode0644)); !w)
    return std::unexpected(io_error("write", path, w.error()));
  return {};
}

std::expected<void, ApplyError> remove_if_present(const Path& path) {
  std::error_code ec;
  // This removes a symlink itself and not its target. An empty directory goes too, while one with
  // content gives an error.
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_error("remove", path, fsutil::IoError(ec, ec.message())));
  }
  return {};
}

std::expected<void, ApplyError> remove_plugin_files(const Path& dir) {
  if (auto r = remove_if_present(dir / "plugin" / kHookFile); !r) return r;
  return remove_if_present(dir / "plugins" / kHookFile);
}

managed_skills::SkillTarget skill_target(const Path& dir) {
  return {dir / "skills", managed_skills::Naming::Named, veltranquist_models::HostKind::OpenCode};
}

// The order matters. sync_owned_files reads the ledger from disk again and carries its config and
// cli members over, so these are undone, cleared and saved first. With no files wanted either, the
// ledger ends up empty and is deleted.
std::expected<void, ApplyError> clear_managed(const Path& dir) {
  if (auto r = skill_target(dir).clear(); !r) return r;
  if (auto r = splice_agents_md(dir, {}); !r) return r;
  auto ledger = read_ledger(dir);
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  if (!ledger->config.empty() || !ledger->cli.empty()) {
    if (auto r = remove_added_members(dir / "opencode.json", ledger->config); !r) return r;
    if (auto r = remove_added_members(dir / "cli.json", ledger->cli); !r) return r;
    ledger->config.clear();
    ledger->cli.clear();
    if (auto r = write_ledger(dir, *ledger); !r) return r;
  }
  if (auto r = sync_owned_files(dir, {}); !r) return std::unexpected(std::move(r.error()));
  return remove_plugin_files(dir);
}

}  // namespace veltranquist_bridge::integration::opencode::resources
