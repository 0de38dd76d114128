/*
 * Turns a queued notice into catalogue keys and named arguments, looking the document's name up in
 * the status.
 */
#include <veltranquist_bridge/drive/notice.hpp>

#include <algorithm>

namespace veltranquist_bridge::drive::notice {

namespace {

std::string document_name(const DriveStatus& status, const DocumentId& id) {
  auto same = [&](const auto& x) { return x.document_id == id; };
  // Only the first match counts: when it has no path, later proposals of the same document are not
  // tried and the search moves on to the editors.
  if (auto p = std::find_if(status.proposals.begin(), status.proposals.end(), same);
      p != status.proposals.end() && p->path)
    return *p->path;
  if (auto e = std::find_if(status.editors.begin(), status.editors.end(), same); e != status.editors.end() && e->path)
    return *e->path;
  return id.as_str();
}

}  // namespace

NoticeText notice_text(const DriveStatus& status, const QueuedNotice& notice) {
  auto document = document_name(status, notice.document_id);
  if (notice.kind == NoticeKind::Proposal)
    return NoticeText{
        kProposalTitle, kProposalBody, {{"from", notice.from.as_str()}, {"document", std::move(document)}}};
  // Every other kind takes the shared text. Without a detail, "level" is still passed, as an empty
  // string.
  return NoticeText{kSharedTitle,
                    kSharedBody,
                    {{"from", notice.from.as_str()},
                     {"document", std::move(document)},
                     {"level", notice.detail.value_or(std::string())}}};
}

}  // namespace veltranquist_bridge::drive::notice
