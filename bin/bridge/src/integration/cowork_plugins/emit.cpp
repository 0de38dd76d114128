/*
 * Brings the plugin state of one Cowork session in line with a list of plugin ids. apply_enable
 * first strips each orphaned plugin of its folders, its installed entry and its enabled setting,
 * then reconciles the settings with the wanted ids. The helpers read a JSON file, change it in
 * memory and write it back only if something changed. Any failure ends the run at once, with the
 * earlier steps left as done.
 */
#include <veltranquist_bridge/integration/cowork_plugins/emit.hpp>

#include <system_error>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/layout.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/prune.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::integration::cowork_plugins::emit {

using config::cat;
namespace fs = std::filesystem;
namespace layout = claude_code_cli::layout;

namespace {

constexpr std::string_view kLog = "bridge::cowork";

// Action and path form the context that message() prints: "read" and "/s/cowork_settings.json"
// give "io error in read /s/cowork_settings.json: " followed by the cause.
EmitError io_error(std::string_view action, const fs::path& path, fsutil::IoError source) {
  return EmitError::Io{cat(action, " ", json_io::path_text(path)), std::move(source)};
}

// The file's text; none when it does not exist.
std::expected<std::optional<std::string>, EmitError> read_text(const fs::path& path) {
  auto read = fsutil::read_optional_bytes(path);
  if (!read) return std::unexpected(io_error("read", path, read.error()));
  return std::move(*read);
}

std::expected<void, EmitError> write_text(const fs::path& path, std::string_view text) {
  if (auto w = fsutil::atomic_write_0600(path, text); !w)
    return std::unexpected(io_error("atomic_write", path, w.error()));
  return {};
}

std::expected<void, EmitError> remove_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  // A folder that is not there, or that disappears during the removal, is already in the wanted
  // state.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(io_error("remove_dir_all", dir, fsutil::IoError(ec, ec.message())));
  return {};
}

// A missing file has no entry to drop, and so has one without a "plugins" object; both succeed
// without a write. Text that is not JSON is an error, so the file is never replaced by something
// built from a failed parse.
std::expected<void, EmitError> drop_installed(const Target& target, const std::string& key) {
  const fs::path path = installed_path(target);
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};
  auto parsed = veltranquist_json::parse_raw(**text);
  if (!parsed) return std::unexpected(EmitError::Data{CoworkPluginsError::JsonParse{parsed.error().message()}});
  auto* doc = parsed->if_object();
  auto* plugins = doc ? doc->if_contains("plugins") : nullptr;
  // The last operand does the removal itself and is reached only when "plugins" is an object.
  // `plugins` points into `parsed`, so the text rendered below lacks the key: erasing "k" from
  // {"k", "m"} returns 1 and "m" is written back, while an absent key returns 0 and skips the
  // write.
  if (!plugins || !plugins->is_object() || plugins->as_object().erase(key) == 0) return {};
  return write_text(path, veltranquist_json::raw_to_string_pretty(*parsed));
}

std::expected<void, EmitError> disable_in_settings(const Target& target, const std::string& name) {
  const fs::path path = settings_path(target);
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Without a settings file nothing can be enabled, so none is created here.
  if (!*text) return {};
  auto doc = settings::parse_settings(**text);
  if (!doc) return std::unexpected(EmitError::Data{std::move(doc.error())});
  if (!settings::disable_plugin(*doc, name, kMarketplace)) return {};
  return write_text(path, settings::render_settings(*doc));
}

std::expected<void, EmitError> update_settings(const Target& target, const std::vector<std::string>& plugin_ids) {
  const fs::path path = settings_path(target);
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Here a missing file does not end the call as it does in disable_in_settings: it is parsed as
  // empty text, so that reconciling can lead to the file being created.
  auto doc = settings::parse_settings(text->value_or(""));
  if (!doc) return std::unexpected(EmitError::Data{std::move(doc.error())});
  auto changed = settings::reconcile_marketplace(*doc, plugin_ids, kMarketplace);
  if (!changed) return std::unexpected(EmitError::Data{std::move(changed.error())});
  // Leaves the file untouched when the settings already agree with the ids, so repeated runs do
  // not rewrite it.
  if (!*changed) return {};
  return write_text(path, settings::render_settings(*doc));
}

}  // namespace

std::string EmitError::message() const {
  if (auto* e = as<Io>()) return cat("io error in ", e->context, ": ", e->source.message());
  // Once Io is ruled out the result of as<Data>() is used unchecked, here and in source_message. A
  // third case would need its own branch in both.
  return cat("data error: ", as<Data>()->error.message());
}

// Gives the bare cause, without the prefix and context that message() puts in front.
std::optional<std::string> EmitError::source_message() const {
  if (auto* e = as<Io>()) return e->source.message();
  return as<Data>()->error.message();
}

fs::path marketplace_dir(const Target& target) { return layout::marketplace_dir(target.plugins_dir, kMarketplace); }
fs::path cache_dir(const Target& target) { return layout::cache_dir(target.plugins_dir, kMarketplace); }
fs::path settings_path(const Target& target) { return target.session_dir / "cowork_settings.json"; }
fs::path installed_path(const Target& target) { return target.plugins_dir / "installed_plugins.json"; }

// The ids are the complete wanted set, not additions: what prune::orphan_names finds in the
// marketplace folder against this list is removed.
std::expected<EnableResult, EmitError> apply_enable(const Target& target, const std::vector<std::string>& plugin_ids) {
  std::string pruned;
  for (const auto& name : prune::orphan_names(marketplace_dir(target), plugin_ids)) {
    if (auto r = remove_dir_all(marketplace_dir(target) / name); !r) return std::unexpected(std::move(r.error()));
    if (auto r = remove_dir_all(cache_dir(target) / name); !r) return std::unexpected(std::move(r.error()));
    // The installed file is keyed by the combined plugin key, whereas the settings helper takes
    // the name and adds the marketplace itself.
    if (auto r = drop_installed(target, layout::plugin_key(name, kMarketplace)); !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = disable_in_settings(target, name); !r) return std::unexpected(std::move(r.error()));
    if (!pruned.empty()) pruned += ", ";
    pruned += name;
  }
  if (!pruned.empty()) {
    obs::info(kLog, "pruned orphaned plugins from Cowork marketplace",
              {{"marketplace", std::string(kMarketplace)}, {"pruned", pruned}});
  }
  // Runs even when nothing was pruned, because the wanted ids may still have to be entered in the
  // settings.
  if (auto r = update_settings(target, plugin_ids); !r) return std::unexpected(std::move(r.error()));
  obs::info(kLog, "reconciled bridge plugin enables in Cowork settings",
            {{"session_org", json_io::path_text(target.session_dir)},
             obs::Field::number("plugins", plugin_ids.size()),
             {"marketplace", std::string(kMarketplace)}});
  // The flag tells whether any plugin was asked for, not whether a file changed; an empty list
  // gives false.
  return EnableResult{target.session_dir, !plugin_ids.empty()};
}

// Reconciles the settings with an empty id list. Only the settings file is involved; the
// marketplace and cache folders and the installed file are not touched by this call.
std::expected<void, EmitError> clear_all(const Target& target) { return update_settings(target, {}); }

}  // namespace veltranquist_bridge::integration::cowork_plugins::emit
