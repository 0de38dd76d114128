#pragma once
// The bodies the drive exchanges with the gateway's drive endpoints. Received
// records skip members they do not name and refuse a member given twice; any
// refused nested value makes the whole body unreadable. The two records the
// drive sends are written compact, in declaration order, leaving out optional
// members that are none.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include <veltranquist_identifiers/documents.hpp>
#include <veltranquist_identifiers/user.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/datetime.hpp>
#include <veltranquist_models/documents/access.hpp>
#include <veltranquist_models/documents/presence.hpp>
#include <veltranquist_provider_contracts/documents/format.hpp>

namespace veltranquist_models::documents::drive {

using veltranquist_identifiers::ContentHash;
using veltranquist_identifiers::DocumentId;
using veltranquist_identifiers::DocumentProposalId;
using veltranquist_identifiers::DocumentRevisionId;
using veltranquist_identifiers::DriveDeviceId;
using veltranquist_identifiers::UserId;
using veltranquist_provider_contracts::documents::DocumentFormat;

// One document of the manifest.
struct DriveEntry {
  DocumentId document_id;
  std::string path;  // relative, "/"-separated, as the gateway names it
  DocumentFormat format = DocumentFormat::Text;
  DocumentRevisionId head_revision_id;
  ContentHash content_sha256;
  std::uint64_t size_bytes = 0;
  UtcDateTime updated_at;
  friend bool operator==(const DriveEntry&, const DriveEntry&) = default;
};
VQ_JSON_RECORD(DriveEntry, req("document_id", &DriveEntry::document_id), req("path", &DriveEntry::path),
               req("format", &DriveEntry::format), req("head_revision_id", &DriveEntry::head_revision_id),
               req("content_sha256", &DriveEntry::content_sha256), req("size_bytes", &DriveEntry::size_bytes),
               req("updated_at", &DriveEntry::updated_at))

// Every document of the user's drive and the change cursor the list reflects.
struct DriveManifest {
  UtcDateTime generated_at;
  std::string cursor;
  std::vector<DriveEntry> entries;
  friend bool operator==(const DriveManifest&, const DriveManifest&) = default;
};
VQ_JSON_RECORD(DriveManifest, req("generated_at", &DriveManifest::generated_at), req("cursor", &DriveManifest::cursor),
               req("entries", &DriveManifest::entries))

// What happened to a document: an object tagged by `type`, which may stand
// anywhere in it.
struct Created {
  friend bool operator==(const Created&, const Created&) = default;
};
struct Updated {
  friend bool operator==(const Updated&, const Updated&) = default;
};
struct Renamed {
  std::string from;  // the path before the rename
  friend bool operator==(const Renamed&, const Renamed&) = default;
};
VQ_JSON_RECORD(Renamed, req("from", &Renamed::from))
struct Deleted {
  friend bool operator==(const Deleted&, const Deleted&) = default;
};
using DriveChangeKind = std::variant<Created, Updated, Renamed, Deleted>;

struct DriveChange {
  std::string cursor;
  DocumentId document_id;
  std::string path;  // the document's path as of this change
  std::optional<DocumentRevisionId> revision_id;
  std::optional<ContentHash> content_sha256;
  DriveChangeKind kind;
  friend bool operator==(const DriveChange&, const DriveChange&) = default;
};

struct DriveChanges {
  std::vector<DriveChange> changes;  // in feed order
  std::string next_cursor;
  friend bool operator==(const DriveChanges&, const DriveChanges&) = default;
};
VQ_JSON_RECORD(DriveChanges, req("changes", &DriveChanges::changes), req("next_cursor", &DriveChanges::next_cursor))

// The "meta" part of a commit; only written.
struct DriveCommitMeta {
  std::optional<DocumentId> document_id;
  std::string path;
  std::optional<DocumentRevisionId> base_revision;
  ContentHash content_sha256;
  std::uint64_t size_bytes = 0;
  DriveDeviceId device_id;
  std::optional<std::string> message;
  friend bool operator==(const DriveCommitMeta&, const DriveCommitMeta&) = default;
};
VQ_JSON_RECORD(DriveCommitMeta, opt("document_id", &DriveCommitMeta::document_id), req("path", &DriveCommitMeta::path),
               opt("base_revision", &DriveCommitMeta::base_revision),
               req("content_sha256", &DriveCommitMeta::content_sha256), req("size_bytes", &DriveCommitMeta::size_bytes),
               req("device_id", &DriveCommitMeta::device_id), opt("message", &DriveCommitMeta::message))

// The answer to a commit: an object tagged by `status`.
struct Committed {
  DocumentRevisionId revision_id;
  friend bool operator==(const Committed&, const Committed&) = default;
};
VQ_JSON_RECORD(Committed, req("revision_id", &Committed::revision_id))
// The gateway merged the upload with a newer head into `revision_id`.
struct Merged {
  DocumentRevisionId revision_id;
  ContentHash content_sha256;
  friend bool operator==(const Merged&, const Merged&) = default;
};
VQ_JSON_RECORD(Merged, req("revision_id", &Merged::revision_id), req("content_sha256", &Merged::content_sha256))
// The head had moved; the upload was not accepted.
struct Conflict {
  DocumentRevisionId head_revision_id;
  ContentHash head_content_sha256;
  std::optional<DocumentRevisionId> base_revision_id;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
VQ_JSON_RECORD(Conflict, req("head_revision_id", &Conflict::head_revision_id),
               req("head_content_sha256", &Conflict::head_content_sha256),
               opt("base_revision_id", &Conflict::base_revision_id))
using DriveCommitResponse = std::variant<Committed, Merged, Conflict>;

// The body of the presence request; only written.
struct PresenceBeacon {
  DocumentId document_id;
  PresenceState state = PresenceState::Editing;
  PresenceSource source_kind = PresenceSource::Bridge;
  std::string source_ref;
  std::optional<boost::json::value> cursor;  // opaque position inside the document
  friend bool operator==(const PresenceBeacon&, const PresenceBeacon&) = default;
};
VQ_JSON_RECORD(PresenceBeacon, req("document_id", &PresenceBeacon::document_id), req("state", &PresenceBeacon::state),
               req("source_kind", &PresenceBeacon::source_kind), req("source_ref", &PresenceBeacon::source_ref),
               opt("cursor", &PresenceBeacon::cursor))

struct DriveProposal {
  DocumentProposalId proposal_id;
  DocumentId document_id;
  UserId proposer_id;
  access::ActorKind actor_kind = access::ActorKind::User;
  std::optional<std::string> message;
  UtcDateTime created_at;
  friend bool operator==(const DriveProposal&, const DriveProposal&) = default;
};
VQ_JSON_RECORD(DriveProposal, req("proposal_id", &DriveProposal::proposal_id),
               req("document_id", &DriveProposal::document_id), req("proposer_id", &DriveProposal::proposer_id),
               req("actor_kind", &DriveProposal::actor_kind), opt("message", &DriveProposal::message),
               req("created_at", &DriveProposal::created_at))

struct DriveProposals {
  std::vector<DriveProposal> proposals;
  friend bool operator==(const DriveProposals&, const DriveProposals&) = default;
};
VQ_JSON_RECORD(DriveProposals, req("proposals", &DriveProposals::proposals))

// "created", "updated", "renamed" or "deleted".
std::string_view type_name(const DriveChangeKind& kind);
// "committed", "merged" or "conflict".
std::string_view status_name(const DriveCommitResponse& response);

}  // namespace veltranquist_models::documents::drive

// The tagged variants are plain std::variant aliases, so their readers live
// where argument-dependent lookup finds them: in the namespace of the
// alternatives.
namespace veltranquist_models::documents::drive {
void vq_json_read(veltranquist_json::tag<DriveChangeKind>, const veltranquist_json::Value& v, DriveChangeKind& out);
void vq_json_write(veltranquist_json::Writer& w, const DriveChangeKind& kind);
void vq_json_read(veltranquist_json::tag<DriveCommitResponse>, const veltranquist_json::Value& v,
                  DriveCommitResponse& out);
void vq_json_write(veltranquist_json::Writer& w, const DriveCommitResponse& response);
}  // namespace veltranquist_models::documents::drive

namespace veltranquist_models::documents::drive {
VQ_JSON_RECORD(DriveChange, req("cursor", &DriveChange::cursor), req("document_id", &DriveChange::document_id),
               req("path", &DriveChange::path), opt("revision_id", &DriveChange::revision_id),
               opt("content_sha256", &DriveChange::content_sha256), req("kind", &DriveChange::kind))
}  // namespace veltranquist_models::documents::drive
