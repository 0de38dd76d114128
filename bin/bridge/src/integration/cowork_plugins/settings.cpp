/*
 * Reads, edits and renders the text of cowork_settings.json without touching the disk.
 * parse_settings turns the bytes into an object, disable_plugin or reconcile_marketplace change
 * that object in place, and render_settings turns it back into text; loading and saving the file
 * is left to the caller. Errors carry their case, and message builds the text when asked.
 */
#include <veltranquist_bridge/integration/cowork_plugins/settings.hpp>

#include <set>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/layout.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/white_space.hpp>

namespace veltranquist_bridge::integration::cowork_plugins {

using config::cat;

std::string CoworkPluginsError::message() const {
  struct Visitor {
    std::string operator()(const JsonParse& e) const { return cat("json parse failed: ", e.error); }
    std::string operator()(const RootShape&) const { return "cowork_settings.json root must be a JSON object"; }
    std::string operator()(const ItemsShape& e) const {
      return cat("cowork_settings.json `", e.key, "` must be a JSON object");
    }
  };
  return std::visit(Visitor{}, cause_);
}

}  // namespace veltranquist_bridge::integration::cowork_plugins

namespace veltranquist_bridge::integration::cowork_plugins::settings {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_blank(std::string_view s) { return veltranquist_json::is_blank(s); }

boost::json::string_view key_of(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

std::expected<boost::json::object, CoworkPluginsError> parse_settings(std::string_view bytes) {
  // The mark goes first, so a file holding nothing but the mark still counts as blank.
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  if (is_blank(bytes)) return boost::json::object{};
  auto parsed = veltranquist_json::parse_raw(bytes);
  if (!parsed) return std::unexpected(CoworkPluginsError::JsonParse{parsed.error().message()});
  if (!parsed->is_object()) return std::unexpected(CoworkPluginsError::RootShape{});
  return std::move(parsed->as_object());
}

std::string render_settings(const boost::json::object& settings) {
  return veltranquist_json::raw_to_string_pretty(boost::json::value(settings));
}

bool disable_plugin(boost::json::object& settings, std::string_view plugin, std::string_view marketplace) {
  auto* items = settings.if_contains(key_of(kEnabledPlugins));
  if (!items || !items->is_object()) return false;
  return items->as_object().erase(key_of(claude_code_cli::layout::plugin_key(plugin, marketplace))) > 0;
}

std::expected<bool, CoworkPluginsError> reconcile_marketplace(boost::json::object& settings,
                                                              const std::vector<std::string>& plugin_ids,
                                                              std::string_view marketplace) {
  auto* found = settings.if_contains(key_of(kEnabledPlugins));
  if (found && !found->is_object())
    return std::unexpected(CoworkPluginsError::ItemsShape{std::string(kEnabledPlugins)});
  // Created empty when absent, so that the keys below have a place to go.
  if (!found) found = &settings.emplace(key_of(kEnabledPlugins), boost::json::object{}).first->value();
  auto& items = found->as_object();

  // A set, so an id listed twice yields one key, and keys are added in sorted order.
  std::set<std::string> desired;
  for (const auto& id : plugin_ids) desired.insert(claude_code_cli::layout::plugin_key(id, marketplace));
  // With marketplace "org-provisioned" the suffix is "@org-provisioned": "old@org-provisioned" is
  // stale unless desired, while "old@other" is not touched.
  const std::string suffix = cat("@", marketplace);
  bool changed = false;
  // Keys are copied out and erased after the loop, because erasing moves elements and would upset
  // the iteration and any views into it.
  std::vector<std::string> stale;
  for (const auto& kv : items) {
    const std::string_view key(kv.key().data(), kv.key().size());
    if (key.ends_with(suffix) && !desired.contains(std::string(key))) stale.emplace_back(key);
  }
  for (const auto& key : stale) changed |= items.erase(key_of(key)) > 0;
  for (const auto& key : desired) {
    auto* value = items.if_contains(key_of(key));
    // Only a real true is left as it is; false, null or the text "true" is overwritten and counts
    // as a change.
    if (value && value->is_bool() && value->get_bool()) continue;
    items[key_of(key)] = true;
    changed = true;
  }
  return changed;
}

}  // namespace veltranquist_bridge::integration::cowork_plugins::settings
