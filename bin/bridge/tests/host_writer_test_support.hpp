#pragma once
// Manifest pieces and a loopback endpoint for the host writers' tests.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::host_writer_test {

using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest::entries::SkillEntry;
using veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer;

inline SkillEntry skill(const std::string& id, std::string description = "Does things",
                        std::optional<std::string> body = "Body\n", std::vector<std::string> hosts = {}) {
  SkillEntry s{};
  s.id = veltranquist_identifiers::SkillId::try_new(id).value();
  s.name = veltranquist_identifiers::SkillName::try_new("Skill " + id).value();
  s.description = std::move(description);
  s.file_path = "skills/" + id + "/SKILL.md";
  s.sha256 = veltranquist_models::bridge::ids::Sha256Digest::try_new(std::string(64, 'a')).value();
  s.instructions = std::move(body);
  s.hosts = std::move(hosts);
  return s;
}

inline ManagedMcpServer server(const std::string& name) {
  ManagedMcpServer s{};
  s.id = veltranquist_identifiers::McpServerId::try_new(name).value();
  s.name = s.id;
  s.url = veltranquist_identifiers::ValidatedUrl::try_new("https://mcp.example/" + std::to_string(name.size())).value();
  return s;
}

inline SignedManifest manifest_of(std::vector<SkillEntry> skills, std::vector<ManagedMcpServer> servers = {}) {
  SignedManifest m{};
  m.skills = std::move(skills);
  m.managed_mcp_servers = std::move(servers);
  return m;
}

// A served proxy's endpoint: the secret is at hand, so bearers never touch a file.
inline proxy::LoopbackEndpoint loopback(std::uint16_t port = 48217) {
  return proxy::LoopbackEndpoint{port, ids::LoopbackSecret(std::string(43, 's'))};
}

// This device's profile facts: the endpoint's secret, no cached bridge
// profile, no managed servers file.
inline install::profile_inputs::ProfileFacts device_facts(const proxy::LoopbackEndpoint& endpoint = loopback()) {
  namespace pi = install::profile_inputs;
  pi::FactSources sources;
  sources.cached_profile = []() -> pi::FactSources::CachedProfile { return std::nullopt; };
  sources.managed_servers = [](const proxy::LoopbackEndpoint&,
                               const mcp_registry::McpRegistry&) -> pi::FactSources::ManagedServers {
    return std::nullopt;
  };
  sources.servers_file_exists = [] { return false; };
  return *pi::ProfileFacts::load(endpoint, {}, {}, sources);
}

// A probe environment with the facts above.
inline integration::host_app::ProbeEnv probe_env() {
  return integration::host_app::ProbeEnv(std::make_shared<const install::profile_inputs::ProfileFacts>(device_facts()));
}

// One server's probe result as the tool catalogue reads it: authenticated
// with these tools, or refused.
inline proxy::mcp_probe::McpServerAuth probed(std::string id, bool authenticated, std::vector<std::string> tools = {}) {
  proxy::mcp_probe::McpServerAuth r;
  r.id = std::move(id);
  r.state =
      authenticated ? proxy::mcp_probe::McpAuthState::Authenticated : proxy::mcp_probe::McpAuthState::NotRegistered;
  for (auto& name : tools) r.tools.push_back({std::move(name), std::nullopt});
  return r;
}

// Identity of a file's current contents: an atomic rewrite gives a new inode.
struct Stamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};
inline Stamp stamp_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The stamp of every file, folder and link below `dir` (links not followed):
// a folder's changes when anything is created, renamed or removed in it.
inline std::map<std::string, Stamp> tree_stamps(const std::filesystem::path& dir) {
  std::map<std::string, Stamp> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[std::filesystem::relative(it->path(), dir).string()] = {
        st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

}  // namespace veltranquist_bridge::host_writer_test
