// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/drive/pull.hpp>

#include <veltranquist_bridge/drive/conflict.hpp>
#include <veltranquist_bridge/drive/hash.hpp>
#include <veltranquist_bridge/drive/scan.hpp>
#include <veltranquist_bridge/drive/write.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::drive::pull {

namespace fs = std::filesystem;
namespace wire = veltranquist_models::documents::drive;

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::drive::pull";

// The document's file goes to the trash; its entry goes in any case.
DriveResult<> apply_deleted(const DriveContext& ctx, DriveState& state, PullTally& tally,
                            const wire::DriveChange& change) {
  const std::string path = state.path_of(change.document_id).value_or(change.path);
  auto trashed = write::move_to_trash(ctx.root, path);
  if (!trashed) return std::unexpected(std::move(trashed.error()));
  if (*trashed)
    obs::info(kTarget, "drive moved a deleted document to the trash", {{"path", path}, {"trashed", (*trashed)->string()}});
  state.entries.erase(path);
  ++tally.pulled;
  return {};
}

runtime::Task<DriveResult<>> apply_change(const DriveContext& ctx, DriveState& state, PullTally& tally,
                                          const wire::DriveChange& change) {
  if (std::holds_alternative<wire::Deleted>(change.kind)) co_return apply_deleted(ctx, state, tally, change);
  if (const auto* renamed = std::get_if<wire::Renamed>(&change.kind)) {
    if (auto moved = rename(ctx, state, renamed->from, change.path, change.document_id); !moved)
      co_return std::unexpected(std::move(moved.error()));
    if (!change.revision_id) co_return DriveResult<>{};
  }
  auto head = head_of(change);
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return co_await apply(ctx, state, tally, change.path, std::move(*head));
}

}  // namespace

DriveResult<Head> head_of(const wire::DriveChange& change) {
  if (!change.revision_id || !change.content_sha256)
    return std::unexpected(DriveError(error::DriveError::ChangeIncomplete{change.document_id, change.path}));
  return Head{change.document_id, *change.revision_id, *change.content_sha256};
}

DriveResult<> adopt(DriveState& state, const fs::path& local, std::string_view gateway_path, const Head& head) {
  auto entry = write::synced_entry(local, head.document_id, head.revision_id, head.sha256);
  if (!entry) return std::unexpected(std::move(entry.error()));
  state.entries.insert_or_assign(std::string(gateway_path), std::move(*entry));
  return {};
}

DriveResult<> rename(const DriveContext& ctx, DriveState& state, std::string_view from, std::string_view to,
                     const DocumentId& document_id) {
  auto from_local = ctx.root.file(from);
  if (!from_local) return std::unexpected(std::move(from_local.error()));
  auto to_local = ctx.root.file(to);
  if (!to_local) return std::unexpected(std::move(to_local.error()));
  // A taken destination is never overwritten: both files stay.
  if (write::exists(*from_local) && !write::exists(*to_local)) {
    if (auto moved = write::move_file(*from_local, *to_local); !moved) return moved;
  }
  auto node = state.entries.extract(std::string(from));
  if (node.empty()) return {};
  auto entry = std::move(node.mapped());
  entry.document_id = document_id;
  if (write::exists(*to_local)) {
    auto meta = scan::metadata(*to_local);
    if (!meta) return std::unexpected(std::move(meta.error()));
    entry.mtime_unix = meta->mtime_unix;
    entry.size = meta->size;
  }
  state.entries.insert_or_assign(std::string(to), std::move(entry));
  return {};
}

runtime::Task<DriveResult<>> apply(const DriveContext& ctx, DriveState& state, PullTally& tally,
                                   std::string gateway_path, Head head) {
  auto local = ctx.root.file(gateway_path);
  if (!local) co_return std::unexpected(std::move(local.error()));
  std::optional<DriveEntryState> known;
  if (auto it = state.entries.find(gateway_path); it != state.entries.end()) known = it->second;
  const bool present = write::exists(*local);
  if (known && known->revision_id == head.revision_id && known->sha256 == head.sha256 && present) {
    // A file first committed from here learns its document when the feed names it.
    if (!known->document_id) state.entries.at(gateway_path).document_id = head.document_id;
    co_return DriveResult<>{};
  }

  std::optional<std::string> local_digest;
  if (present) {
    auto digest = hash::hash_file(*local);
    if (!digest) co_return std::unexpected(std::move(digest.error()));
    if (digest->sha256 == head.sha256.as_str()) {
      if (auto adopted = adopt(state, *local, gateway_path, head); !adopted)
        co_return std::unexpected(std::move(adopted.error()));
      ++tally.pulled;
      co_return DriveResult<>{};
    }
    local_digest = std::move(digest->sha256);
  }

  auto content = co_await ctx.client.download_blob(ctx.bearer, head.sha256);
  if (!content) co_return std::unexpected(std::move(content.error()));

  // The file holds no local edit when it is missing or is exactly what was last synced.
  const bool overwrite = !local_digest || (known && known->sha256.as_str() == *local_digest);
  if (overwrite) {
    if (auto written = write::write_verified(*local, *content, head.sha256); !written)
      co_return std::unexpected(std::move(written.error()));
    if (auto adopted = adopt(state, *local, gateway_path, head); !adopted)
      co_return std::unexpected(std::move(adopted.error()));
  } else {
    const conflict::Head incoming{*content, head.document_id, head.revision_id, head.sha256};
    auto notice = conflict::keep_local_beside(ctx.root, ctx.device_label, state, gateway_path, incoming);
    if (!notice) co_return std::unexpected(std::move(notice.error()));
    tally.conflicts.push_back(std::move(*notice));
  }
  ++tally.pulled;
  co_return DriveResult<>{};
}

runtime::Task<DriveResult<PullTally>> pull_changes(const DriveContext& ctx, DriveState& state) {
  PullTally tally;
  const auto cursor = state.cursor;
  const auto state_path = ctx.root.state_path();
  if (!cursor) {
    auto manifest = co_await ctx.client.fetch_manifest(ctx.bearer);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    for (auto& entry : manifest->entries) {
      // A named value, not a braced temporary: g++ 12 destroys those twice inside co_await.
      Head head{entry.document_id, entry.head_revision_id, entry.content_sha256};
      auto applied = co_await apply(ctx, state, tally, entry.path, std::move(head));
      if (!applied) co_return std::unexpected(std::move(applied.error()));
    }
    state.cursor = manifest->cursor;
    if (auto saved = state.save(state_path); !saved) co_return std::unexpected(std::move(saved.error()));
    co_return tally;
  }

  auto feed = co_await ctx.client.fetch_changes(ctx.bearer, *cursor);
  if (!feed) co_return std::unexpected(std::move(feed.error()));
  for (const auto& change : feed->changes) {
    auto handled = co_await apply_change(ctx, state, tally, change);
    if (!handled) co_return std::unexpected(std::move(handled.error()));
    // The next cycle starts again after the last change that completed.
    state.cursor = change.cursor;
    if (auto saved = state.save(state_path); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  state.cursor = feed->next_cursor;
  if (auto saved = state.save(state_path); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return tally;
}

}  // namespace veltranquist_bridge::drive::pull
