/*
 * Generates a plugin's hooks/hooks.json and marks its plugin.json as managed. write_hooks_json
 * gathers the bearer, origin and executable path, build_hooks turns them into the hook table
 * without touching files, and the result is written and verified.
 * ensure_plugin_json_managed_fields then has its own job: it points plugin.json at
 * "./hooks/hooks.json", so that string and the path used by write_hooks_json must change together.
 */
#include <veltranquist_bridge/sync/apply/hooks.hpp>

#include <boost/json/object.hpp>

#include <system_error>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sync/apply/safe_path.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_bridge::sync::apply::hooks {

namespace {

using config::cat;
using Path = std::filesystem::path;
namespace hs = host_sync::hooks_schema;

// Applies to the generated hooks only; hooks taken from the manifest bring their own timeout.
constexpr std::uint32_t kTimeout = 10;
// PreToolUse is left out on purpose of the table: build_hooks gives it the "govern" route, and
// listing it here would overwrite that entry, because the loop over these names assigns.
constexpr std::string_view kTrackEvents[] = {
    "PostToolUse",   "PostToolUseFailure", "SessionStart", "SessionEnd",    "UserPromptSubmit", "Stop",
    "SubagentStart", "SubagentStop",       "Notification", "TaskCompleted", "TeammateIdle",     "PermissionRequest"};

// Takes the name from the enum's JSON form and strips the quotes: "Stop" with quotes has 6
// characters, and substr(1, 4) leaves the bare word.
std::string event_name(veltranquist_models::hooks::HookEvent e) {
  std::string quoted = veltranquist_json::to_string(e);
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
}

hs::HookMatcher one(std::string matcher, hs::HookEntry entry) {
  return hs::HookMatcher{std::move(matcher), {std::move(entry)}};
}

// The error_code overload makes a missing or inaccessible path plain false instead of an
// exception.
bool is_file(const Path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

// An unknown executable is no failure: build_hooks then leaves out the comms-drain commands and
// keeps the rest.
std::optional<Path> current_exe() {
  auto p = sysproc::running_executable();
  if (!p || p->empty()) return std::nullopt;
  return std::move(*p);
}

hs::HooksFile build_hooks(const PluginEntry& plugin, std::span<const HookEntry> manifest_hooks,
                          const std::string& origin, const std::string& bearer, const std::optional<Path>& exe) {
  hs::HooksFile file;
  const auto& refs = plugin.hooks;
  const std::string& id = plugin.id.as_str();
  // The comms commands sit inside this branch, so the comms flag has no effect on a plugin without
  // governance.
  if (refs.governance) {
    // All tracked events share the "track" route, so each hook also carries its event name; the
    // govern hook sets neither that nor async.
    auto http = [&](std::string_view route, std::optional<bool> async, std::optional<std::string> event) {
      return hs::HookEntry{hs::HttpHook{origin + veltranquist_models::ApiPaths::public_hook(route, plugin.id),
                                        {{"Authorization", bearer}},
                                        {},
                                        kTimeout,
                                        async,
                                        std::move(event)}};
    };
    file.hooks["PreToolUse"] = {one("*", http("govern", std::nullopt, std::nullopt))};
    // Assignment starts each event's list afresh, so this must come before the steps below, which
    // append to the same lists.
    for (auto ev : kTrackEvents) file.hooks[std::string(ev)] = {one("*", http("track", true, std::string(ev)))};
    if (refs.comms && exe) {
      // The path is one shell word whatever it holds.
      const std::string command = cat(install::elevation::shell_quote(exe->string()), " comms-drain");
      file.hooks["UserPromptSubmit"].push_back(
          one("*", hs::HookEntry{hs::CommandHook{command, kTimeout, std::nullopt, "UserPromptSubmit"}}));
      file.hooks["Stop"].push_back(one("*", hs::HookEntry{hs::CommandHook{command, kTimeout, true, "Stop"}}));
    }
  }
  // Hooks follow the order of the plugin's include list, and an id listed twice is added twice.
  for (const auto& hook_id : refs.include) {
    const HookEntry* found = nullptr;
    for (const auto& h : manifest_hooks)
      if (h.id.as_str() == hook_id) {
        // The first manifest hook with this id wins.
        found = &h;
        break;
      }
    // An unknown id costs only that hook; the others are still written.
    if (found == nullptr) {
      obs::warn("veltranquist_bridge::sync::apply::hooks",
                "plugin references a hook that is not in the manifest; skipping",
                {{"plugin_id", id}, {"hook_id", hook_id}});
      continue;
    }
    const std::string ev = event_name(found->event);
    // Appending keeps the generated hooks: with governance, comms and a known executable, an
    // included Stop hook comes third, after track and comms-drain. An empty matcher becomes "*",
    // and a hook that is not async leaves the field unset rather than false.
    file.hooks[ev].push_back(
        one(found->matcher.empty() ? "*" : found->matcher,
            hs::HookEntry{hs::CommandHook{found->command, found->timeout,
                                          found->is_async ? std::optional<bool>(true) : std::nullopt, ev}}));
  }
  return file;
}

// The file is written even for a plugin without hooks, which clears entries from an earlier run.
std::expected<fsutil::FileReceipt, ApplyError> write_hooks_json(const proxy::LoopbackEndpoint& loopback,
                                                                const PluginEntry& plugin, const Path& plugin_dir,
                                                                std::span<const HookEntry> manifest_hooks) {
  const Path dir = plugin_dir / "hooks";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(host_sync::error::io_error("create", dir, fsutil::IoError(ec, ec.message())));
  std::string bearer;
  // A plugin with neither governance nor included hooks skips the secret, so a failure to get it
  // cannot stop that plugin.
  if (plugin.hooks.governance || !plugin.hooks.include.empty()) {
    auto b = loopback.hook_bearer(plugin.id);
    if (!b)
      return std::unexpected(
          ApplyError::Io{cat("loopback secret for hooks.json (", plugin.id.as_str(), ")"), b.error()});
    bearer = std::move(*b);
  }
  // Looked up under the same two flags build_hooks tests before using it.
  const std::optional<Path> exe = plugin.hooks.governance && plugin.hooks.comms ? current_exe() : std::nullopt;
  const std::string text = hs::write(build_hooks(plugin, manifest_hooks, loopback.origin(), bearer, exe));
  const Path path = dir / "hooks.json";
  // Private to the user because governance hooks carry the bearer in their Authorization header.
  if (auto w = fsutil::write_if_changed(path, text, fsutil::kMode0600); !w)
    return std::unexpected(host_sync::error::io_error("write", path, w.error()));
  auto receipt = fsutil::FileReceipt::verify(path, text);
  if (!receipt) return std::unexpected(host_sync::error::io_error("verify", path, receipt.error()));
  return std::move(*receipt);
}

// Missing and Unreadable are ordinary results, and an unreadable file is left untouched; only a
// failed read, write or verification is an error.
std::expected<PluginJsonStatus, ApplyError> ensure_plugin_json_managed_fields(const Path& plugin_dir) {
  Path path;
  // The dotted folder is tried first; if both hold a plugin.json, the other one is neither read
  // nor changed.
  for (const char* folder : {".claude-plugin", "claude-plugin"}) {
    if (is_file(plugin_dir / folder / "plugin.json")) {
      path = plugin_dir / folder / "plugin.json";
      break;
    }
  }
  if (path.empty()) return Missing{};
  auto bytes = fsutil::read_optional_bytes(path);
  if (!bytes) return std::unexpected(host_sync::error::io_error("read", path, bytes.error()));
  // The file can vanish between the check above and this read, which counts as missing too.
  if (!*bytes) return Missing{};
  auto doc = veltranquist_json::parse_raw(**bytes);
  if (!doc) return Unreadable{cat(path.string(), " is not valid JSON: ", doc.error().message())};
  if (!doc->is_object()) return Unreadable{cat(path.string(), " is not a JSON object")};
  auto& obj = doc->as_object();
  // A value of another type, such as an inline hooks object, does not match and is replaced below.
  const auto holds = [&](std::string_view key, std::string_view value) {
    const auto* v = obj.if_contains(key);
    return v != nullptr && v->is_string() && v->as_string() == value;
  };
  // Both fields must match to return early, which spares a managed file the rewrite and keeps its
  // formatting.
  if (holds("hooks", "./hooks/hooks.json") && holds("installationPreference", "required")) return Managed{};
  // An existing key keeps its place; a missing one is appended.
  obj["hooks"] = "./hooks/hooks.json";
  obj["installationPreference"] = "required";
  // The whole document is printed again, so other keys survive but the original layout does not.
  const std::string text = veltranquist_json::raw_to_string_pretty(*doc);
  if (auto w = fsutil::atomic_write_0644(path, text); !w)
    return std::unexpected(host_sync::error::io_error("write", path, w.error()));
  // The receipt serves only as a check here; the caller learns just the status.
  if (auto v = fsutil::FileReceipt::verify(path, text); !v)
    return std::unexpected(host_sync::error::io_error("verify", path, v.error()));
  return Managed{};
}

}  // namespace veltranquist_bridge::sync::apply::hooks
