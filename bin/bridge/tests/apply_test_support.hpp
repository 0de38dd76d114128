#pragma once
// Shared pieces of the apply tests: manifest plugin entries from file lists, a
// runtime with the shared HTTPS client, and a temporary home for one bridge.
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/runtime.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

#include <vq_test_gateway/bridge_content.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltranquist_bridge::apply_test {

using veltranquist_models::bridge::manifest::entries::PluginEntry;

// The manifest's entry for these files (digest of the plugin version as the test gateway addresses it).
inline PluginEntry entry_of(const vq_test_gateway::bridge::PluginSpec& spec) {
  vq_test_gateway::bridge::ManifestSpec m;
  m.plugins = {spec};
  const std::string payload = vq_test_gateway::bridge::manifest_payload(m);
  auto manifest = veltranquist_json::from_str<veltranquist_models::bridge::manifest::SignedManifest>(payload);
  if (!manifest) throw std::runtime_error(manifest.error().message());
  return manifest->plugins.at(0);
}

inline PluginEntry plugin_entry(std::string id, std::vector<std::pair<std::string, std::string>> files) {
  return entry_of(vq_test_gateway::bridge::PluginSpec{std::move(id), std::move(files)});
}

struct Runtime {
  std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::build({.workers = 2, .blocking_threads = 4}).value();
  std::optional<gateway::http::Client> http{gateway::build_http_client(runtime::executor(*runtime))};

  ~Runtime() {
    http.reset();
    runtime->shutdown();
  }
};

}  // namespace veltranquist_bridge::apply_test
