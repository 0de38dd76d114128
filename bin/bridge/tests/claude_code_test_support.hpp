/*
 * Builds manifests from JSON text and runs the real Claude Code sync against folders that vanish
 * with the test. The manifest helpers feed one another: JSON text is assembled, parsed into a
 * SignedManifest and handed to ClaudeHome::apply. ClaudeHome sets the environment before it starts
 * the bridge context, so paths looked up later resolve inside the temporary folder. apply and
 * clear pass on the same context, staged folder, server map and loopback endpoint, so a test
 * changes the two public members before the call they should affect.
 */
#pragma once
// A Claude Code home in a temporary folder for the writer's tests: the user's
// folders, CLAUDE_CONFIG_DIR and the system root all point inside it, a staged
// plugin "p" and a manifest with marketplace "m" are at hand.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/sync.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_json/codec.hpp>

#include "fsutil_test_support.hpp"

namespace veltranquist_bridge::claude_code_test {

namespace fs = std::filesystem;
using fsutil_test::ScopedEnv;
using fsutil_test::spit;
using fsutil_test::TempDir;
using veltranquist_models::bridge::manifest::SignedManifest;

// Ids are pasted in without escaping, so they must be plain text. `marketplaces` is a whole JSON
// array, and `extra` goes in before the closing brace, so it has to start with a comma, as in
// ,"key":1.
inline std::string manifest_json(const std::vector<std::string>& plugins, const std::string& marketplaces,
                                 const std::string& extra = "") {
  std::string entries;
  for (const auto& p : plugins) {
    if (!entries.empty()) entries += ",";
    entries += R"({"id":")" + p + R"(","version":"1.0.0","sha256":")" + std::string(64, 'a') + R"(","files":[]})";
  }
  return R"({"manifest_version":"2026-12-17T00:00:00Z-0123abcd","issued_at":"2026-12-17T00:00:00Z",)"
         R"("not_before":"2026-12-17T00:00:00Z","user_id":"user-1","plugins":[)" +
         entries +
         R"(],"managed_mcp_servers":[{"name":"github","url":"https://mcp.example/github"}],)"
         R"("revocations":[],"skills":[)"
         R"({"id":"keep_me","name":"keep","description":"d","file_path":"SKILL.md","sha256":")" +
         std::string(64, 'b') +
         R"("},)"
         R"({"id":"codex_only","name":"c","description":"d","file_path":"SKILL.md","sha256":")" +
         std::string(64, 'c') + R"(","hosts":["codex"]}],"marketplaces":)" + marketplaces + extra + "}";
}

// Throws on a manifest that does not parse, so a mistake in a test's JSON shows up at once and not
// as an odd sync result.
inline SignedManifest manifest_of(const std::string& json) {
  auto m = veltranquist_json::from_str<SignedManifest>(json);
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

// One marketplace "m" (display name "M") listing `plugins`.
inline SignedManifest sample_manifest(const std::vector<std::string>& plugins = {"p"}) {
  std::string ids;
  // Builds a quoted list without brackets: {"a","b"} gives "a","b".
  for (const auto& p : plugins) ids += (ids.empty() ? "\"" : ",\"") + p + "\"";
  return manifest_of(manifest_json(plugins, R"([{"id":"m","name":"M","plugin_ids":[)" + ids + "]}]"));
}

class ClaudeHome {
 public:
  ClaudeHome()
      : home_("HOME", (dir_ / "home").string()),
        cfg_("XDG_CONFIG_HOME", (dir_ / "cfg").string()),
        data_("XDG_DATA_HOME", (dir_ / "data").string()),
        state_("XDG_STATE_HOME", (dir_ / "state").string()),
        cache_("XDG_CACHE_HOME", (dir_ / "xcache").string()),
        claude_("CLAUDE_CONFIG_DIR", (dir_ / "cc").string()),
        root_(brand::get().env("SYSTEM_ROOT"), (dir_ / "sys").string()) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(cc());
    stage_plugin("p", "Plugin P");
    // Started in the body, after the member initialisers have set the environment, so that it
    // cannot pick up the real user's folders.
    auto ctx = BridgeContext::start(ProxyMode::Attach);
    if (!ctx) throw std::runtime_error("context did not start");
    ctx_ = *ctx;
  }

  fs::path root() const { return dir_.path(); }
  fs::path cc() const { return dir_ / "cc"; }
  fs::path plugins() const { return cc() / "plugins"; }
  fs::path staged() const { return dir_ / "staged"; }
  // The system-wide policy folder, moved under the temporary system root so that no test needs
  // rights to /etc.
  fs::path policy_dir() const { return dir_ / "sys" / "etc" / "claude-code"; }

  // A staged plugin with a default hooks pointer, an http hook carrying the
  // device credential, a skill for every host, one for Codex only and an
  // ".mcp.json" of its own (which the copies replace).
  void stage_plugin(const std::string& id, const std::string& description) {
    const fs::path p = staged() / id;
    fs::create_directories(p / ".claude-plugin");
    fs::create_directories(p / "hooks");
    fs::create_directories(p / "skills" / "keep-me");
    fs::create_directories(p / "skills" / "codex-only");
    spit(p / ".claude-plugin" / "plugin.json", R"({"name":")" + id + R"(","description":")" + description +
                                                   R"(","version":"1.0.0","hooks":"./hooks/hooks.json"})");
    spit(p / "hooks" / "hooks.json",
         R"({"hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"http",)"
         R"("url":"http://127.0.0.1:48217/hooks/p","timeout":30,"allowedEnvVars":[],)"
         R"("headers":{"x-veltranquist-device-credential":"dc","Authorization":"Bearer h"}}]}]}})");
    spit(p / "skills" / "keep-me" / "SKILL.md", "---\nname: keep\n---\n");
    spit(p / "skills" / "codex-only" / "SKILL.md", "---\nname: c\n---\n");
    spit(p / ".mcp.json", R"({"mcpServers":{"own":{"command":"x"}}})");
  }

  // The sync's apply is asynchronous; this waits for it on the context's runtime, so a test can
  // check the files as soon as it returns.
  [[nodiscard]] host_sync::ApplyResult apply(const SignedManifest& manifest) {
    const host_sync::ApplyContext ctx{*ctx_, manifest, staged(), servers_, loopback_, ctx_->mcp_registry()};
    return runtime::block_on(ctx_->runtime(), integration::claude_code_cli::ClaudeCodeCliSync::instance().apply(ctx));
  }
  [[nodiscard]] std::expected<void, host_sync::ApplyError> clear() {
    // An empty manifest is enough: what to clear must come from the files and records on disk, not
    // from the manifest.
    const SignedManifest manifest;
    const host_sync::ApplyContext ctx{*ctx_, manifest, staged(), servers_, loopback_, ctx_->mcp_registry()};
    return integration::claude_code_cli::ClaudeCodeCliSync::instance().clear(ctx);
  }

  // Plugin id to the servers it declares. "github" matches the server in manifest_json; emptying
  // the map leaves that server without a plugin.
  std::map<std::string, std::vector<std::string>> servers_{{"p", {"github"}}};
  // The same port as in the staged hook's URL and in the gateway URL most merges use.
  proxy::LoopbackEndpoint loopback_{48217, ids::LoopbackSecret(std::string(64, 'f'))};

 private:
  // Must stay first: the environment members take their paths from it while they are initialised.
  // Destruction runs in reverse, so the context is released before the environment members, and
  // the folder goes last.
  TempDir dir_;
  ScopedEnv home_, cfg_, data_, state_, cache_, claude_, root_;
  std::shared_ptr<BridgeContext> ctx_;
};

}  // namespace veltranquist_bridge::claude_code_test
