// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/drive/conflict.hpp>

#include <algorithm>
#include <chrono>

#include <veltranquist_bridge/drive/beneath.hpp>
#include <veltranquist_bridge/drive/context.hpp>
#include <veltranquist_bridge/drive/write.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::drive::conflict {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::drive::conflict";
}

// Works in three stages: resolve both paths, swap the files, then record the result. Whatever
// fails in the first stage returns before a file is moved or `state` is changed.
DriveResult<ConflictNotice> keep_local_beside(const DriveRoot& root, std::string_view device_label, DriveState& state,
                                              std::string_view gateway_path, const Head& head) {
  auto local = VQ_TRY(root.file(gateway_path));
  auto sibling = VQ_TRY(write::free_conflict_sibling(root, gateway_path, device_label));
  // The copy's path must pass the same check as the document's. The result is dropped, since only
  // a refusal matters here: `prune_resolved` would drop a notice whose sibling is refused.
  VQ_TRY(root.file(sibling));
  auto present = VQ_TRY(write::file_exists(root, gateway_path));

  // The edit is moved away before the head is installed, so the install never lands on the user's
  // bytes. With no local file there is nothing to move or to restore.
  if (present) {
    VQ_TRY(write::move_file(root, gateway_path, sibling));
    if (auto written = write::install(root, head.content, gateway_path); !written) {
      // A failed restore is only logged, and the caller still gets the write error that started
      // it. The edit then remains under the sibling name.
      if (auto back = write::move_file(root, sibling, gateway_path); !back) {
        obs::error(kTarget, "drive could not restore a local edit after a failed head write",
                   {{"restore", back.error().message()}, {"path", std::string(gateway_path)}});
      }
      return std::unexpected(std::move(written.error()));
    }
  } else if (auto written = write::install(root, head.content, gateway_path); !written) {
    return std::unexpected(std::move(written.error()));
  }
  const auto detected_at = state::utc(std::chrono::system_clock::now());
  // Built once the head is in place, so a failed install leaves the document's earlier entry as it
  // was.
  auto entry = VQ_TRY(write::synced_entry(local, head.document_id, head.revision_id, head.sha256));
  state.entries.insert_or_assign(std::string(gateway_path), std::move(entry));
  ConflictNotice notice{std::string(gateway_path), sibling, head.revision_id, detected_at};
  state.conflicts.push_back(notice);
  // Saving comes last: an error here returns with the files already swapped and `state` already
  // changed in memory.
  VQ_TRY(state.save(root.state_path()));
  obs::warn(
      kTarget, "drive kept a conflicting local edit beside the head revision",
      {{"path", notice.path}, {"sibling", notice.sibling}, {"head_revision_id", notice.head_revision_id.as_str()}});
  return notice;
}

bool prune_resolved(const DriveRoot& root, DriveState& state) {
  const auto removed = std::erase_if(state.conflicts, [&](const ConflictNotice& n) {
    // A sibling path the root now refuses counts as gone. When the lookup below fails instead, the
    // notice stays, because the copy may still exist.
    if (!root.file(n.sibling)) return true;
    auto kind = beneath::kind_of(root, n.sibling, n.sibling);
    return kind && *kind == beneath::Kind::None;
  });
  return removed > 0;
}

runtime::Task<DriveResult<ConflictNotice>> resolve(const DriveContext& ctx, DriveState& state, std::string gateway_path,
                                                   veltranquist_models::documents::drive::Conflict answer) {
  auto manifest = co_await ctx.client.fetch_manifest(ctx.bearer);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  const auto& entries = manifest->entries;
  auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.path == gateway_path; });
  if (entry == entries.end()) co_return std::unexpected(DriveError(error::DriveError::HeadMissing{gateway_path}));
  // The answer's revision serves only this log line; the ids and digest used below come from the
  // manifest entry.
  if (entry->head_revision_id != answer.head_revision_id)
    obs::info(kTarget, "drive head moved again since the conflict; using the newer head", {{"path", gateway_path}});
  auto content = write::StagedBlob::create(ctx.root);
  if (!content) co_return std::unexpected(std::move(content.error()));
  // The head is fully downloaded before any local file moves, so a network or digest failure
  // leaves the edit in place.
  if (auto got = co_await ctx.client.download_blob(ctx.bearer, entry->content_sha256, *content); !got)
    co_return std::unexpected(std::move(got.error()));
  // `Head` only holds references, here into `content` and `manifest`. Both live in this
  // coroutine's frame, and the call below runs without suspending, so they outlast it.
  const Head head{*content, entry->document_id, entry->head_revision_id, entry->content_sha256};
  co_return keep_local_beside(ctx.root, ctx.device_label, state, gateway_path, head);
}

}  // namespace veltranquist_bridge::drive::conflict
