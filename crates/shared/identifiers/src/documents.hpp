#pragma once
// The document store's names: documents, revisions and proposals are UUID
// texts, the drive's writer is this installation's device text, and content is
// named by its SHA-256 digest in lower-case hex.
#include <veltranquist_identifiers/macros.hpp>

namespace veltranquist_identifiers {
// 64 bytes, each "0"-"9" or "a"-"f"; upper-case digits are refused.
[[nodiscard]] Check validate_content_hash(std::string_view text);
}  // namespace veltranquist_identifiers

namespace veltranquist_identifiers::documents {

[[nodiscard]] inline Check uuid_rule(std::string_view t, std::string_view name) {
  return macros::validate_uuid(name, t);
}
[[nodiscard]] inline Check content_hash_rule(std::string_view t, std::string_view) { return validate_content_hash(t); }

VQ_CHECKED_ID(DocumentId, uuid_rule)
VQ_CHECKED_ID(DocumentRevisionId, uuid_rule)
VQ_CHECKED_ID(DocumentProposalId, uuid_rule)
// Not blank; stored untrimmed. Built from the install identity, never read from JSON.
VQ_CHECKED_ID(DriveDeviceId, ::veltranquist_identifiers::check_trimmed_non_empty)
VQ_CHECKED_ID(ContentHash, content_hash_rule)

}  // namespace veltranquist_identifiers::documents

namespace veltranquist_identifiers {
using documents::ContentHash;
using documents::DocumentId;
using documents::DocumentProposalId;
using documents::DocumentRevisionId;
using documents::DriveDeviceId;
}  // namespace veltranquist_identifiers
