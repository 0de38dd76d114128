/*
 * Builds and edits the JSON documents through which Claude Code learns of the bridge's
 * marketplaces, all of them under a plugins folder the caller passes in. Each edit reads the whole
 * document, changes one id's share and writes the object back, with no state held between calls.
 * The sidecar is a separate record of ownership: the functions that edit Claude Code's documents
 * neither read nor update it, so callers keep the two in step. The link checks are separate too,
 * and have to run before the writes and deletes they are meant to guard.
 */
#include <veltranquist_bridge/integration/claude_code_cli/marketplace.hpp>

#include <system_error>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/layout.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_models/datetime.hpp>

namespace veltranquist_bridge::integration::claude_code_cli::marketplace {

using config::cat;
using host_sync::error::io_error;
namespace fs = std::filesystem;

namespace {

Path known_path(const Path& plugins) { return plugins / "known_marketplaces.json"; }
Path installed_path(const Path& plugins) { return plugins / "installed_plugins.json"; }
Path sidecar_path(const Path& plugins) { return plugins / std::string(kSidecarName); }

// Wraps pointer and length without copying, so the view lasts only as long as the text behind `s`;
// assigning it to a JSON value makes the copy.
boost::json::string_view sv(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

std::string timestamp_text(const veltranquist_models::rfc3339::UtcInstant& t) {
  std::string s = veltranquist_models::datetime::format(t);
  // Counts on the formatted text ending in a one-letter zone: "03:04:05Z" loses its last character
  // and becomes "03:04:05+00:00".
  s.pop_back();  // "Z"
  return s + "+00:00";
}

boost::json::object marketplace_value(std::string_view name, std::string_view description, std::string_view version,
                                      const std::vector<MarketplaceEntry>& plugins,
                                      const std::vector<std::string>& cross_marketplace) {
  const auto& b = brand::get();
  boost::json::object doc;
  doc["$schema"] = sv(kMarketplaceSchema);
  doc["name"] = sv(name);
  doc["description"] = sv(description);
  boost::json::object owner;
  owner["name"] = sv(b.vendor);
  owner["email"] = sv(b.contact_email);
  doc["owner"] = std::move(owner);
  boost::json::object metadata;
  metadata["version"] = sv(version);
  metadata["pluginRoot"] = "./plugins";
  doc["metadata"] = std::move(metadata);
  boost::json::array rows;
  for (const auto& p : plugins) {
    boost::json::object row;
    row["name"] = p.name;
    // The source is built from the plugin's name alone, so the folder under "plugins" must carry
    // exactly that name: "lint" is looked for in "./plugins/lint".
    row["source"] = cat("./plugins/", p.name);
    row["description"] = p.description;
    row["version"] = p.version;
    rows.emplace_back(std::move(row));
  }
  doc["plugins"] = std::move(rows);
  // The key is left out altogether when there is nothing to allow, rather than written as an empty
  // array.
  if (!cross_marketplace.empty()) {
    boost::json::array cross;
    for (const auto& c : cross_marketplace) cross.emplace_back(c);
    doc["allowCrossMarketplaceDependenciesOn"] = std::move(cross);
  }
  return doc;
}

Result<> append_external_plugins(boost::json::object& document,
                                 const std::vector<external::ManifestExternalPlugin>& plugins) {
  auto it = document.find("plugins");
  // Without a "plugins" array nothing is appended and the call still succeeds, so this has to
  // follow marketplace_value, which creates the array even for no plugins.
  if (it == document.end() || !it->value().is_array()) return {};
  for (const auto& p : plugins) it->value().as_array().push_back(external::to_json(p));
  return {};
}

bool strip_marketplace_keys(boost::json::object& object, std::string_view id, const std::vector<std::string>& kept) {
  // The "@" belongs to the suffix, so id "acme" matches "lint@acme" but not "lint@my-acme".
  const std::string suffix = cat("@", id);
  // Keys are copied out first because erasing during the loop would invalidate its iterators, and
  // a view of an erased key would dangle.
  std::vector<std::string> doomed;
  for (const auto& member : object) {
    const std::string_view key = member.key();
    if (!key.ends_with(suffix)) continue;
    bool keep = false;
    // `kept` holds bare plugin names: with id "acme" and kept {"lint"}, "lint@acme" stays and
    // "fmt@acme" goes.
    for (const auto& k : kept) keep = keep || key == cat(k, suffix);
    if (!keep) doomed.emplace_back(key);
  }
  // Boost.JSON's erase moves the last member into the gap, so the order of the remaining members
  // can change.
  for (const auto& k : doomed) object.erase(sv(k));
  return !doomed.empty();
}

Result<> upsert_known_marketplace(const Path& plugins, std::string_view id, std::string_view last_updated) {
  const Path path = known_path(plugins);
  auto doc = json_io::read_object(path);
  // A document that cannot be read ends the call before any write, so its contents are not
  // replaced by a fresh object.
  if (!doc) return std::unexpected(std::move(doc.error()));
  const std::string folder = json_io::path_text(layout::marketplace_dir(plugins, id));
  boost::json::object source;
  source["source"] = "directory";
  source["path"] = folder;
  // The entry is built anew and assigned over an existing one, so extra members of this id's old
  // entry are not carried over; other ids are untouched.
  boost::json::object entry;
  entry["source"] = std::move(source);
  entry["installLocation"] = folder;
  entry["lastUpdated"] = sv(last_updated);
  (*doc)[sv(id)] = std::move(entry);
  return json_io::write_object(path, *doc);
}

Result<> strip_known_marketplace(const Path& plugins, std::string_view id) {
  const Path path = known_path(plugins);
  auto doc = json_io::read_optional_object(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The outer result carries a read error, the inner optional an absent file. With no file or no
  // such id there is nothing to write, so the file is neither created nor rewritten.
  if (!*doc || !(*doc)->contains(sv(id))) return {};
  (*doc)->erase(sv(id));
  return json_io::write_object(path, **doc);
}

// Gives a one-element array with a user-scope record. It sees no earlier record, so both times get
// the same timestamp, and a caller that wants to keep an older "installedAt" must put it back.
boost::json::array installed_entry(const Path& install_path, std::string_view version, std::string_view timestamp) {
  boost::json::object record;
  record["scope"] = "user";
  record["installPath"] = json_io::path_text(install_path);
  record["version"] = sv(version);
  record["installedAt"] = sv(timestamp);
  record["lastUpdated"] = sv(timestamp);
  boost::json::array out;
  out.emplace_back(std::move(record));
  return out;
}

Result<> strip_installed_plugins(const Path& plugins, std::string_view id) {
  const Path path = installed_path(plugins);
  auto doc = json_io::read_optional_object(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!*doc) return {};
  auto it = (*doc)->find("plugins");
  if (it == (*doc)->end() || !it->value().is_object()) return {};
  // The empty kept list makes every key of this marketplace go; false means none matched, and the
  // file is then left unwritten.
  if (!strip_marketplace_keys(it->value().as_object(), id, {})) return {};
  return json_io::write_object(path, **doc);
}

namespace sidecar {

Result<Owned> read(const Path& plugins) {
  const Path path = sidecar_path(plugins);
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(io_error("read", path, text.error()));
  if (!*text) return Owned{};
  auto owned = veltranquist_json::from_str<Owned>(**text);
  if (!owned) {
    return std::unexpected(
        ApplyError::Io{cat("parse ", path.string(), "; refusing to treat a corrupt sidecar as absent"),
                       fsutil::IoError::other(owned.error().message())});
  }
  return std::move(*owned);
}

Result<> write(const Path& plugins, const Owned& owned) {
  auto value = veltranquist_json::to_raw(owned);
  // write_object takes an object while the record serializes to a general JSON value, so the kind
  // is checked before as_object is called.
  if (!value.is_object())
    return std::unexpected(ApplyError::Serialize{"claude-code marketplaces sidecar", "not an object"});
  return json_io::write_object(sidecar_path(plugins), value.as_object());
}

Result<> remove(const Path& plugins) {
  const Path path = sidecar_path(plugins);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // Removing a file that does not exist sets no error, so a missing sidecar counts as removed.
  if (ec) return std::unexpected(io_error("remove", path, fsutil::IoError(ec, ec.message())));
  return {};
}

}  // namespace sidecar

Result<std::vector<std::string>> owned_marketplaces(const Path& plugins) {
  auto owned = sidecar::read(plugins);
  if (!owned) return std::unexpected(std::move(owned.error()));
  return std::move(owned->marketplaces);
}

Result<> remove_dir_if_present(const Path& dir) { return file_ops::remove_tree("remove", dir); }

namespace {

bool present(const Path& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link still counts as present.
  return fs::exists(fs::symlink_status(path, ec));
}

bool has_key_of(const boost::json::value* object, std::string_view id) {
  // Null is expected here: if_contains gives it when the member is missing.
  if (object == nullptr || !object->is_object()) return false;
  const std::string suffix = cat("@", id);
  for (const auto& member : object->as_object())
    if (std::string_view(member.key()).ends_with(suffix)) return true;
  return false;
}

bool has_member(const boost::json::value* object, std::string_view id) {
  return object != nullptr && object->is_object() && object->as_object().contains(sv(id));
}

}  // namespace

Result<bool> foreign_marketplace(const Path& plugins, const boost::json::object& settings, std::string_view id) {
  // A folder alone settles the answer, before either document is read; a broken document therefore
  // matters only when both folders are absent.
  if (present(layout::marketplace_dir(plugins, id)) || present(layout::cache_dir(plugins, id))) return true;
  auto known = json_io::read_object(known_path(plugins));
  // An unreadable document is an error and not a "no", since the id might be listed in it.
  if (!known) return std::unexpected(std::move(known.error()));
  if (known->contains(sv(id))) return true;
  auto installed = json_io::read_object(installed_path(plugins));
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (has_key_of(installed->if_contains("plugins"), id)) return true;
  return has_key_of(settings.if_contains("enabledPlugins"), id) ||
         has_member(settings.if_contains("extraKnownMarketplaces"), id);
}

Result<> refuse_linked_roots(const Path& plugins) {
  for (const Path& dir : {plugins, plugins / "marketplaces", plugins / "cache"}) {
    std::error_code ec;
    // A folder that does not exist yet is not a link and passes, so a first run is not refused.
    if (!fs::is_symlink(fs::symlink_status(dir, ec))) continue;
    return std::unexpected(ApplyError::Io{
        cat("enter ", dir.string()),
        fsutil::IoError(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                        "it is a symbolic link; the bridge does not write or delete through links in Claude Code's "
                        "plugins folder")});
  }
  return {};
}

Result<> detach_links(const Path& base, const Path& relative) {
  // `base` itself is not examined; only the components below it are.
  Path at = base;
  for (const auto& part : relative) {
    at /= part;
    std::error_code ec;
    const auto st = fs::symlink_status(at, ec);
    // Nothing can exist below a missing component, so the walk is done.
    if (!fs::exists(st)) return {};
    if (!fs::is_symlink(st)) continue;
    fs::remove(at, ec);
    if (ec) return std::unexpected(io_error("remove", at, fsutil::IoError(ec, ec.message())));
    // Once a link is gone, the rest of the path through it is gone too. For "a/b/c" with "b" a
    // link, "a" is passed, "b" is removed and "c" needs no look.
    return {};
  }
  return {};
}

// The first failure ends the removal. The known entry goes last, so until then the id stays
// listed, and a repeated call can finish the job because each step accepts work already done.
Result<> remove_marketplace(const Path& plugins, std::string_view id) {
  if (auto r = remove_dir_if_present(layout::cache_dir(plugins, id)); !r) return r;
  if (auto r = remove_dir_if_present(layout::marketplace_dir(plugins, id)); !r) return r;
  if (auto r = strip_installed_plugins(plugins, id); !r) return r;
  return strip_known_marketplace(plugins, id);
}

}  // namespace veltranquist_bridge::integration::claude_code_cli::marketplace
