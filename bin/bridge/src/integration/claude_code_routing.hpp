#pragma once
// Whether Claude Code reaches the gateway through the bridge: its settings name
// the local proxy as the model endpoint ("env"."ANTHROPIC_BASE_URL") and the
// bridge's key helper as its credential source ("apiKeyHelper").
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltranquist_bridge::integration::claude_code_routing {

using Path = std::filesystem::path;

enum class RoutingState {
  StaleHelper,   // a key helper is configured, but not the bridge's current one
  StaleBaseUrl,  // the helper matches; the base URL is not the expected origin
  Routed,        // helper and base URL match (any base URL when no origin is expected)
  Unconfigured,  // no helper or no base URL anywhere, or no helper command of ours
};

struct Expected {
  std::string helper;                  // the bridge's helper command, compared verbatim
  std::optional<std::string> gateway;  // "http://127.0.0.1:{port}" of the local proxy
};

// Claude Code's managed "managed-settings.json", then the user's "settings.json"
// (in `config_dir` when given, else Claude Code's own folder; left out without
// a home folder). Earlier files win.
std::vector<Path> read_paths(const std::optional<Path>& config_dir);
// The same with CLAUDE_CONFIG_DIR as the folder when it is set.
std::vector<Path> effective_read_paths();

// None when the bridge's helper command cannot be determined.
std::optional<Expected> expected(std::optional<std::string> origin);

// Never fails: unreadable, unparsable and non-object files count as absent.
RoutingState routing(std::span<const Path> paths, const Expected& expected);

RoutingState current_routing(std::optional<std::string> origin);
// Only the helper is compared; any non-empty base URL is accepted.
bool is_routed();

}  // namespace veltranquist_bridge::integration::claude_code_routing
