/*
 * Rebuilds in place the part of the snapshot that comes from local files, without contacting the
 * gateway. The configuration is loaded first, and a failure there ends the reload early. After
 * that each source fails on its own: its fields are emptied or an error text is stored, and the
 * rest still load. The order matters, because the gateway address selects the cached token and the
 * sync record, and the plugin folder must be known before its contents are counted.
 */
#include <filesystem>
#include <system_error>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/gui/first_run/record.hpp>
#include <veltranquist_bridge/gui/onboarding.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::gui::state::reload {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "veltranquist_bridge::gui::state::reload";

// The visible entries of a folder whose names are text; none when it cannot be listed.
std::optional<std::vector<fs::directory_entry>> visible_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto name = it->path().filename().string();
    // Dot names are dropped here, so a hidden folder counts neither as a plugin nor as a skill.
    if (name.empty() || name.front() == '.') continue;
    out.push_back(*it);
  }
  return out;
}

bool is_dir(const fs::path& p) {
  // The error_code form turns a missing or unreadable path into false instead of an exception that
  // would abort the reload.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool has_manifest(const fs::path& plugin) {
  // Either location is enough, and only the file's existence is tested; its JSON is not parsed.
  std::error_code ec;
  return fs::is_regular_file(plugin / ".claude-plugin" / "plugin.json", ec) ||
         fs::is_regular_file(plugin / "claude-plugin" / "plugin.json", ec);
}

std::uint64_t count_skills(const fs::path& plugin) {
  const auto entries = visible_entries(plugin / "skills");
  if (!entries) return 0;
  std::uint64_t n = 0;
  // A skill is a directory under "skills"; loose files there add nothing, and a plugin without
  // that folder has 0 skills.
  for (const auto& e : *entries) n += is_dir(e.path()) ? 1 : 0;
  return n;
}

// Hidden agent files count too.
std::uint64_t count_agents(const fs::path& plugin) {
  std::error_code ec;
  fs::directory_iterator it(plugin / "agents", ec);
  if (ec) return 0;
  std::uint64_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The match is exact: ".draft.md" counts, "notes.MD" does not, and neither does a file named
    // just ".md", whose extension is empty.
    if (it->is_regular_file(ec) && it->path().extension() == ".md") ++n;
  }
  return n;
}

void count_plugins(AppStateSnapshot& snap, const fs::path& plugins_dir) {
  const auto entries = visible_entries(plugins_dir);
  // Leaves the counts as the caller reset them, so the page can tell "could not be listed" (none)
  // from "listed and empty" (0).
  if (!entries) return;
  std::uint64_t plugins = 0, malformed = 0, skills = 0, agents = 0;
  for (const auto& e : *entries) {
    if (!is_dir(e.path())) continue;
    ++plugins;
    // A malformed plugin stays in the total and its skills and agents are still counted: two
    // folders, one lacking a manifest, give plugin_count 2 and malformed_plugin_count 1.
    if (!has_manifest(e.path())) ++malformed;
    skills += count_skills(e.path());
    agents += count_agents(e.path());
  }
  snap.plugin_count = plugins;
  snap.malformed_plugin_count = malformed;
  snap.skill_count = skills;
  snap.agent_count = agents;
}

}  // namespace

void apply(AppStateSnapshot& snap) {
  auto config = config::Config::load();
  if (!config) {
    // Without a configuration no credential can be tied to a gateway, so token and identity go;
    // the other fields keep their values from the previous load.
    snap.gateway_status = GatewayStatus::Unreachable{config.error().message()};
    snap.cached_token.reset();
    snap.verified_identity.reset();
    return;
  }
  snap.gateway_url = config::profile::gateway_url_or_default(config->gateway_url);
  // Kept apart from the address, which is filled with a default and so cannot show whether the
  // user set one.
  snap.gateway_configured = config->gateway_url.has_value();

  snap.first_run.done = first_run::record::read().has_value();
  snap.agents_onboarded = onboarding::is_complete();

  if (auto status = auth::setup::status()) {
    snap.config_file = status->layout.config_file.string();
    snap.token_file = status->layout.pat_file.string();
    snap.config_present = status->config_exists;
    snap.token_file_present = status->pat_exists;
  } else {
    snap.config_file.clear();
    snap.token_file.clear();
    snap.config_present = false;
    snap.token_file_present = false;
  }

  snap.elevated = false;
  snap.plugins_dir = config::paths::org_plugins_effective().path.string();

  // Emptied before the reads below, which assign only on success or with an error text; otherwise
  // values of an earlier gateway or folder would survive.
  snap.last_sync_summary.reset();
  snap.plugin_count.reset();
  snap.malformed_plugin_count.reset();
  snap.skill_count.reset();
  snap.agent_count.reset();
  snap.enabled_hosts.clear();

  const config::ConfigLoad load = *config;
  if (auto filters = install::profile_inputs::ProfileFacts::persisted_overrides(load)) {
    snap.host_model_filters = std::move(*filters);
  } else {
    obs::warn(kTarget, "server host model filters unreadable; hosts show their defaults",
              {{"error", filters.error().message()}});
    snap.host_model_filters.clear();
  }

  snap.cached_token.reset();
  if (auth::has_credential_source(*config)) {
    auto cached = auth::cache::read_for(*config, snap.gateway_url, 30);
    // Three outcomes: a read error marks the gateway unreachable, an empty result leaves
    // cached_token unset, and a hit keeps only the lifetime and the length, so the secret itself
    // never enters the snapshot.
    if (!cached) {
      snap.gateway_status = GatewayStatus::Unreachable{"credential cache: " + cached.error().message()};
    } else if (*cached) {
      snap.cached_token = CachedToken{(*cached)->ttl, (*cached)->token.size()};
    }
  } else {
    // With no credential source left, the cache is cleared as well, so a reload can change stored
    // state and not just read it.
    if (auto cleared = auth::cache::clear(); !cleared)
      snap.gateway_status = GatewayStatus::Unreachable{"clear credential cache: " + cleared.error().message()};
    snap.verified_identity.reset();
  }

  if (auto metadata = config::paths::dirs::bridge_metadata_dir()) {
    auto record = last_sync::read_last_sync(*metadata / std::string(last_sync::kFileName));
    if (!record) {
      // A record that belongs to another gateway is ignored, leaving both the summary and the
      // enabled hosts empty.
      snap.last_sync_summary = "unreadable: " + record.error().message();
    } else if (*record && (*record)->belongs_to(snap.gateway_url)) {
      snap.last_sync_summary = (*record)->summary_line();
      snap.enabled_hosts = (*record)->enabled_hosts;
    }
  }

  if (snap.plugins_dir) count_plugins(snap, *snap.plugins_dir);
}

}  // namespace veltranquist_bridge::gui::state::reload
