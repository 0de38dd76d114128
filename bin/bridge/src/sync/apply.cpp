// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/apply.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/feedback/install_lock.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/acceptance.hpp>
#include <veltranquist_bridge/sync/apply/fragments.hpp>
#include <veltranquist_bridge/sync/apply/hosts.hpp>
#include <veltranquist_bridge/sync/apply/loopback.hpp>
#include <veltranquist_bridge/sync/apply/plugin.hpp>
#include <veltranquist_bridge/sync/apply/plugin_files.hpp>
#include <veltranquist_bridge/sync/apply/skill_bodies.hpp>
#include <veltranquist_bridge/sync/apply/stage.hpp>
#include <veltranquist_bridge/sync/apply/stamp.hpp>

namespace veltranquist_bridge::sync::apply {

namespace {

using config::cat;
using veltranquist_models::bridge::manifest::entries::PluginEntry;

constexpr std::string_view kTarget = "bridge::sync";
// Also bounds how long a cancellation can go unnoticed between two attempts at the lock.
constexpr std::chrono::milliseconds kLockPoll{50};

fsutil::IoError io(std::error_code ec) { return fsutil::IoError(ec, ec.message()); }
fsutil::IoError unresolvable() { return fsutil::IoError::other("no LOCALAPPDATA / state dir resolvable"); }

// Everything the plugin step reads besides the manifest.
struct PluginCtx {
  // The reference members borrow from the context and the caller, so those must outlive each
  // coroutine that is given this struct. `apply_manifest` keeps it in its own frame while the
  // plugin step runs.
  runtime::Runtime& rt;
  gateway::GatewayClient client;
  std::string bearer;
  const proxy::LoopbackEndpoint& loopback;
  Path plugins_dir;
  Path metadata_dir;
  Path staging_dir;
  const CancelToken& cancel;
  // The gateway of the fetch, compared with the configured one before each promotion.
  std::string started_for;
  swap::Rename rename;
  std::function<void(const progress::SyncProgress&)> progress;
  auth::plugin_oauth::PluginTokenCache& hook_tokens;
};

using PluginStep = std::expected<PluginApplyOutcome, ApplyFailure>;

// Hook file, managed plugin.json fields and Node packages of one plugin folder.
runtime::Task<std::expected<PluginResult, ApplyError>> refresh_in_place(const PluginCtx& pc, const SignedManifest& m,
                                                                        const PluginEntry& plugin, const Path& dir,
                                                                        ChangeKind kind) {
  // Runs for unchanged plugins as well as promoted ones: the hook file depends on the loopback
  // endpoint and the manifest's hooks, neither of which is passed to the stamp comparison.
  PluginResult result;
  result.kind = kind;
  auto receipt = hooks::write_hooks_json(pc.loopback, plugin, dir, m.hooks);
  if (!receipt) co_return std::unexpected(std::move(receipt.error()));
  result.hooks_receipt = std::move(*receipt);
  auto status = hooks::ensure_plugin_json_managed_fields(dir);
  if (!status) co_return std::unexpected(std::move(status.error()));
  result.plugin_json = std::move(*status);
  auto node = co_await plugin::install_node_packages(pc.rt, plugin.id.as_str(), dir);
  if (!node) co_return std::unexpected(std::move(node.error()));
  // A failed package install travels as text inside a good result, and `record` turns it into a
  // warning. An error from the install step itself ends the run.
  if (const auto* failed = std::get_if<node_deps::Failed>(&*node)) result.node_failure = failed->text;
  co_return result;
}

// Moves one staged plugin into its final folder and finishes it there. The order matters: gateway
// check, claim of the stamp, swap, refresh in place, and last the stamp with the digest.
runtime::Task<std::expected<PluginResult, ApplyError>> promote_plugin(const PluginCtx& pc, const SignedManifest& m,
                                                                      const PluginEntry& plugin) {
  const std::string& id = plugin.id.as_str();
  const Path target = pc.plugins_dir / id;
  const Path staged = pc.staging_dir / id;
  obs::debug(kTarget, "promote_plugin", {{"plugin_id", id}});
  // Repeated for each plugin, because staging and earlier promotions take time in which the
  // gateway may have been switched.
  if (auto ok = check_not_superseded(pc.started_for); !ok) co_return std::unexpected(std::move(ok.error()));
  // From here an interruption or a failure leaves a stamp with no digest: the
  // next run stages the plugin again, and the folder stays the bridge's to sweep.
  if (auto ok = stamp::claim(pc.metadata_dir, id, pc.plugins_dir); !ok)
    co_return std::unexpected(std::move(ok.error()));
  // On success the value tells whether a folder was replaced, which decides between Updated and
  // Installed.
  auto replaced = swap::promote_staged(staged, target, id, pc.rename);
  if (!replaced) co_return std::unexpected(std::move(replaced.error()));
  auto result =
      co_await refresh_in_place(pc, m, plugin, target, *replaced ? ChangeKind::Updated : ChangeKind::Installed);
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto servers = plugin_files::extract_mcp_servers(target);
  if (!servers) co_return std::unexpected(std::move(servers.error()));
  // Copied, because the stamp below takes the original. A later run that finds the plugin
  // unchanged gets its servers from the stamp instead of reading the folder again.
  result->mcp_servers = *servers;
  // The digest is what lets a later run take the plugin as unchanged, so it is written after
  // everything else has succeeded. A Node package failure does not hold it back: the refresh of an
  // unchanged plugin tries the install again.
  if (auto ok = stamp::write(pc.metadata_dir, id,
                             stamp::PluginStamp{plugin.sha256.as_str(), pc.plugins_dir.string(), std::move(*servers)});
      !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return result;
}

// Validates the whole list, sorts it into unchanged and changed, stages the changed ones, then
// walks the manifest in order to refresh or promote each, and finally removes stale folders. An
// error ends the step at once, and plugins already promoted stay in place.
runtime::Task<PluginStep> apply_plugins(const PluginCtx& pc, const SignedManifest& m) {
  // Ids are joined to folder paths further down, so the whole list is checked before anything is
  // staged or promoted.
  for (const auto& p : m.plugins)
    if (!hash::safe_plugin_id(p.id.as_str())) co_return std::unexpected(ApplyFailure(ApplyError::UnsafePluginId{p.id}));
  // Each id names one staging and one plugin folder: two entries of one id
  // would be staged into the same folder at once and installed as a mix of both.
  std::set<std::string_view> seen;
  // The set holds views into the ids of `m.plugins`, which must stay unmodified while it is in
  // use.
  for (const auto& p : m.plugins)
    if (!seen.insert(p.id.as_str()).second)
      co_return std::unexpected(
          ApplyFailure(ApplyError::UnsafePath{cat("plugin id ", p.id.as_str(), " is listed twice")}));

  std::map<std::string, stamp::PluginStamp> unchanged;
  std::vector<PluginEntry> changed;
  for (const auto& p : m.plugins) {
    if (auto s = stamp::current(pc.metadata_dir, pc.plugins_dir, p))
      unchanged.emplace(p.id.as_str(), std::move(*s));
    else
      changed.push_back(p);
  }
  obs::info(kTarget, "plugins compared against their installed stamps",
            {obs::Field::number("unchanged", static_cast<std::uint64_t>(unchanged.size())),
             obs::Field::number("changed", static_cast<std::uint64_t>(changed.size()))});

  if (!changed.empty()) {
    // Unchanged plugins count as already done: with 5 plugins of which 3 are unchanged, the first
    // report reads 4 of 5.
    std::uint64_t position = unchanged.size();
    const std::uint64_t total = m.plugins.size();
    stage::StageInputs in{pc.rt, pc.client, pc.bearer, pc.staging_dir, pc.plugins_dir};
    // Staging of all changed plugins ends before the first promotion, so a failed download cannot
    // leave half of them promoted. The callback borrows local variables, which is sound because
    // the call is awaited right here.
    auto staged = co_await stage::stage_changed(in, changed, pc.cancel, [&](const std::string& id) {
      pc.progress(progress::SyncProgress{"plugins", id, ++position, total});
    });
    if (!staged) co_return std::unexpected(ApplyFailure(std::move(staged.error())));
    // An empty success means the token fired during staging; the count is 0 because no plugin has
    // been promoted or refreshed yet.
    if (!*staged) co_return std::unexpected(ApplyFailure(ApplyCancelled{0}));
  }

  PluginApplyOutcome out;
  std::size_t handled = 0;
  for (const auto& p : m.plugins) {
    // Cancellation is looked at between plugins, not inside a promotion, so one that has begun
    // runs to its end. If the token fires during the second of four, that plugin is finished and
    // the count is 2.
    if (pc.cancel.is_cancelled()) co_return std::unexpected(ApplyFailure(ApplyCancelled{handled}));
    const std::string& id = p.id.as_str();
    std::expected<PluginResult, ApplyError> result;
    if (auto it = unchanged.find(id); it != unchanged.end()) {
      result = co_await refresh_in_place(pc, m, p, pc.plugins_dir / id, ChangeKind::Unchanged);
      // The refresh does not read the servers, so they come from the stamp; without this line the
      // hosts would lose the servers of unchanged plugins.
      if (result) result->mcp_servers = it->second.mcp_servers;
    } else {
      result = co_await promote_plugin(pc, m, p);
    }
    if (!result) co_return std::unexpected(ApplyFailure(std::move(result.error())));
    out.record(id, std::move(*result));
    ++handled;
  }
  // Catches a token that fired during the last plugin. Stale folders are then left for a later
  // run.
  if (pc.cancel.is_cancelled()) co_return std::unexpected(ApplyFailure(ApplyCancelled{m.plugins.size()}));
  // Comes after the loop, so an earlier failure or cancellation removes no stale plugin.
  auto removed = plugin::remove_stale_plugins(pc.plugins_dir, pc.metadata_dir, m, &pc.hook_tokens);
  if (!removed) co_return std::unexpected(ApplyFailure(std::move(removed.error())));
  out.removed = std::move(*removed);
  co_return out;
}

// The open lock file while it is held; cancelled when the token fires first.
runtime::Task<std::expected<std::optional<fsutil::FileLock>, ApplyError>> take_installation_lock(
    runtime::Runtime& rt, const CancelToken& cancel) {
  // Tries and sleeps instead of blocking on the lock, so the token is seen between attempts. There
  // is no time limit: the wait lasts until the lock is free, an attempt fails or the token fires.
  for (;;) {
    if (cancel.is_cancelled()) co_return std::optional<fsutil::FileLock>{};
    // The attempt goes through `spawn_blocking` to keep file work off the coroutine's own thread.
    auto lock = co_await runtime::spawn_blocking(rt, [] { return feedback::try_installation_lock(); });
    if (!lock)
      co_return std::unexpected(ApplyError(ApplyError::Io{"serialize native host installation", lock.error()}));
    if (*lock) co_return std::move(*lock);
    co_await runtime::sleep_for(kLockPoll);
  }
}

}  // namespace

// Folds one plugin's result into the totals of the run. The lists can overlap: a freshly installed
// plugin with a bad plugin.json is in both `installed` and `malformed`.
void PluginApplyOutcome::record(const std::string& plugin_id, PluginResult result) {
  receipts.push_back(std::move(result.hooks_receipt));
  if (result.node_failure)
    warnings.push_back(
        HostWarning::raise(HostWarningKind::NodePackages, WarningScope::org_plugins(),
                           cat("plugin ", plugin_id, ": Node packages not installed \u2014 ", *result.node_failure)));
  // An unchanged plugin goes into neither list.
  if (result.kind == ChangeKind::Installed) installed.push_back(plugin_id);
  if (result.kind == ChangeKind::Updated) updated.push_back(plugin_id);
  // A plugin without servers gets no entry, so a missing key and an empty set mean the same.
  if (!result.mcp_servers.empty()) plugin_mcp_servers[plugin_id] = std::move(result.mcp_servers);
  if (std::holds_alternative<hooks::Missing>(result.plugin_json)) {
    obs::warn(kTarget, "synced plugin is missing claude-plugin/plugin.json — Claude Desktop will skip it",
              {{"plugin_id", plugin_id}});
    malformed.push_back(plugin_id);
  } else if (const auto* bad = std::get_if<hooks::Unreadable>(&result.plugin_json)) {
    obs::warn(kTarget, "synced plugin.json cannot be read; delivered verbatim and reported",
              {{"plugin_id", plugin_id}, {"detail", bad->text}});
    malformed.push_back(plugin_id);
  }
}

std::expected<Path, ApplyError> metadata_dir() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::unexpected(ApplyError::Io{"resolve bridge metadata dir", unresolvable()});
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(ApplyError::Io{cat("create metadata dir at ", dir->string()), io(ec)});
  return *dir;
}

// Call this with the installation lock held: it clears the staging folder, which would otherwise
// pull the files from under another run.
std::expected<std::pair<Path, Path>, ApplyError> prepare_dirs(const Path& plugins_dir) {
  std::error_code ec;
  std::filesystem::create_directories(plugins_dir, ec);
  if (ec) return std::unexpected(host_sync::error::io_error("create", plugins_dir, io(ec)));
  auto meta = metadata_dir();
  if (!meta) return std::unexpected(meta.error());
  auto staging = config::paths::dirs::bridge_staging_dir();
  if (!staging) return std::unexpected(ApplyError::Io{"resolve bridge staging dir", unresolvable()});
  // Leftovers of an interrupted run must not mix with the files staged now.
  fsutil::remove::remove_leftover_dir(*staging);
  std::filesystem::create_directories(*staging, ec);
  if (ec) return std::unexpected(ApplyError::Io{cat("create staging at ", staging->string()), io(ec)});
  return std::pair{std::move(*meta), std::move(*staging)};
}

// Applies a manifest from end to end: lock, folders, plugins, gateway check, fragments, registry,
// hosts, evidence. Up to the registry a failure ends the run with an error; after that, host and
// evidence failures are collected in the outcome.
runtime::Task<ApplyResult> apply_manifest(BridgeContext& ctx, const SignedManifest& manifest,
                                          const FetchedManifest& fetched, const Path& plugins_dir,
                                          const CancelToken& cancel, ApplySeams seams) {
  auto& rt = ctx.runtime();
  // Kept in this coroutine's frame to the end, so the lock covers the host writes as well as the
  // plugin folders.
  auto lock = co_await take_installation_lock(rt, cancel);
  if (!lock) co_return std::unexpected(ApplyFailure(std::move(lock.error())));
  if (!*lock) co_return std::unexpected(ApplyFailure(ApplyCancelled{0}));

  auto dirs = prepare_dirs(plugins_dir);
  if (!dirs) co_return std::unexpected(ApplyFailure(std::move(dirs.error())));
  // These names refer into `dirs`, which therefore has to stay alive and unmoved.
  const auto& [meta, staging] = *dirs;

  const proxy::LoopbackEndpoint& loopback = ctx.proxy().loopback();
  const PluginCtx pc{rt,
                     gateway::GatewayClient(fetched.gateway, ctx.http_client()),
                     fetched.bearer,
                     loopback,
                     plugins_dir,
                     meta,
                     staging,
                     cancel,
                     fetched.gateway,
                     seams.rename,
                     [&ctx](const progress::SyncProgress& p) { ctx.progress_sink().report(p); },
                     ctx.plugin_tokens()};
  auto plugins = co_await apply_plugins(pc, manifest);
  // Before the result is examined, so the staging folder is also cleared after a failure or a
  // cancellation.
  fsutil::remove::remove_leftover_dir(staging);
  if (!plugins) co_return std::unexpected(std::move(plugins.error()));

  // Needed even after the checks in `promote_plugin`, which do not run when every plugin is
  // unchanged. It is the last gateway check before fragments, registry and hosts are written.
  if (auto ok = check_not_superseded(fetched.gateway); !ok)
    co_return std::unexpected(ApplyFailure(std::move(ok.error())));

  // The manifest as the hosts see it.
  auto servers = loopback::rewrite_loopback_urls(manifest.managed_mcp_servers, fetched.gateway);
  // A separate copy, so the rewritten servers and the shortened skill list do not reach the
  // caller's manifest.
  SignedManifest for_hosts = loopback::manifest_with_servers(manifest, servers);
  std::vector<veltranquist_models::bridge::manifest::entries::SkillEntry> kept;
  // Has to follow the plugin step, because bodies are looked up under the plugins folder. A skill
  // that does not resolve is left out and does not fail the run.
  for (auto& skill : for_hosts.skills)
    if (skill_bodies::resolve(plugins_dir, skill)) kept.push_back(std::move(skill));
  for_hosts.skills = std::move(kept);

  auto user = fragments::write_user(meta, manifest.user);
  if (!user) co_return std::unexpected(ApplyFailure(std::move(user.error())));
  plugins->receipts.push_back(std::move(*user));
  auto listed = fragments::write_mcp_servers(meta, fetched.gateway, servers);
  if (!listed) co_return std::unexpected(ApplyFailure(std::move(listed.error())));
  plugins->receipts.push_back(std::move(*listed));

  // Placed after the fragment writes, so a failed write leaves the published registry as it was,
  // and before `apply_ctx` asks the context for its registry.
  mcp_registry::publish(ctx.mcp_slot(), servers);
  const host_sync::ApplyContext apply_ctx{ctx,      for_hosts,         plugins_dir, plugins->plugin_mcp_servers,
                                          loopback, ctx.mcp_registry()};

  // Seams that are not set fall back to the production parts, here and for `absent` and
  // `capture_host`.
  const auto& writers = seams.writers ? *seams.writers : integration::registry::host_syncs();
  hosts::AppAbsent absent =
      seams.app_absent ? seams.app_absent
                       : hosts::AppAbsent([&ctx](const host_sync::HostSync& w) { return hosts::app_absent(w, ctx); });
  auto pass = co_await hosts::run_pass(apply_ctx, writers, absent, pc.progress);
  const evidence::CaptureHost capture_host =
      seams.capture_host ? seams.capture_host : evidence::CaptureHost(evidence::installation_evidence);
  // Has to follow the host pass, which determines the kinds of evidence to capture.
  auto evidence = co_await evidence::capture(pass.evidence_kinds, apply_ctx, capture_host);

  ApplyOutcome out;
  out.installed = std::move(plugins->installed);
  out.updated = std::move(plugins->updated);
  out.removed = std::move(plugins->removed);
  out.malformed = std::move(plugins->malformed);
  out.host_failures = std::move(pass.failures);
  // Appended after those of the host pass, so the order is stable; warnings run plugins, hosts,
  // evidence.
  out.host_failures.insert(out.host_failures.end(), evidence.failures.begin(), evidence.failures.end());
  out.host_warnings = std::move(plugins->warnings);
  out.host_warnings.insert(out.host_warnings.end(), pass.warnings.begin(), pass.warnings.end());
  out.host_warnings.insert(out.host_warnings.end(), evidence.warnings.begin(), evidence.warnings.end());
  out.receipts = std::move(plugins->receipts);
  out.absent_hosts = std::move(pass.absent);
  co_return out;
}

}  // namespace veltranquist_bridge::sync::apply
