#pragma once
// The state file ".drive-state.json" at the top of the Drive folder: the
// gateway's change cursor, what was last synced for each file, the open
// conflicts and the open proposals. Written pretty-printed; an unreadable file
// is moved aside and the drive starts again from the gateway.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/drive/error.hpp>
#include <veltranquist_identifiers/documents.hpp>
#include <veltranquist_identifiers/user.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/datetime.hpp>

namespace veltranquist_bridge::drive::state {

using veltranquist_identifiers::ContentHash;
using veltranquist_identifiers::DocumentId;
using veltranquist_identifiers::DocumentProposalId;
using veltranquist_identifiers::DocumentRevisionId;
using veltranquist_identifiers::UserId;
using veltranquist_models::UtcDateTime;

// What the bridge last knew to be in sync for one file.
struct DriveEntryState {
  std::optional<DocumentId> document_id;  // none until the gateway's feed names the document
  DocumentRevisionId revision_id;
  ContentHash sha256;
  std::int64_t mtime_unix = 0;  // whole seconds, when synced
  std::uint64_t size = 0;
  bool operator==(const DriveEntryState&) const = default;
};
VQ_JSON_RECORD(DriveEntryState, opt("document_id", &DriveEntryState::document_id),
               req("revision_id", &DriveEntryState::revision_id), req("sha256", &DriveEntryState::sha256),
               req("mtime_unix", &DriveEntryState::mtime_unix), req("size", &DriveEntryState::size))

// A local edit kept beside the head revision, until its copy is gone.
struct ConflictNotice {
  std::string path;     // holds the head revision
  std::string sibling;  // the conflict copy with the local edit
  DocumentRevisionId head_revision_id;
  UtcDateTime detected_at;
  bool operator==(const ConflictNotice&) const = default;
};
VQ_JSON_RECORD(ConflictNotice, req("path", &ConflictNotice::path), req("sibling", &ConflictNotice::sibling),
               req("head_revision_id", &ConflictNotice::head_revision_id),
               req("detected_at", &ConflictNotice::detected_at))

struct OpenProposal {
  DocumentProposalId proposal_id;
  DocumentId document_id;
  std::optional<std::string> path;  // the document's gateway path, when the state knows it
  UserId proposer_id;
  std::optional<std::string> message;
  UtcDateTime created_at;
  bool operator==(const OpenProposal&) const = default;
};
VQ_JSON_RECORD(OpenProposal, req("proposal_id", &OpenProposal::proposal_id),
               req("document_id", &OpenProposal::document_id), opt("path", &OpenProposal::path),
               req("proposer_id", &OpenProposal::proposer_id), opt("message", &OpenProposal::message),
               req("created_at", &OpenProposal::created_at))

// A document the drive would not bring into the folder (its path leaves it,
// passes through a link, or cannot be a file name here); the pull went on
// without it, and tries its head again at each pull.
struct RefusedDocument {
  std::string path;  // the gateway path as the gateway gave it
  std::optional<DocumentId> document_id;
  std::string reason;  // the refusal's text
  UtcDateTime refused_at;
  // The head that was refused; none in files written before heads were kept.
  std::optional<DocumentRevisionId> revision_id;
  std::optional<ContentHash> content_sha256;
  bool operator==(const RefusedDocument&) const = default;
};
VQ_JSON_RECORD(RefusedDocument, req("path", &RefusedDocument::path), opt("document_id", &RefusedDocument::document_id),
               req("reason", &RefusedDocument::reason), req("refused_at", &RefusedDocument::refused_at),
               opt("revision_id", &RefusedDocument::revision_id),
               opt("content_sha256", &RefusedDocument::content_sha256))

struct DriveState {
  // The gateway whose store the folder is synced with (its base URL identity).
  std::optional<std::string> gateway;
  std::optional<std::string> cursor;
  std::map<std::string, DriveEntryState> entries;  // by gateway path, in byte order
  std::vector<ConflictNotice> conflicts;
  std::vector<OpenProposal> proposals;
  std::vector<RefusedDocument> refused;  // one per gateway path, latest refusal

  // A missing file is the default state. A file that does not read is moved
  // to "{name}.corrupt-{stamp}" beside it and reported as `StateCorrupt`.
  [[nodiscard]] static DriveResult<DriveState> load(const std::filesystem::path& path);
  [[nodiscard]] DriveResult<> save(const std::filesystem::path& path) const;

  // The gateway path of the first entry, in key order, of that document.
  std::optional<std::string> path_of(const DocumentId& id) const;

  bool operator==(const DriveState&) const = default;
};
VQ_JSON_RECORD(DriveState, opt("gateway", &DriveState::gateway), opt("cursor", &DriveState::cursor),
               def("entries", &DriveState::entries), def("conflicts", &DriveState::conflicts).skip_empty(),
               def("proposals", &DriveState::proposals).skip_empty(), def("refused", &DriveState::refused).skip_empty())

// "%Y%m%dT%H%M%S%.3fZ" in UTC, as in 20260115T101530.123Z: the stamp of
// quarantined state files and trash folders.
std::string file_stamp(std::chrono::system_clock::time_point t);
// The instant as the state file's date-times hold it.
UtcDateTime utc(std::chrono::system_clock::time_point t);

}  // namespace veltranquist_bridge::drive::state

namespace veltranquist_bridge::drive {
using state::ConflictNotice;
using state::ContentHash;
using state::DocumentId;
using state::DocumentProposalId;
using state::DocumentRevisionId;
using state::DriveEntryState;
using state::DriveState;
using state::OpenProposal;
using state::RefusedDocument;
using state::UserId;
}  // namespace veltranquist_bridge::drive
