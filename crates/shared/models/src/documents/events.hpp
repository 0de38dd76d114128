#pragma once
// The document events of the gateway's event stream, each read from the JSON
// value of a frame whose name selects the record. Only read: members they do
// not name are skipped, a member given twice or any refused value makes the
// event unreadable.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include <veltranquist_identifiers/documents.hpp>
#include <veltranquist_identifiers/user.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/documents/access.hpp>
#include <veltranquist_models/documents/drive.hpp>

namespace veltranquist_models::documents::events {

using veltranquist_identifiers::ContentHash;
using veltranquist_identifiers::DocumentId;
using veltranquist_identifiers::DocumentProposalId;
using veltranquist_identifiers::DocumentRevisionId;
using veltranquist_identifiers::UserId;

// The frame names, matched exactly.
inline constexpr std::string_view kRevisionCreated = "document.revision.created";
inline constexpr std::string_view kPresence = "document.presence";
inline constexpr std::string_view kShared = "document.shared";
inline constexpr std::string_view kProposalOpened = "document.proposal.opened";

// A new revision of a document exists in the store.
struct DocumentRevisionCreatedEvent {
  DocumentId document_id;
  DocumentRevisionId revision_id;
  std::optional<DocumentRevisionId> parent_revision_id;
  ContentHash content_sha256;
  UserId author_id;
  access::ActorKind actor_kind = access::ActorKind::User;
  access::RevisionOriginKind origin_kind = access::RevisionOriginKind::Api;
  friend bool operator==(const DocumentRevisionCreatedEvent&, const DocumentRevisionCreatedEvent&) = default;
};
VQ_JSON_RECORD(DocumentRevisionCreatedEvent, req("document_id", &DocumentRevisionCreatedEvent::document_id),
               req("revision_id", &DocumentRevisionCreatedEvent::revision_id),
               opt("parent_revision_id", &DocumentRevisionCreatedEvent::parent_revision_id),
               req("content_sha256", &DocumentRevisionCreatedEvent::content_sha256),
               req("author_id", &DocumentRevisionCreatedEvent::author_id),
               req("actor_kind", &DocumentRevisionCreatedEvent::actor_kind),
               req("origin_kind", &DocumentRevisionCreatedEvent::origin_kind))

// Someone is viewing or editing a document; the counterpart of the beacon a
// bridge sends, with the user added.
struct DocumentPresenceEvent {
  DocumentId document_id;
  UserId user_id;
  drive::PresenceState state = drive::PresenceState::Viewing;
  drive::PresenceSource source_kind = drive::PresenceSource::Web;
  std::string source_ref;
  std::optional<boost::json::value> cursor;  // opaque; null means none
  friend bool operator==(const DocumentPresenceEvent&, const DocumentPresenceEvent&) = default;
};
VQ_JSON_RECORD(DocumentPresenceEvent, req("document_id", &DocumentPresenceEvent::document_id),
               req("user_id", &DocumentPresenceEvent::user_id), req("state", &DocumentPresenceEvent::state),
               req("source_kind", &DocumentPresenceEvent::source_kind),
               req("source_ref", &DocumentPresenceEvent::source_ref), opt("cursor", &DocumentPresenceEvent::cursor))

// A document was shared.
struct DocumentSharedEvent {
  DocumentId document_id;
  std::string subject_kind;   // free text
  std::string subject_value;  // free text
  access::AccessLevel level = access::AccessLevel::View;
  UserId by;
  friend bool operator==(const DocumentSharedEvent&, const DocumentSharedEvent&) = default;
};
VQ_JSON_RECORD(DocumentSharedEvent, req("document_id", &DocumentSharedEvent::document_id),
               req("subject_kind", &DocumentSharedEvent::subject_kind),
               req("subject_value", &DocumentSharedEvent::subject_value), req("level", &DocumentSharedEvent::level),
               req("by", &DocumentSharedEvent::by))

// A change to a document was proposed.
struct DocumentProposalEvent {
  DocumentId document_id;
  DocumentProposalId proposal_id;
  access::ProposalStatus status = access::ProposalStatus::Open;
  UserId proposer_id;
  DocumentRevisionId base_revision_id;
  DocumentRevisionId proposed_revision_id;
  std::optional<UserId> reviewer_id;
  std::optional<DocumentRevisionId> landed_revision_id;
  std::optional<std::string> message;
  friend bool operator==(const DocumentProposalEvent&, const DocumentProposalEvent&) = default;
};
VQ_JSON_RECORD(DocumentProposalEvent, req("document_id", &DocumentProposalEvent::document_id),
               req("proposal_id", &DocumentProposalEvent::proposal_id), req("status", &DocumentProposalEvent::status),
               req("proposer_id", &DocumentProposalEvent::proposer_id),
               req("base_revision_id", &DocumentProposalEvent::base_revision_id),
               req("proposed_revision_id", &DocumentProposalEvent::proposed_revision_id),
               opt("reviewer_id", &DocumentProposalEvent::reviewer_id),
               opt("landed_revision_id", &DocumentProposalEvent::landed_revision_id),
               opt("message", &DocumentProposalEvent::message))

}  // namespace veltranquist_models::documents::events
