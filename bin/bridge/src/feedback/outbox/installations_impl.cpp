// Installation reservations: the duty to read an installation back and report
// it, kept until its receipt is in the outbox or a newer generation replaces it.
#include <veltranquist_bridge/feedback/outbox.hpp>

#include <algorithm>

#include <veltranquist_bridge/fsutil/lock.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::feedback::outbox {

// The first attempt is due at once, because next_attempt starts at the present time. The attempt
// count keeps its default until begin_installation_attempt raises it.
PendingInstallation PendingInstallation::create(ManagedPublicationRef publication, EvaluatorClient host,
                                                const std::vector<std::filesystem::path>& roots) {
  PendingInstallation p;
  p.publication = std::move(publication);
  p.host = host;
  for (const auto& r : roots) p.roots.push_back(r.string());
  p.next_attempt = system_now();
  return p;
}

// Repeating an identical reservation succeeds and returns the same key, with the stored attempt
// count and next_attempt left as they were. The lookup, the eviction and the insert share one
// exclusive transaction, so two callers cannot both take the last free place.
FeedbackResult<std::string> Outbox::reserve_installation(PendingInstallation reservation) const {
  if (reservation.roots.empty() || reservation.roots.size() > kMaxRoots)
    return std::unexpected(FeedbackError::readback(ReadbackFault::NoRoots{}));
  const std::string key = reservation_key(reservation);
  auto r = transact(fsutil::LockMode::Exclusive, [&](State& s) -> FeedbackResult<> {
    const auto& pub = reservation.publication;
    if (auto it = s.pending_installations.find(key); it != s.pending_installations.end()) {
      const auto& stored = it->second;
      // Roots are compared in order. The same key with other roots or another digest, revision or
      // generation is refused, not overwritten.
      if (stored.roots == reservation.roots && stored.publication.bundle_digest == pub.bundle_digest &&
          stored.publication.revision_id == pub.revision_id && stored.publication.generation == pub.generation)
        return {};
      return std::unexpected(FeedbackError::ForeignScope{});
    }
    // At the limit only a superseded reservation gives way, the first in key order. One that is
    // still current is never dropped, so without a superseded one the call fails with OutboxFull.
    if (s.pending_installations.size() >= kMaxReservations) {
      auto victim = std::find_if(s.pending_installations.begin(), s.pending_installations.end(),
                                 [](const auto& kv) { return kv.second.superseded; });
      if (victim == s.pending_installations.end()) return std::unexpected(FeedbackError::OutboxFull{});
      s.pending_installations.erase(victim);
    }
    // With generations 4 and 7 stored for this host and resource, an incoming 5 marks 4 as
    // superseded, and 7 causes 5 itself to be stored as superseded.
    bool newer_known = false;
    for (auto& [_, other] : s.pending_installations) {
      if (other.host != reservation.host || other.publication.resource_id != pub.resource_id) continue;
      if (other.publication.generation < pub.generation) other.superseded = true;
      if (other.publication.generation > pub.generation) newer_known = true;
    }
    // A newer generation may have left the reservations already and exist only as a receipt, so
    // the entries are searched too.
    for (const auto& [_, e] : s.entries)
      if (e.request.host == reservation.host && e.request.resource_id == pub.resource_id &&
          e.request.generation > pub.generation)
        newer_known = true;
    reservation.superseded = newer_known;
    s.pending_installations.emplace(key, std::move(reservation));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return key;
}

FeedbackResult<> Outbox::begin_installation_attempt(const std::string& key) const {
  const auto now = clock_();
  return transact(fsutil::LockMode::Exclusive, [&](State& s) -> FeedbackResult<> {
    auto it = s.pending_installations.find(key);
    if (it == s.pending_installations.end()) return std::unexpected(FeedbackError::ForeignScope{});
    auto& p = it->second;
    // The count stops at its maximum, since wrapping round would hand backoff_after a count of 0
    // as if nothing had been tried.
    if (p.attempts != UINT32_MAX) ++p.attempts;
    p.next_attempt = backoff_after(now, p.attempts);
    return {};
  });
}

// The reservation is erased only if an entry for the same host and publication exists in the same
// locked state, so the duty cannot vanish before its receipt is queued. A second call with the key
// fails, as the reservation is gone.
FeedbackResult<> Outbox::complete_installation(const std::string& key) const {
  return transact(fsutil::LockMode::Exclusive, [&](State& s) -> FeedbackResult<> {
    auto it = s.pending_installations.find(key);
    if (it == s.pending_installations.end()) return std::unexpected(FeedbackError::ForeignScope{});
    const auto& p = it->second;
    const bool queued = std::any_of(s.entries.begin(), s.entries.end(), [&](const auto& kv) {
      return kv.second.request.host == p.host && kv.second.request.publication_id == p.publication.publication_id;
    });
    if (!queued) return std::unexpected(FeedbackError::ForeignScope{});
    s.pending_installations.erase(it);
    return {};
  });
}

// Returns a copy in key order that includes superseded reservations and those whose next_attempt
// has not come yet.
FeedbackResult<std::vector<std::pair<std::string, PendingInstallation>>> Outbox::pending_installations() const {
  auto state = VQ_TRY(read());
  return std::vector<std::pair<std::string, PendingInstallation>>(state.pending_installations.begin(),
                                                                  state.pending_installations.end());
}

}  // namespace veltranquist_bridge::feedback::outbox
