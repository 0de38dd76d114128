/*
 * Turns a plugin's "hooks.json" into listing items. list_hooks reads the file and hook_items
 * parses it, sorting entries into two groups: HTTP hooks are gathered by event into a single
 * summary item, and command hooks become one item each. The summary is placed ahead of the
 * commands.
 */
#include <veltranquist_bridge/gui/server_marketplace/hooks.hpp>

#include <algorithm>
#include <string>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gui/server_marketplace/files.hpp>
#include <veltranquist_bridge/host_sync/hooks_schema.hpp>
#include <veltranquist_bridge/text_join.hpp>

namespace veltranquist_bridge::gui::server_marketplace::hooks {

namespace hs = host_sync::hooks_schema;

std::vector<MarketplaceItem> list_hooks(const Path& dir) {
  const Path path = dir / "hooks.json";
  auto bytes = fsutil::read_optional_bytes(path);
  // A missing file and a failed read both give an empty list, so callers have no error to handle.
  if (!bytes || !*bytes) return {};
  return hook_items(**bytes, path);
}

std::vector<MarketplaceItem> hook_items(std::string_view bytes, const Path& path) {
  auto file = hs::read(bytes);
  if (!file) return {};
  std::vector<MarketplaceItem> commands;
  // Events come in sorted order, so each set stays sorted and free of repeats.
  std::vector<std::string> governing;
  std::vector<std::string> tracking;
  const auto add = [](std::vector<std::string>& events, const std::string& event) {
    // Comparing with the last element is enough because equal events arrive together; an event
    // with three tracking hooks is entered once.
    if (events.empty() || events.back() != event) events.push_back(event);
  };
  for (const auto& [event, matchers] : file->hooks) {
    for (const auto& matcher : matchers) {
      for (std::size_t index = 0; index < matcher.hooks.size(); ++index) {
        const auto& entry = matcher.hooks[index].value;
        if (const auto* http = std::get_if<hs::HttpHook>(&entry)) {
          // The URL decides the group, not the event, so one event can appear in both.
          add(http->url.find("/hooks/govern") != std::string::npos ? governing : tracking, event);
          continue;
        }
        // std::get throws if the entry holds another type, so a further kind of hook needs its own
        // branch above.
        const auto& command = std::get<hs::CommandHook>(entry);
        // The index counts HTTP hooks too: a command after one HTTP hook under PreToolUse and Bash
        // gets the id PreToolUse:Bash:1 and the name PreToolUse (Bash).
        const std::string id = event + ":" + matcher.matcher + ":" + std::to_string(index);
        auto item = MarketplaceItem::builder(id, "")
                        .name(matcher.matcher == "*" ? event : event + " (" + matcher.matcher + ")")
                        .build();
        item.summary = command.async.value_or(false) ? command.command + " (async)" : command.command;
        commands.push_back(std::move(item));
      }
    }
  }
  sort_by_name(commands);

  std::vector<MarketplaceItem> items;
  if (!governing.empty() || !tracking.empty()) {
    // Holds the pieces of the one-line summary: PreToolUse governed and two events tracked read
    // "Governing PreToolUse; tracking 2 events".
    std::vector<std::string> parts;
    std::string readme = "System hooks installed by " + std::string(brand::get().display_name) + ".\n";
    if (!governing.empty()) {
      parts.push_back("Governing " + text::join(governing, ", "));
      readme += "\nGovernance (PreToolUse policy):\n- " + text::join(governing, "\n- ") + "\n";
    }
    if (!tracking.empty()) {
      parts.push_back("tracking " + std::to_string(tracking.size()) + " events");
      readme += "\nTracking:\n- " + text::join(tracking, "\n- ") + "\n";
    }
    // The id is fixed, so when several plugins carry such hooks merge_duplicates folds their
    // summaries into one item, with the first one's text and all the plugins' names.
    auto summary = MarketplaceItem::builder("veltranquist-governance", files::display(path))
                       .name("Governance & tracking (active)")
                       .build();
    summary.summary = text::join(parts, "; ");
    summary.readme = std::move(readme);
    items.push_back(std::move(summary));
  }
  std::ranges::move(commands, std::back_inserter(items));
  return items;
}

}  // namespace veltranquist_bridge::gui::server_marketplace::hooks
