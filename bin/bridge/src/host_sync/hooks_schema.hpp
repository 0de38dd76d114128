#pragma once
// The one typed model of a plugin's "hooks/hooks.json", in the agent hosts'
// hook format. Writing is byte-stable for an unchanged model: events and header
// names in ascending byte order, every object's keys in a fixed order.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/error.hpp>

namespace veltranquist_bridge::host_sync::hooks_schema {

// An entry addressed to a URL.
struct HttpHook {
  std::string url;
  std::map<std::string, std::string> headers;
  std::vector<std::string> allowed_env_vars;
  std::uint32_t timeout = 0;
  std::optional<bool> async;
  std::optional<std::string> event;

  bool operator==(const HttpHook&) const = default;
};
VQ_JSON_RECORD(HttpHook, req("url", &HttpHook::url), req("headers", &HttpHook::headers),
               req("allowedEnvVars", &HttpHook::allowed_env_vars), req("timeout", &HttpHook::timeout),
               opt("async", &HttpHook::async), opt("event", &HttpHook::event))

// An entry that names a command line.
struct CommandHook {
  std::string command;
  std::optional<std::uint32_t> timeout;
  std::optional<bool> async;
  std::string event;

  bool operator==(const CommandHook&) const = default;
};
VQ_JSON_RECORD(CommandHook, req("command", &CommandHook::command), opt("timeout", &CommandHook::timeout),
               opt("async", &CommandHook::async), req("event", &CommandHook::event))

// Tagged by "type" ("http" or "command"), wherever the key stands.
struct HookEntry {
  std::variant<HttpHook, CommandHook> value;

  bool operator==(const HookEntry&) const = default;
};
void vq_json_read(veltranquist_json::tag<HookEntry>, const veltranquist_json::Value& v, HookEntry& out);
void vq_json_write(veltranquist_json::Writer& w, const HookEntry& entry);

struct HookMatcher {
  std::string matcher;
  std::vector<HookEntry> hooks;

  bool operator==(const HookMatcher&) const = default;
};
VQ_JSON_RECORD(HookMatcher, req("matcher", &HookMatcher::matcher), req("hooks", &HookMatcher::hooks))

struct HooksFile {
  std::map<std::string, std::vector<HookMatcher>> hooks;  // event name -> matchers

  bool operator==(const HooksFile&) const = default;
};
VQ_JSON_RECORD(HooksFile, req("hooks", &HooksFile::hooks))

// The whole document or its first fault; keys the model does not know are
// ignored (and not written back).
[[nodiscard]] std::expected<HooksFile, veltranquist_json::Error> read(std::string_view text);
// Pretty-printed with two-space indentation.
std::string write(const HooksFile& file);

}  // namespace veltranquist_bridge::host_sync::hooks_schema
