/*
 * Runs outbox operations as transactions over one JSON file: transact takes the lock, loads the
 * State, hands it to a callback and writes it back if its text changed. A receipt enters through
 * enqueue, which returns its key, and the result of sending it comes back through delivery under
 * that key. entries and the receipt lookup work on the copy that read returns. The Outbox object
 * holds no loaded state, so what one call sees may have changed by the next.
 */
#include <veltranquist_bridge/feedback/outbox.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <veltranquist_bridge/fsutil/lock.hpp>
#include <veltranquist_bridge/fsutil/temp_names.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::feedback::outbox {

namespace {

using veltranquist_models::feedback::receipts::FileReadback;
using veltranquist_models::feedback::receipts::RuntimeFileReadback;

// JSON quoting keeps the item boundaries, so ["a","bc"] and ["ab","c"] stay different, which
// joining the bare strings would not ensure. Stored keys rest on this exact output.
std::string compact_array(std::initializer_list<std::string_view> items) {
  veltranquist_json::Writer w(false);
  w.begin_array();
  for (auto item : items) w.string(item);
  w.end_array();
  return w.take();
}

// Decides whether enqueue may drop an entry to make room. A rejected one may go at once; an
// acknowledged one must have its bindings delivered and its publication listed by no open session.
// Unacknowledged, Conflict and CredentialRejected entries stay.
bool evictable(const State& state, const Entry& e) {
  if (std::holds_alternative<Rejected>(e.delivery)) return true;
  if (!e.acknowledged()) return false;
  for (const auto& [_, delivered] : e.session_bindings)
    if (!delivered) return false;
  for (const auto& [key, publications] : state.sessions) {
    // Needs completed_sessions sorted, as transact leaves it after loading; an operation that adds
    // to the list must keep the order.
    if (std::binary_search(state.completed_sessions.begin(), state.completed_sessions.end(), key)) continue;
    if (std::find(publications.begin(), publications.end(), e.request.publication_id) != publications.end())
      return false;
  }
  return true;
}

}  // namespace

// Reads the form that the writer below produces, so the state names must match in both. The two
// states with data are refused as bare strings.
void vq_json_read(veltranquist_json::tag<Delivery>, const veltranquist_json::Value& v, Delivery& out) {
  if (v.is_string()) {
    auto s = v.str();
    if (s == "unacknowledged")
      out = Unacknowledged{};
    else if (s == "conflict")
      out = Conflict{};
    else if (s == "credential_rejected")
      out = CredentialRejected{};
    else
      v.fail("unknown variant `" + std::string(s) +
             "`, expected one of `unacknowledged`, `acknowledged`, `conflict`, `credential_rejected`, `rejected`");
    return;
  }
  // Exactly one member, as a second one would overwrite the state read from the first.
  if (!v.is_object() || v.count() != 1) v.invalid_type("enum Delivery");
  v.for_each_member([&](const veltranquist_json::Value& k, const veltranquist_json::Value& val) {
    auto key = k.str();
    if (key == "acknowledged") {
      Acknowledged a;
      veltranquist_json::read_value(val, a.response);
      out = std::move(a);
    } else if (key == "rejected") {
      Rejected r;
      veltranquist_json::read_value(val, r.status);
      out = r;
    } else {
      k.fail("unknown variant `" + std::string(key) + "`, expected `acknowledged` or `rejected`");
    }
  });
}

void vq_json_write(veltranquist_json::Writer& w, const Delivery& d) {
  // One overload per alternative and no catch-all, so a new delivery state does not compile until
  // it has a written form.
  struct V {
    veltranquist_json::Writer& w;
    void operator()(const Unacknowledged&) const { w.string("unacknowledged"); }
    void operator()(const Conflict&) const { w.string("conflict"); }
    void operator()(const CredentialRejected&) const { w.string("credential_rejected"); }
    void operator()(const Acknowledged& a) const {
      w.begin_object();
      w.key("acknowledged");
      veltranquist_json::write_value(w, a.response);
      w.end_object();
    }
    void operator()(const Rejected& r) const {
      w.begin_object();
      w.key("rejected");
      w.uint64(r.status);
      w.end_object();
    }
  };
  std::visit(V{w}, d);
}

UtcDateTime system_now() {
  const auto t = std::chrono::system_clock::now();
  // floor, unlike a truncating cast, keeps the remainder from going negative before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  return UtcDateTime{{std::chrono::sys_seconds(secs.time_since_epoch()), static_cast<std::uint32_t>(nanos)}};
}

UtcDateTime backoff_after(const UtcDateTime& now, std::uint32_t attempts) {
  // One attempt waits 2 s, three wait 8 s, ten or more 1024 s. Capping the exponent also keeps the
  // shift inside 64 bits.
  const std::int64_t delay =
      std::min<std::int64_t>(std::int64_t{1} << std::min<std::uint32_t>(attempts, 10), kBackoffCeilingSecs);
  UtcDateTime next = now;
  next.instant.seconds += std::chrono::seconds(delay);
  return next;
}

// Revision, generation and digest are left out, so a new reading of the same publication lands on
// the same entry and enqueue replaces it in place.
std::string entry_key(const ConsumerReceiptRequest& r) {
  return hash::sha256_hex(compact_array({r.installation_id.as_str(), r.resource_id.as_str(), r.publication_id.as_str(),
                                         veltranquist_models::feedback::as_str(r.host)}));
}

std::string reservation_key(const PendingInstallation& p) {
  return hash::sha256_hex(compact_array({p.publication.resource_id.as_str(), p.publication.publication_id.as_str(),
                                         veltranquist_models::feedback::as_str(p.host)}));
}

std::string session_key(EvaluatorClient host, std::string_view session_id) {
  return compact_array({veltranquist_models::feedback::as_str(host), session_id});
}

// Undoes session_key; text that is not a pair with a known host comes back as a Data error.
FeedbackResult<std::pair<EvaluatorClient, std::string>> parse_session_key(std::string_view key) {
  auto parts = veltranquist_json::from_str<std::vector<std::string>>(key);
  if (!parts) return std::unexpected(FeedbackError::Data{parts.error().message()});
  if (parts->size() != 2) return std::unexpected(FeedbackError::Data{"session key is not a [host, session id] pair"});
  auto host = veltranquist_json::enum_from_text<EvaluatorClient>((*parts)[0]);
  if (!host) return std::unexpected(FeedbackError::Data{"unknown variant `" + (*parts)[0] + "` in a session key"});
  return std::pair{*host, std::move((*parts)[1])};
}

// Locking the data file itself would not do: a write renames a new file over it, and a lock on the
// old one would no longer exclude others.
std::filesystem::path Outbox::lock_path() const {
  auto p = path_;
  p.replace_extension("lock");
  return p;
}

FeedbackResult<> Outbox::transact(fsutil::LockMode mode, const Op& op) const {
  const auto parent = path_.parent_path();
  if (parent.empty()) return std::unexpected(FeedbackError::ForeignScope{});
  if (auto made = fsutil::create_dir_all_mode_0700(parent); !made)
    return std::unexpected(FeedbackError::storage(parent, made.error()));
  auto lock = fsutil::FileLock::open(lock_path());
  if (!lock) return std::unexpected(FeedbackError::storage(lock_path(), lock.error()));
  if (auto held = lock->lock(mode); !held) return std::unexpected(FeedbackError::storage(lock_path(), held.error()));

  State state{scope_, {}, {}, {}, {}};
  std::error_code ec;
  const bool exists = std::filesystem::exists(path_, ec);
  if (ec) return std::unexpected(FeedbackError::storage(fsutil::io_context(path_.string(), ec)));
  if (exists) {
    const auto size = std::filesystem::file_size(path_, ec);
    if (ec) return std::unexpected(FeedbackError::storage(fsutil::io_context(path_.string(), ec)));
    // Refused before the text is loaded, which bounds the memory a read takes.
    if (size > kMaxOutboxBytes) return std::unexpected(FeedbackError::OutboxFull{});
    auto text = fsutil::read_optional(path_);
    if (!text) return std::unexpected(FeedbackError::storage(path_, text.error()));
    if (*text) {
      auto parsed = veltranquist_json::from_str<State>(**text);
      if (!parsed) return std::unexpected(FeedbackError::Data{parsed.error().message()});
      // Stops a file of another enrolment at this path from being mixed with this one's receipts.
      if (!(parsed->scope == scope_)) return std::unexpected(FeedbackError::ForeignScope{});
      state = std::move(*parsed);
      auto& done = state.completed_sessions;
      std::sort(done.begin(), done.end());
      done.erase(std::unique(done.begin(), done.end()), done.end());
    }
  }
  if (mode == fsutil::LockMode::Shared) return op(state);
  // A write killed before its rename left receipt data in a temporary.
  fsutil::remove_stale_temps(path_);

  // Comparing serialized text finds changes without the operation having to report them. It is
  // taken after the list is sorted, so that tidying alone causes no write.
  const std::string before = veltranquist_json::to_string(state);
  // A failing op returns before the write, so its partial changes vanish with the local state.
  if (auto r = op(state); !r) return r;
  const std::string after = veltranquist_json::to_string(state);
  if (after == before && exists) return {};
  if (after.size() > kMaxOutboxBytes) return std::unexpected(FeedbackError::OutboxFull{});
  if (auto w = fsutil::atomic_write_0600(path_, after); !w)
    return std::unexpected(FeedbackError::storage(path_, w.error()));
  return {};
}

FeedbackResult<State> Outbox::read() const {
  State out;
  auto r = transact(fsutil::LockMode::Shared, [&](State& s) -> FeedbackResult<> {
    out = s;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

FeedbackResult<std::string> Outbox::enqueue(ConsumerReceiptRequest request) const {
  if (auto ok = request.validate(); !ok) return std::unexpected(FeedbackError::Contract{ok.error()});
  // A fixed file order lets the request comparison below treat the same files listed differently
  // as an unchanged receipt.
  std::stable_sort(request.files.begin(), request.files.end(), [](const FileReadback& a, const FileReadback& b) {
    return std::tie(a.revision_id, a.path) < std::tie(b.revision_id, b.path);
  });
  std::stable_sort(request.runtime_files.begin(), request.runtime_files.end(),
                   [](const RuntimeFileReadback& a, const RuntimeFileReadback& b) { return a.path < b.path; });
  // Computed before the callback moves the request away.
  const std::string key = entry_key(request);
  const auto now = clock_();
  auto r = transact(fsutil::LockMode::Exclusive, [&](State& s) -> FeedbackResult<> {
    if (auto it = s.entries.find(key); it != s.entries.end()) {
      Entry& e = it->second;
      if (e.request == request) return {};
      if (e.acknowledged()) return std::unexpected(FeedbackError::readback(ReadbackFault::AcknowledgedConflict{}));
      // The old delivery state belonged to the replaced request, so the entry starts afresh and is
      // due now; its session_bindings stay.
      e.request = std::move(request);
      e.delivery = Unacknowledged{};
      e.attempts = 0;
      e.next_attempt = now;
      return {};
    }
    // At 512 entries the new one needs a slot: the evictable entry with the oldest observed_at
    // goes, and among equal times the first in key order. With none evictable the call fails and
    // nothing is dropped.
    if (s.entries.size() >= kMaxEntries) {
      auto victim = s.entries.end();
      for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        if (!evictable(s, it->second)) continue;
        if (victim == s.entries.end() || it->second.request.observed_at < victim->second.request.observed_at)
          victim = it;
      }
      if (victim == s.entries.end()) return std::unexpected(FeedbackError::OutboxFull{});
      s.entries.erase(victim);
    }
    Entry e{std::move(request), Unacknowledged{}, 0, now, {}};
    // Sessions recorded before this receipt are bound now, as undelivered, if they are still open,
    // have the same host and list this publication. A key that fails to parse ends the
    // transaction, which also undoes the eviction above.
    for (const auto& [skey, publications] : s.sessions) {
      if (std::binary_search(s.completed_sessions.begin(), s.completed_sessions.end(), skey)) continue;
      if (std::find(publications.begin(), publications.end(), e.request.publication_id) == publications.end()) continue;
      auto parsed = VQ_TRY(parse_session_key(skey));
      if (parsed.first == e.request.host) e.session_bindings.emplace(parsed.second, false);
    }
    s.entries.emplace(key, std::move(e));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return key;
}

FeedbackResult<bool> Outbox::delivery(const std::string& key, const DeliveryOutcome& outcome,
                                      const ConsumerReceiptRequest* sent) const {
  const auto now = clock_();
  bool recorded = false;
  auto done = transact(fsutil::LockMode::Exclusive, [&](State& s) -> FeedbackResult<> {
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return std::unexpected(FeedbackError::ForeignScope{});
    Entry& e = it->second;
    // Acknowledged is final; a late failure must not undo it.
    if (e.acknowledged()) return {};
    if (sent && !(e.request == *sent)) return {};
    recorded = true;
    // Stops at the maximum, since wrapping to 0 would restart the back-off.
    if (e.attempts != UINT32_MAX) ++e.attempts;
    if (auto* response = std::get_if<ConsumerReceiptResponse>(&outcome)) {
      e.delivery = Acknowledged{*response};
    } else {
      // 400, 404 and 422 become Rejected, which evictable lets go at once; 401 and 403 concern the
      // credential, not the receipt. Others, such as 0 or 503, leave it unacknowledged.
      switch (std::get<std::uint16_t>(outcome)) {
        case 400:
        case 404:
        case 422: e.delivery = Rejected{std::get<std::uint16_t>(outcome)}; break;
        case 401:
        case 403: e.delivery = CredentialRejected{}; break;
        case 409: e.delivery = Conflict{}; break;
        default: e.delivery = Unacknowledged{}; break;
      }
    }
    // Uses the count after the increment, so a first failure waits 2 s, not 1 s.
    e.next_attempt = backoff_after(now, e.attempts);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return recorded;
}

// A snapshot in key order. Another process may replace an entry afterwards, which delivery detects
// when given the request that was sent.
FeedbackResult<std::vector<std::pair<std::string, Entry>>> Outbox::entries() const {
  auto state = VQ_TRY(read());
  return std::vector<std::pair<std::string, Entry>>(state.entries.begin(), state.entries.end());
}

// Matches revision, generation and digest as well, so a receipt for an earlier revision does not
// count.
bool has_acknowledged_receipt(const State& s, EvaluatorClient host, const ManagedPublicationRef& p) {
  for (const auto& [_, e] : s.entries) {
    const auto& q = e.request;
    if (e.acknowledged() && q.host == host && q.publication_id == p.publication_id && q.revision_id == p.revision_id &&
        q.generation == p.generation && q.bundle_digest.as_str() == p.bundle_digest.as_str())
      return true;
  }
  return false;
}

FeedbackResult<bool> Outbox::has_acknowledged_receipt(EvaluatorClient host, const ManagedPublicationRef& p) const {
  auto state = VQ_TRY(read());
  // Qualified, because the member of the same name hides the free function.
  return outbox::has_acknowledged_receipt(state, host, p);
}

// Compares the handle's own scope and opens no file; transact checks the scope stored in the file.
FeedbackResult<> Outbox::require_enrollment(const Enrollment& e) const {
  if (!(scope_ == OutboxScope::from_enrollment(e))) return std::unexpected(FeedbackError::ForeignScope{});
  return {};
}

}  // namespace veltranquist_bridge::feedback::outbox
