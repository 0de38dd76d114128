#pragma once
// The durable store of installation feedback, one file per enrolment: receipts
// with their delivery state and back-off, installation reservations, and agent
// sessions with their bindings to receipts. Every operation is one whole-file
// read-modify-write under a flock on the lock file beside it, so several bridge
// processes and threads share one outbox safely. The lock is never held across
// a network call. Synchronous: callers on the runtime use the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/feedback/credentials.hpp>
#include <veltranquist_bridge/feedback/error.hpp>
#include <veltranquist_bridge/fsutil/lock.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/manifest/entries/publication.hpp>
#include <veltranquist_models/datetime.hpp>
#include <veltranquist_models/feedback/receipts.hpp>

namespace veltranquist_bridge::feedback::outbox {

using veltranquist_identifiers::DeviceId;
using veltranquist_identifiers::InstallationReceiptId;
using veltranquist_identifiers::PublicationId;
using veltranquist_identifiers::UserId;
using veltranquist_models::UtcDateTime;
using veltranquist_models::bridge::manifest::entries::ManagedPublicationRef;
using veltranquist_models::feedback::EvaluatorClient;
using veltranquist_models::feedback::receipts::ConsumerReceiptRequest;
using veltranquist_models::feedback::receipts::ConsumerReceiptResponse;

inline constexpr std::uintmax_t kMaxOutboxBytes = 16'777'216;
inline constexpr std::size_t kMaxEntries = 512;
inline constexpr std::size_t kMaxReservations = 512;
inline constexpr std::size_t kMaxSessions = 1024;
inline constexpr std::size_t kMaxOpenBindings = 256;
inline constexpr std::size_t kMaxRoots = 256;
inline constexpr std::size_t kMaxSessionIdBytes = 512;

// The enrolment an outbox belongs to. Consumer before device, unlike the
// enrolment record.
struct OutboxScope {
  GatewayOrigin gateway;
  UserId consumer_id;
  DeviceId device_id;

  static OutboxScope from_enrollment(const Enrollment& e) { return {e.gateway, e.consumer_id, e.device_id}; }
  friend bool operator==(const OutboxScope&, const OutboxScope&) = default;
};
VQ_JSON_RECORD(OutboxScope, req("gateway", &OutboxScope::gateway), req("consumer_id", &OutboxScope::consumer_id),
               req("device_id", &OutboxScope::device_id))

// Where a receipt's delivery stands. JSON: a bare string, or a one-key object
// for the two states with data.
struct Unacknowledged {
  friend bool operator==(const Unacknowledged&, const Unacknowledged&) = default;
};
struct Acknowledged {
  ConsumerReceiptResponse response;
  friend bool operator==(const Acknowledged&, const Acknowledged&) = default;
};
struct Conflict {
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
struct CredentialRejected {
  friend bool operator==(const CredentialRejected&, const CredentialRejected&) = default;
};
struct Rejected {
  std::uint16_t status = 0;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
using Delivery = std::variant<Unacknowledged, Acknowledged, Conflict, CredentialRejected, Rejected>;
void vq_json_read(veltranquist_json::tag<Delivery>, const veltranquist_json::Value& v, Delivery& out);
void vq_json_write(veltranquist_json::Writer& w, const Delivery& d);

struct Entry {
  ConsumerReceiptRequest request;
  Delivery delivery;
  std::uint32_t attempts = 0;
  UtcDateTime next_attempt;
  std::map<std::string, bool> session_bindings;  // native session id: delivered

  const ConsumerReceiptResponse* acknowledged() const {
    auto* a = std::get_if<Acknowledged>(&delivery);
    return a ? &a->response : nullptr;
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};
VQ_JSON_RECORD(Entry, req("request", &Entry::request), req("delivery", &Entry::delivery),
               req("attempts", &Entry::attempts), req("next_attempt", &Entry::next_attempt),
               req("session_bindings", &Entry::session_bindings))

// The duty to report one publication installed for one host.
struct PendingInstallation {
  ManagedPublicationRef publication;
  EvaluatorClient host = EvaluatorClient::ClaudeCode;
  std::vector<std::string> roots;  // the installed folders, in the order given
  bool superseded = false;
  std::uint32_t attempts = 0;
  UtcDateTime next_attempt;

  // Not superseded, no attempts, due now.
  static PendingInstallation create(ManagedPublicationRef publication, EvaluatorClient host,
                                    const std::vector<std::filesystem::path>& roots);
  friend bool operator==(const PendingInstallation&, const PendingInstallation&) = default;
};
VQ_JSON_RECORD(PendingInstallation, req("publication", &PendingInstallation::publication),
               req("host", &PendingInstallation::host), req("roots", &PendingInstallation::roots),
               req("superseded", &PendingInstallation::superseded), req("attempts", &PendingInstallation::attempts),
               req("next_attempt", &PendingInstallation::next_attempt))

struct State {
  OutboxScope scope;
  std::map<std::string, Entry> entries;
  std::map<std::string, PendingInstallation> pending_installations;
  std::map<std::string, std::vector<PublicationId>> sessions;  // session key: sorted publications
  std::vector<std::string> completed_sessions;                 // a set: sorted, no repeats
  friend bool operator==(const State&, const State&) = default;
};
VQ_JSON_RECORD(State, req("scope", &State::scope), req("entries", &State::entries),
               def("pending_installations", &State::pending_installations), def("sessions", &State::sessions),
               def("completed_sessions", &State::completed_sessions))

// The outcome of one receipt delivery: the gateway's answer, or the HTTP
// status of a failure (0 when none was received).
using DeliveryOutcome = std::variant<ConsumerReceiptResponse, std::uint16_t>;

// Now, in UTC; tests replace it.
using Clock = std::function<UtcDateTime()>;
UtcDateTime system_now();
inline constexpr std::int64_t kBackoffCeilingSecs = 3600;
// now + min(2^min(attempts, 10), kBackoffCeilingSecs) seconds
UtcDateTime backoff_after(const UtcDateTime& now, std::uint32_t attempts);

// sha256_hex of [installation_id, resource_id, publication_id, host]
std::string entry_key(const ConsumerReceiptRequest& request);
// sha256_hex of [resource_id, publication_id, host]
std::string reservation_key(const PendingInstallation& reservation);
// [host, session id] as compact JSON
std::string session_key(EvaluatorClient host, std::string_view session_id);
[[nodiscard]] FeedbackResult<std::pair<EvaluatorClient, std::string>> parse_session_key(std::string_view key);

// Whether `s` holds an acknowledged receipt of `publication` from `host`.
bool has_acknowledged_receipt(const State& s, EvaluatorClient host, const ManagedPublicationRef& publication);

class Outbox {
 public:
  Outbox(std::filesystem::path path, OutboxScope scope, Clock clock = system_now)
      : path_(std::move(path)), scope_(std::move(scope)), clock_(std::move(clock)) {}
  // The handle of an enrolment's outbox in the feedback folder.
  static Outbox of(const Enrollment& e, const std::filesystem::path& root, Clock clock = system_now) {
    return Outbox(e.outbox_path(root), OutboxScope::from_enrollment(e), std::move(clock));
  }

  const std::filesystem::path& path() const { return path_; }
  const OutboxScope& scope() const { return scope_; }
  // The outbox path with the extension "lock".
  std::filesystem::path lock_path() const;

  // Receipts.
  [[nodiscard]] FeedbackResult<std::string> enqueue(ConsumerReceiptRequest request) const;
  // Whether the outcome was recorded: not when the entry was acknowledged
  // already, nor, with `sent`, when it no longer holds that request (a
  // reading that replaced it during the exchange is sent afresh, never taken
  // as answered by the answer to the old one).
  [[nodiscard]] FeedbackResult<bool> delivery(const std::string& key, const DeliveryOutcome& outcome,
                                              const ConsumerReceiptRequest* sent = nullptr) const;
  [[nodiscard]] FeedbackResult<std::vector<std::pair<std::string, Entry>>> entries() const;
  [[nodiscard]] FeedbackResult<bool> has_acknowledged_receipt(EvaluatorClient host,
                                                              const ManagedPublicationRef& publication) const;
  [[nodiscard]] FeedbackResult<> require_enrollment(const Enrollment& e) const;

  // Installation reservations.
  [[nodiscard]] FeedbackResult<std::string> reserve_installation(PendingInstallation reservation) const;
  [[nodiscard]] FeedbackResult<> begin_installation_attempt(const std::string& key) const;
  [[nodiscard]] FeedbackResult<> complete_installation(const std::string& key) const;
  [[nodiscard]] FeedbackResult<std::vector<std::pair<std::string, PendingInstallation>>> pending_installations() const;

  // Sessions and their bindings.
  [[nodiscard]] FeedbackResult<> queue_session(EvaluatorClient host, std::string_view session_id) const;
  [[nodiscard]] FeedbackResult<> acknowledge_session(const std::string& key, const InstallationReceiptId& receipt_id,
                                                     std::string_view session_id) const;

  // The whole state as read under the shared lock; the empty state of this
  // scope when there is no file yet.
  [[nodiscard]] FeedbackResult<State> read() const;

  // One locked transaction. Under the exclusive lock `op` may change the state,
  // which is written when it changed or when there was no file yet; a failed
  // `op` writes nothing. Under the shared lock nothing is written.
  using Op = std::function<FeedbackResult<>(State&)>;
  [[nodiscard]] FeedbackResult<> transact(fsutil::LockMode mode, const Op& op) const;

  UtcDateTime now() const { return clock_(); }

 private:
  std::filesystem::path path_;
  OutboxScope scope_;
  Clock clock_;
};

// Marks complete every open session whose publications are all acknowledged,
// fully verified and bound to it, and drops its bindings from the receipts.
[[nodiscard]] FeedbackResult<> compact_completed(State& state);

}  // namespace veltranquist_bridge::feedback::outbox

namespace veltranquist_bridge::feedback {
using outbox::Outbox;
using outbox::OutboxScope;
using outbox::PendingInstallation;
}  // namespace veltranquist_bridge::feedback
