// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/registry_refresh.hpp>

#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/mcp_registry/envelope.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sync/acceptance.hpp>
#include <veltranquist_bridge/sync/apply.hpp>
#include <veltranquist_bridge/sync/apply/fragments.hpp>
#include <veltranquist_bridge/sync/apply/loopback.hpp>
#include <veltranquist_bridge/sync/steps.hpp>

namespace veltranquist_bridge::sync::registry_refresh {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::sync::registry_refresh";

}  // namespace

// Runs a reduced sync that updates only the managed MCP servers: fetch, verify, accept, store,
// publish. Each step returns its error at once, so the files and the slot written at the end are
// reached only by an accepted manifest. The result is the number of servers published.
runtime::Task<std::expected<std::size_t, SyncError>> refresh_registry(BridgeContext& ctx) {
  steps::ContextSteps s(ctx);
  // Declared in this order, the lock goes before the guard on every way out.
  const steps::Held guard = co_await s.lock_sync_mutex();
  auto process_lock = co_await s.acquire_process_lock();
  if (!process_lock) co_return std::unexpected(std::move(process_lock.error()));
  const steps::Held lock = std::move(*process_lock);

  // Trust on first use is open only while no pin is in effect; an unsigned manifest is not allowed
  // on this path at all.
  const bool allow_tofu = config::trust::no_pin_in_effect(ctx.config());
  auto fetched = co_await s.fetch_manifest(Freshness::Fresh);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto manifest = co_await s.verify_manifest(*fetched, /*allow_unsigned=*/false, allow_tofu);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));

  // A refresh lets an equal version through, so refreshing twice against one
  // manifest works; an older one is still a replay.
  const auto mode =
      fetched->reused_stored ? acceptance::ReuseMode::StoredReused : acceptance::ReuseMode::RefreshFetched;
  if (auto accepted =
          acceptance::accept(*manifest, fetched->gateway, /*force_replay=*/false, mode, acceptance::production_env());
      !accepted) {
    co_return std::unexpected(std::move(accepted.error()));
  }

  // The rewritten list goes to both the fragment file and the slot, so the two agree. The envelope
  // is stored as fetched, without the rewritten URLs.
  auto servers = apply::loopback::rewrite_loopback_urls(manifest->managed_mcp_servers, fetched->gateway);
  auto metadata = apply::metadata_dir();
  if (!metadata) co_return std::unexpected(apply_failed(metadata.error()));
  // Placed directly before the first write, so a run that fails this check leaves the stored
  // envelope and the server fragment as they were.
  if (auto current = ensure_not_superseded(fetched->gateway); !current)
    co_return std::unexpected(std::move(current.error()));
  if (auto r = persist_envelope_in(*metadata, fetched->gateway, fetched->envelope, fetched->etag); !r)
    co_return std::unexpected(apply_failed(r.error()));
  auto listed = apply::fragments::write_mcp_servers(*metadata, fetched->gateway, servers);
  if (!listed) co_return std::unexpected(apply_failed(listed.error()));
  // Comes last, so this process switches to the new servers only after the envelope and the
  // fragment have both been written.
  mcp_registry::publish(ctx.mcp_slot(), servers);

  obs::info(kTarget, "managed MCP registry refreshed from a fresh manifest",
            {{"servers", std::to_string(servers.size())},
             {"fragment", listed->path.string()},
             {"envelope", (*metadata / mcp_registry::kEnvelopeFile).string()}});
  // Counts the list after rewriting: two servers give 2, and an empty list is written and
  // published like any other and gives 0.
  co_return servers.size();
}

}  // namespace veltranquist_bridge::sync::registry_refresh
