// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/validate.hpp>

#include <system_error>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/validate/policy.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::validate {

namespace fs = std::filesystem;
using report::Report;

namespace {

void check_binary(Report& r) {
  const auto& b = brand::get();
  r.info("binary", std::string(b.slug) + " v" + std::string(b.version) + " (" + std::string(buildinfo::os()) + "-" +
                       std::string(buildinfo::arch()) + ")");
}

// Folders of the org-plugins folder by their own type; none when listing fails.
std::optional<std::size_t> plugin_folders(const fs::path& dir) {
  // Hidden names and names that are not valid UTF-8 are left out of the count. An empty folder
  // gives 0, which differs from the nullopt of a failed listing.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (!sysproc::is_valid_utf8(name) || name.starts_with(".")) continue;
    // symlink_status does not follow links, so a link to a folder is not counted as a folder.
    const auto status = it->symlink_status(ec);
    if (ec) return std::nullopt;
    n += fs::is_directory(status);
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop before the
  // check inside it runs; without this test a partial count would pass as complete.
  if (ec) return std::nullopt;
  return n;
}

// An early return drops the lines that would follow: without a metadata folder path there is
// neither a "last sync" nor a "plugins on disk" line. A metadata folder that is merely missing on
// disk gives a warning and the checks go on.
void check_org_plugins(Report& r) {
  const auto location = config::paths::org_plugins_effective();
  if (location.path.empty()) return r.fail("org-plugins path", "unresolvable for this OS");
  r.ok("org-plugins path",
       location.path.string() + " (scope: " + std::string(config::paths::as_str(location.scope)) + ")");
  auto metadata = config::paths::dirs::bridge_metadata_dir();
  if (!metadata) return r.warn("metadata dir", "bridge metadata dir unresolvable");
  std::error_code ec;
  if (fs::exists(*metadata, ec)) {
    r.ok("metadata dir", metadata->string());
  } else {
    r.warn("metadata dir", metadata->string() + " (missing — run `install`)");
  }
  const fs::path record = *metadata / std::string(last_sync::kFileName);
  // Two layers to unpack: the outer one holds a read error, the inner one is empty when there is
  // no record yet.
  auto text = fsutil::read_optional(record);
  if (!text) {
    r.warn("last sync", "unreadable: " + text.error().message());
  } else if (!*text) {
    r.warn("last sync", "never — run `sync`");
  } else {
    auto state = veltranquist_json::from_str<last_sync::LastSyncState>(**text);
    if (!state) {
      r.ok("last sync", "unparseable");
    } else if (!state->host_failures.empty() || !state->malformed_plugins.empty()) {
      r.warn("last sync", summarise_last_sync(**text));
    } else {
      r.ok("last sync", summarise_last_sync(**text));
    }
  }
  // Tests whether a count exists, not its value, so a folder without plugins is reported as ok
  // with "0".
  if (auto n = plugin_folders(location.path)) {
    r.ok("plugins on disk", std::to_string(*n));
  } else {
    r.warn("plugins on disk", "could not enumerate");
  }
}

// Loads the configuration for itself, so a broken one yields a "config" failure here in addition
// to the one from run. An absent token is only a warning, because the helper can obtain another.
// The line shows the token's length and never its text, since reports get passed around.
void check_cached_token(Report& r) {
  auto cfg = config::Config::load();
  if (!cfg) return r.fail("config", cfg.error().message());
  auto cached = auth::cache::read_for(*cfg, config::profile::gateway_url_or_default(cfg->gateway_url), 30);
  if (!cached) return r.fail("cached token", cached.error().message());
  if (!*cached)
    return r.warn("cached token",
                  "absent, expired, or minted for another gateway — helper will probe providers on next run");
  r.ok("cached token", "ttl=" + std::to_string((*cached)->ttl) + "s, len=" + std::to_string((*cached)->token.size()));
}

// A configuration that does not load is not reported here; the default gateway URL stands in, and
// it is used only in the text of the stale case. The order is lookup error, pin in effect, pin for
// another gateway, and what is left counts as not pinned.
void check_pinned_pubkey(Report& r) {
  namespace trust = config::trust;
  auto cfg = config::Config::load();
  const std::string configured = config::profile::gateway_url_or_default(
      cfg ? cfg->gateway_url : std::optional<veltranquist_identifiers::ValidatedUrl>{});
  auto state = trust::pinned_pubkey_state();
  if (!state) return r.fail("manifest pubkey", state.error().message());
  if (const auto* pinned = std::get_if<trust::Pinned>(&*state)) {
    return r.ok("pinned manifest pubkey", std::to_string(pinned->record.key.as_str().size()) + " chars, from the " +
                                              (pinned->from_config ? "config file" : "managed policy"));
  }
  // A key is present but bound to another gateway, so it fails like a missing one; the message
  // names both gateways to show the mismatch.
  if (const auto* stale = std::get_if<trust::Stale>(&*state)) {
    return r.fail("pinned manifest pubkey", "pinned for " + stale->pinned.as_str() + " but the gateway is " +
                                                configured +
                                                " — the pin is not in effect; explicitly pin the key with `install "
                                                "--apply --pubkey <base64>`");
  }
  r.fail(
      "pinned manifest pubkey",
      "not pinned — provide it out of band via MDM (`install --apply --pubkey <base64>`) or rerun `sync --allow-tofu`");
}

}  // namespace

// Takes raw text and parses it itself. check_org_plugins has already parsed the same text to
// choose the level of the line, so a change to the record's format affects both places.
std::string summarise_last_sync(std::string_view text) {
  auto state = veltranquist_json::from_str<last_sync::LastSyncState>(text);
  if (!state) return "unparseable";
  std::string line = state->summary_line();
  while (line.ends_with(")")) line.pop_back();
  return line + ", " + std::to_string(state->mcp_server_count) + " MCP server(s))";
}

// The checks run one after another, and their order is the order of the lines in the report. Both
// parameters are references held across a suspension, so the client and the store must outlive the
// task.
runtime::Task<report::ValidationReport> run(const gateway::http::Client& http, config::store::ConfigStore& store) {
  Report r;
  check_binary(r);
  check_org_plugins(r);
  policy::check_managed_policy(r, store);
  // The health request needs a URL, so it is sent only when the configuration loads and names a
  // gateway; otherwise one failure line takes its place and the remaining checks still run.
  if (auto cfg = config::Config::load(); !cfg) {
    r.fail("config", cfg.error().message());
  } else if (!cfg->gateway_url) {
    r.fail("gateway_url", "not set in config");
  } else {
    const std::string url(cfg->gateway_url->as_str());
    r.ok("gateway_url", url);
    gateway::GatewayClient client(url, http);
    if (auto health = co_await client.health()) {
      r.ok("gateway /health", "reachable");
    } else {
      r.fail("gateway /health", health.error().message());
    }
  }
  check_cached_token(r);
  check_pinned_pubkey(r);
  // finish() can be called only on an rvalue and moves the lines out, so nothing may be added to r
  // after this.
  co_return std::move(r).finish();
}

}  // namespace veltranquist_bridge::validate
