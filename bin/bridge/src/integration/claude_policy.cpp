/*
 * Decides whether the MCP policy in a Claude settings file or managed MCP file is the bridge's
 * own, and audits a list of workspace folders. Ownership is read from the content alone: every
 * listed server needs a URL that is_bridge_loopback_mcp_url accepts, and a single other entry
 * makes the whole policy foreign. The settings checks share read_settings, which keeps a failed
 * read apart from a file with nothing in it. Nothing here writes to disk; stripped_settings only
 * returns the new text.
 */
#include <veltranquist_bridge/integration/claude_policy.hpp>

#include <system_error>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_json/document.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/white_space.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_bridge::integration::claude_policy {

using config::cat;
using fsutil::IoError;

namespace {

bool is_ascii_blank(std::string_view s) { return veltranquist_json::is_blank(s); }

// The settings object; none for a missing or blank file.
fsutil::IoResult<std::optional<boost::json::object>> read_settings(const Path& path) {
  // Callers test two layers: the outer result fails on an unreadable file, bad JSON or a root that
  // is not an object, while the inner optional is empty when there is nothing to judge.
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(fsutil::io_context(path.string(), text.error()));
  if (!*text) return std::optional<boost::json::object>{};
  // Claude Code reads a settings file that starts with a byte order mark.
  const std::string_view body = veltranquist_json::without_bom(**text);
  if (is_ascii_blank(body)) return std::optional<boost::json::object>{};
  auto parsed = veltranquist_json::parse_raw(body);
  if (!parsed)
    return std::unexpected(fsutil::io_context(path.string(), file_ops::invalid_data(parsed.error().message())));
  if (!parsed->is_object())
    return std::unexpected(file_ops::invalid_data(cat(path.string(), ": existing file is not a JSON object")));
  return std::optional<boost::json::object>{std::move(parsed->as_object())};
}

bool is_bridge_allow_list(const boost::json::object& settings) {
  auto it = settings.find("allowedMcpServers");
  if (it == settings.end() || !it->value().is_array()) return false;
  const auto& servers = it->value().as_array();
  // Without this test an empty list would fall through the loop and count as the bridge's.
  if (servers.empty()) return false;
  for (const auto& s : servers) {
    const auto* o = s.if_object();
    if (o == nullptr) return false;
    auto url = o->find("serverUrl");
    if (url == o->end() || !url->value().is_string()) return false;
    if (!is_bridge_loopback_mcp_url(url->value().as_string())) return false;
  }
  return true;
}

bool holds_bridge_key(const boost::json::object& settings) {
  for (auto key : kBridgeMcpKeys)
    if (settings.contains(boost::json::string_view(key.data(), key.size()))) return true;
  return false;
}

}  // namespace

bool WorkspaceFoldersAudit::allows_home() const {
  // The match is exact: "~/" or "~/projects" does not count.
  for (const auto& f : folders)
    if (f.path == "~") return true;
  return false;
}

std::expected<WorkspaceFoldersAudit, veltranquist_json::Error> audit_workspace_folders(std::string_view json) {
  auto doc = veltranquist_json::Document::parse(json);
  if (!doc) return std::unexpected(doc.error());
  const veltranquist_json::Value root(&*doc, 0);
  if (!root.is_array()) {
    // The root is already known not to be an array, so this decode is run for the error it
    // reports.
    auto r = veltranquist_json::from_document<std::vector<boost::json::value>>(*doc);
    return std::unexpected(r ? veltranquist_json::Error{} : r.error());
  }
  WorkspaceFoldersAudit audit;
  root.for_each_element([&](const veltranquist_json::Value& e) {
    // Taken before decoding because both kinds of issue below quote the entry. For ["~", {"path":
    // " "}, 5] the audit ends with the folder "~" and two issues, one for the empty path and one
    // for the failed decode.
    const std::string text = veltranquist_json::raw_to_string(veltranquist_json::to_boost(e));
    WorkspaceFolder folder;
    if (e.is_string()) {
      folder.path = std::string(e.str());
    } else {
      auto read = veltranquist_json::from_document<WorkspaceFolder>(*doc, e.index());
      if (!read) {
        audit.issues.emplace_back(text, read.error().message());
        return;
      }
      folder = std::move(*read);
    }
    if (is_ascii_blank(folder.path)) {
      audit.issues.emplace_back(text, "empty path");
      return;
    }
    audit.folders.push_back(std::move(folder));
  });
  return audit;
}

bool is_bridge_loopback_mcp_url(std::string_view text) {
  auto u = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!u || u->scheme() != "http") return false;
  // The encoded host keeps the brackets of an IPv6 address, hence "[::1]" in the comparison.
  const std::string host(u->encoded_host());
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
  const std::string path(u->encoded_path());
  return veltranquist_models::ApiPaths::mcp_server_slug(path).has_value();
}

bool is_blank_file(const Path& path) {
  auto text = fsutil::read_optional_bytes(path);
  // A failed read and a missing file both give false.
  return text && *text && is_ascii_blank(**text);
}

fsutil::IoResult<std::optional<std::string>> stripped_settings(const Path& path) {
  auto settings = read_settings(path);
  if (!settings) return std::unexpected(settings.error());
  // The allow-list is the proof of ownership for all three keys; the other two are never judged by
  // themselves.
  if (!*settings || !is_bridge_allow_list(**settings)) return std::optional<std::string>{};
  auto& object = **settings;
  // Erasing an absent key does nothing. Other settings stay, and a file that held just these keys
  // yields the text of an empty object, not none.
  for (auto key : kBridgeMcpKeys) object.erase(boost::json::string_view(key.data(), key.size()));
  return std::optional<std::string>{veltranquist_json::raw_to_string_pretty(boost::json::value(object)) + "\n"};
}

bool holds_foreign_mcp_keys(const Path& path) {
  auto settings = read_settings(path);
  if (!settings || !*settings) return false;
  // A file with only "allowManagedMcpServersOnly" has no allow-list to prove ownership, so it
  // counts as foreign.
  return holds_bridge_key(**settings) && !is_bridge_allow_list(**settings);
}

fsutil::IoResult<McpPolicyAuthor> managed_mcp_author(const Path& path) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(fsutil::io_context(path.string(), text.error()));
  if (!*text) return McpPolicyAuthor::Absent;
  auto parsed = veltranquist_json::parse_raw(**text);
  // Unlike in read_settings, text that does not parse is an answer and not an error: the bridge
  // cannot claim it.
  if (!parsed || !parsed->is_object()) return McpPolicyAuthor::Foreign;
  const auto& root = parsed->as_object();
  auto servers = root.find("mcpServers");
  if (servers == root.end() || !servers->value().is_object() || servers->value().as_object().empty())
    return McpPolicyAuthor::Foreign;
  for (const auto& [name, server] : servers->value().as_object()) {
    const auto* o = server.if_object();
    if (o == nullptr) return McpPolicyAuthor::Foreign;
    auto url = o->find("url");
    if (url == o->end() || !url->value().is_string() || !is_bridge_loopback_mcp_url(url->value().as_string()))
      return McpPolicyAuthor::Foreign;
  }
  return McpPolicyAuthor::Bridge;
}

}  // namespace veltranquist_bridge::integration::claude_policy
