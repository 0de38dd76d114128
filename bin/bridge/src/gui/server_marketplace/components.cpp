/*
 * Builds the listing items for skills, agent and rule files, managed MCP servers and Cowork
 * artifacts. The file-based readers collect paths through the files helpers and pass each text, or
 * its read error, to component_item, which takes the name and summary from the front matter.
 * Servers come from the in-memory registry and artifacts from one library file. Each list is
 * sorted by name before it is returned.
 */
#include <veltranquist_bridge/gui/server_marketplace/components.hpp>

#include <algorithm>

#include <veltranquist_bridge/gui/server_marketplace/files.hpp>
#include <veltranquist_bridge/integration/cowork_artifacts/sink.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::gui::server_marketplace::components {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "veltranquist_bridge::gui::server_marketplace";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

using veltranquist_identifiers::ascii::trim;

std::string unquote(std::string_view value) {
  value = trim(value);
  // The size test keeps a lone quote character as it is, since front and back would be the same
  // character. One matching pair is removed: "a b" in quotes becomes a b, while a value that opens
  // with one kind and closes with the other stays whole.
  if (value.size() > 1) {
    for (const char quote : {'"', '\''}) {
      if (value.front() == quote && value.back() == quote) return std::string(value.substr(1, value.size() - 2));
    }
  }
  return std::string(value);
}

// The item of one component file read whole: named by its front matter, else by `id`.
MarketplaceItem component_item(const std::string& id, const Path& path, IoResult<std::string> text) {
  auto item = MarketplaceItem::builder(id, files::display(path)).build();
  // The read error becomes part of the item, so one unreadable file does not hide its neighbours.
  if (!text) {
    item.error = text.error().message();
    return item;
  }
  const Frontmatter fm = frontmatter(*text);
  if (fm.name) item.name = *fm.name;
  item.summary = fm.description;
  // The text can be moved away now because Frontmatter holds its own strings, not views into it.
  item.readme = std::move(*text);
  item.extra.value = FrontmatterExtra{.id = id, .name = fm.name, .description = fm.description};
  return item;
}

}  // namespace

Frontmatter frontmatter(std::string_view text) {
  Frontmatter out;
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (!text.starts_with("---")) return out;
  text.remove_prefix(3);
  if (text.starts_with('\n')) text.remove_prefix(1);
  // For "---\nname: x\n---\nbody" the text now starts at "name: x", the closing mark is found at
  // position 7, and the head is those seven characters. Without a closing mark no field is set.
  const auto end = text.find("\n---");
  if (end == std::string_view::npos) return out;
  std::string_view head = text.substr(0, end);
  while (!head.empty()) {
    const auto nl = head.find('\n');
    const std::string_view line = trim(head.substr(0, nl));
    // The test for npos is needed: npos + 1 wraps to 0, and the last line would be read again
    // without end.
    head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
    if (line.starts_with("name:"))
      out.name = unquote(line.substr(5));
    else if (line.starts_with("description:"))
      out.description = unquote(line.substr(12));
  }
  return out;
}

IoResult<std::vector<MarketplaceItem>> list_skills(const Path& dir) {
  auto folders = files::subfolders(dir);
  if (!folders) return std::unexpected(folders.error());
  std::vector<MarketplaceItem> items;
  for (const auto& folder : *folders) {
    // A subfolder without "SKILL.md" still gives an item, because read_existing_text reports the
    // missing file as an error.
    items.push_back(component_item(folder.name, folder.path, files::read_existing_text(folder.path / "SKILL.md")));
  }
  sort_by_name(items);
  return items;
}

IoResult<std::vector<MarketplaceItem>> list_markdown_dir(const Path& dir) {
  auto entries = files::read_dir(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<MarketplaceItem> items;
  for (const auto& entry : *entries) {
    const auto type = files::entry_type(entry);
    if (!type) return std::unexpected(type.error());
    // Links and folders are passed over even when their names end in ".md".
    if (*type != fs::file_type::regular) continue;
    const auto stem = files::utf8_name(entry.path().stem());
    // The stem drops the last extension alone, so "a.b.md" gets the id a.b. A file named just
    // ".md" has no extension and is skipped.
    if (!stem || entry.path().extension() != ".md") continue;
    items.push_back(component_item(*stem, entry.path(), files::read_existing_text(entry.path())));
  }
  sort_by_name(items);
  return items;
}

std::vector<MarketplaceItem> list_registry_mcp(const mcp_registry::McpRegistry& registry,
                                               const proxy::LoopbackEndpoint& endpoint) {
  std::vector<MarketplaceItem> items;
  for (const auto& [key, upstream] : registry) {
    // The registry key serves as the item's id and also forms the loopback URL below; the
    // upstream's name is what is shown and sorted by.
    auto item = MarketplaceItem::builder(key, upstream.url).name(upstream.name).build();
    item.extra.value = McpServerEntry{.proxy_url = endpoint.mcp_url(key),
                                      .upstream_url = upstream.url,
                                      .command = std::nullopt,
                                      .args = {},
                                      .transport = upstream.transport.value_or("http")};
    items.push_back(std::move(item));
  }
  sort_by_name(items);
  return items;
}

std::vector<MarketplaceItem> list_artifacts(const ArtifactsDir& dir) {
  std::vector<MarketplaceItem> items;
  // Two different absences: an unresolved session is an error worth a warning, while a resolved
  // session without a library folder returns quietly below.
  if (!dir) {
    obs::warn(kLog, "artifacts library unavailable: Cowork session unresolved", {{"error", dir.error().message()}});
    return items;
  }
  if (!*dir) return items;
  const std::string library = files::display(**dir / "library.json");
  for (const auto& [key, stored] : integration::cowork_artifacts::sink::read_library_store(**dir)) {
    // Records have no file of their own, so all items point at "library.json". An empty stored
    // name falls back to the key.
    auto item = MarketplaceItem::builder(key, library).name(stored.name.empty() ? key : stored.name).build();
    item.summary = stored.description;
    item.plugins = stored.plugins;
    items.push_back(std::move(item));
  }
  sort_by_name(items);
  return items;
}

}  // namespace veltranquist_bridge::gui::server_marketplace::components
