/*
 * Declares plain value records and ties each one to its JSON keys through a macro that follows it.
 * A plan names a publication, resource, revision, generation, bundle digest and host, and a
 * receipt repeats those members beside what was read back. The response yields a receipt id, which
 * a session binding then quotes, so the binding comes last. Member defaults are only starting
 * values until a read or a caller fills them in.
 */
#pragma once
// The consumer-receipt protocol: the gateway's installation plan for one
// published skill revision on one host, the receipt the bridge reports after
// reading the installed files back, the gateway's acknowledgement, and the
// binding of an agent session to an acknowledged receipt. Strict records refuse
// unknown keys; lenient ones skip them. Written compact, in declaration order.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <veltranquist_identifiers/managed.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/datetime.hpp>
#include <veltranquist_models/feedback.hpp>

namespace veltranquist_models::feedback::receipts {

using veltranquist_identifiers::ConsumerInstallationId;
using veltranquist_identifiers::InstallationReceiptId;
using veltranquist_identifiers::ManagedResourceId;
using veltranquist_identifiers::NativeSessionId;
using veltranquist_identifiers::PublicationId;
using veltranquist_identifiers::ResourceRevisionId;

// A file reports its content check and its mode check separately, so one can be Verified while the
// other is Mismatch or Unavailable.
enum class ReadbackStatus : std::uint8_t { Verified, Mismatch, Unavailable };
// The quoted texts are the wire form. An enumerator can be renamed freely, but changing its text
// changes the protocol.
VQ_JSON_ENUM(ReadbackStatus, P{ReadbackStatus::Verified, "verified"}, P{ReadbackStatus::Mismatch, "mismatch"},
             P{ReadbackStatus::Unavailable, "unavailable"})

enum class ReceiptAcknowledgement : std::uint8_t { Accepted, IdenticalRetry };
VQ_JSON_ENUM(ReceiptAcknowledgement, P{ReceiptAcknowledgement::Accepted, "accepted"},
             P{ReceiptAcknowledgement::IdenticalRetry, "identical_retry"})

// One canonical file of the published revision.
struct FileReadback {
  // Part of the file's identity: validate treats the pair of revision_id and path as the key, so
  // "a.md" may appear once for each of two revisions.
  ResourceRevisionId revision_id;
  std::string path;
  // A default-constructed digest holds empty text, which try_from would refuse, so fill this in
  // before the record is written.
  ContentDigest digest;
  std::uint64_t bytes = 0;
  bool executable = false;
  // Starts as Verified, so code that builds a record by hand must set both checks from a real
  // result or it reports success by default.
  ReadbackStatus content_check = ReadbackStatus::Verified;
  ReadbackStatus mode_check = ReadbackStatus::Verified;
  friend bool operator==(const FileReadback&, const FileReadback&) = default;
};
// A member added to the struct is compared by the defaulted equality at once, but reaches the wire
// only when it is listed here too. Because the record is strict, a reader with the older key list
// refuses the new key.
VQ_JSON_RECORD_STRICT(FileReadback, req("revision_id", &FileReadback::revision_id), req("path", &FileReadback::path),
                      req("digest", &FileReadback::digest), req("bytes", &FileReadback::bytes),
                      req("executable", &FileReadback::executable), req("content_check", &FileReadback::content_check),
                      req("mode_check", &FileReadback::mode_check))

// One file as found in the host's installed folder.
struct RuntimeFileReadback {
  // Must be unique by itself within a receipt, as there is no revision here to tell two equal
  // paths apart.
  std::string path;
  ContentDigest digest;
  std::uint64_t bytes = 0;
  bool executable = false;
  ReadbackStatus content_check = ReadbackStatus::Verified;
  ReadbackStatus mode_check = ReadbackStatus::Verified;
  friend bool operator==(const RuntimeFileReadback&, const RuntimeFileReadback&) = default;
};
// Same keys as the canonical record except for "revision_id", which this strict record would
// refuse as unknown.
VQ_JSON_RECORD_STRICT(RuntimeFileReadback, req("path", &RuntimeFileReadback::path),
                      req("digest", &RuntimeFileReadback::digest), req("bytes", &RuntimeFileReadback::bytes),
                      req("executable", &RuntimeFileReadback::executable),
                      req("content_check", &RuntimeFileReadback::content_check),
                      req("mode_check", &RuntimeFileReadback::mode_check))

// One file the plan wants present in the installed folder, with its content.
struct InstallationPlanFile {
  // The plan carries file content, while the receipt answers with a digest and a byte count for a
  // path.
  std::string path;
  std::vector<std::uint8_t> bytes;  // on the wire: an array of numbers 0 to 255
  bool executable = false;
  friend bool operator==(const InstallationPlanFile&, const InstallationPlanFile&) = default;
};
// Lenient, unlike the readback records, so an added key does not stop an older reader from using
// the plan.
VQ_JSON_RECORD(InstallationPlanFile, req("path", &InstallationPlanFile::path),
               req("bytes", &InstallationPlanFile::bytes), req("executable", &InstallationPlanFile::executable))

struct ConsumerInstallationPlan {
  // These members, down to host, recur under the same names and types in the receipt, which lets
  // the two be matched field by field.
  PublicationId publication_id;
  ManagedResourceId resource_id;
  ResourceRevisionId revision_id;
  std::int64_t generation = 0;
  ContentDigest bundle_digest;
  EvaluatorClient host = EvaluatorClient::ClaudeCode;
  // Uses the receipt's own record type, so the strict key rule holds for these entries even though
  // the plan around them is lenient.
  std::vector<FileReadback> canonical_files;
  std::vector<InstallationPlanFile> runtime_files;
  friend bool operator==(const ConsumerInstallationPlan&, const ConsumerInstallationPlan&) = default;
};
VQ_JSON_RECORD(ConsumerInstallationPlan, req("publication_id", &ConsumerInstallationPlan::publication_id),
               req("resource_id", &ConsumerInstallationPlan::resource_id),
               req("revision_id", &ConsumerInstallationPlan::revision_id),
               req("generation", &ConsumerInstallationPlan::generation),
               req("bundle_digest", &ConsumerInstallationPlan::bundle_digest),
               req("host", &ConsumerInstallationPlan::host),
               req("canonical_files", &ConsumerInstallationPlan::canonical_files),
               req("runtime_files", &ConsumerInstallationPlan::runtime_files))

// The installation receipt.
struct ConsumerReceiptRequest {
  ConsumerInstallationId installation_id;
  PublicationId publication_id;
  ManagedResourceId resource_id;
  ResourceRevisionId revision_id;
  // Signed, and the default 0 fails validate with Bounds, so a receipt whose generation was never
  // set is refused.
  std::int64_t generation = 0;
  ContentDigest bundle_digest;
  EvaluatorClient host = EvaluatorClient::ClaudeCode;
  // Takes part in equality: two receipts that differ only in this time compare unequal.
  UtcDateTime observed_at;
  std::vector<FileReadback> files;
  std::vector<RuntimeFileReadback> runtime_files;  // read as empty when the key is missing

  // Bounds and consistency, first failure wins: generation above 0; 1 to 4,096
  // files with valid paths and no repeated (revision, path); up to 8,192 runtime
  // files with valid, distinct paths.
  [[nodiscard]] std::expected<void, FeedbackContractError> validate() const;

  // Compares the vectors element by element, so the same files in another order make a different
  // receipt.
  friend bool operator==(const ConsumerReceiptRequest&, const ConsumerReceiptRequest&) = default;
};
// The key list states names and presence only. The limits on counts, paths and generation take
// effect when validate is called.
VQ_JSON_RECORD_STRICT(ConsumerReceiptRequest, req("installation_id", &ConsumerReceiptRequest::installation_id),
                      req("publication_id", &ConsumerReceiptRequest::publication_id),
                      req("resource_id", &ConsumerReceiptRequest::resource_id),
                      req("revision_id", &ConsumerReceiptRequest::revision_id),
                      req("generation", &ConsumerReceiptRequest::generation),
                      req("bundle_digest", &ConsumerReceiptRequest::bundle_digest),
                      req("host", &ConsumerReceiptRequest::host),
                      req("observed_at", &ConsumerReceiptRequest::observed_at),
                      req("files", &ConsumerReceiptRequest::files),
                      def("runtime_files", &ConsumerReceiptRequest::runtime_files))

struct ConsumerReceiptResponse {
  InstallationReceiptId receipt_id;
  // Kept apart from fully_verified, so either answer, accepted or identical retry, can go with
  // either value of that flag.
  ReceiptAcknowledgement acknowledgement = ReceiptAcknowledgement::Accepted;
  UtcDateTime acknowledged_at;
  bool fully_verified = false;
  friend bool operator==(const ConsumerReceiptResponse&, const ConsumerReceiptResponse&) = default;
};
VQ_JSON_RECORD(ConsumerReceiptResponse, req("receipt_id", &ConsumerReceiptResponse::receipt_id),
               req("acknowledgement", &ConsumerReceiptResponse::acknowledgement),
               req("acknowledged_at", &ConsumerReceiptResponse::acknowledged_at),
               req("fully_verified", &ConsumerReceiptResponse::fully_verified))

// Written only.
struct SessionBindingRequest {
  // Taken from the response to a receipt, so a binding can be built only after the receipt has
  // been acknowledged.
  InstallationReceiptId receipt_id;
  EvaluatorClient host = EvaluatorClient::ClaudeCode;
  NativeSessionId session_id;
  friend bool operator==(const SessionBindingRequest&, const SessionBindingRequest&) = default;
};
VQ_JSON_RECORD(SessionBindingRequest, req("receipt_id", &SessionBindingRequest::receipt_id),
               req("host", &SessionBindingRequest::host), req("session_id", &SessionBindingRequest::session_id))

}  // namespace veltranquist_models::feedback::receipts
