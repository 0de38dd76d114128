// Agent sessions in the outbox: each is bound to the newest receipt of every
// resource installed for its host, and is complete once the gateway accepted
// every one of those bindings.
#include <veltranquist_bridge/feedback/outbox.hpp>

#include <algorithm>
#include <map>

#include <veltranquist_bridge/fsutil/lock.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::feedback::outbox {

namespace {
// The binary search needs completed_sessions to be sorted, which mark_completed maintains.
bool is_completed(const State& s, const std::string& key) {
  return std::binary_search(s.completed_sessions.begin(), s.completed_sessions.end(), key);
}
// Inserting at the lower bound keeps the list sorted and free of duplicates: "b" added to "a", "c"
// lands between them, and adding it again changes nothing.
void mark_completed(State& s, const std::string& key) {
  auto at = std::lower_bound(s.completed_sessions.begin(), s.completed_sessions.end(), key);
  if (at == s.completed_sessions.end() || *at != key) s.completed_sessions.insert(at, key);
}
// An entry without an acknowledged response counts as not verified.
bool fully_verified(const Entry& e) {
  const auto* response = e.acknowledged();
  return response && response->fully_verified;
}
}  // namespace

// Completed sessions stay in state.sessions, so queue_session still recognises their keys; only
// their bindings are removed. A key that cannot be parsed ends the whole pass with an error.
FeedbackResult<> compact_completed(State& state) {
  for (const auto& [key, publications] : state.sessions) {
    if (is_completed(state, key)) continue;
    auto parsed = VQ_TRY(parse_session_key(key));
    const auto& [host, session_id] = parsed;
    bool complete = true;
    for (const auto& publication : publications) {
      // A publication without an entry, such as one that is still only reserved, keeps the session
      // open. Where entries exist, each must be fully verified and hold an accepted binding for
      // this session.
      bool any = false;
      for (const auto& [_, e] : state.entries) {
        if (e.request.host != host || e.request.publication_id != publication) continue;
        any = true;
        auto bound = e.session_bindings.find(session_id);
        if (!fully_verified(e) || bound == e.session_bindings.end() || !bound->second) complete = false;
      }
      if (!any) complete = false;
      if (!complete) break;
    }
    if (!complete) continue;
    // A session with an empty publication list also gets here, so it is complete at once when
    // nothing is installed for its host.
    mark_completed(state, key);
    // The bindings go from every entry of the host, which is why acknowledge_session asks
    // is_completed before it looks for one.
    for (auto& [_, e] : state.entries)
      if (e.request.host == host) e.session_bindings.erase(session_id);
  }
  return {};
}

FeedbackResult<> Outbox::queue_session(EvaluatorClient host, std::string_view session_id) const {
  if (session_id.empty() || session_id.size() > kMaxSessionIdBytes)
    return std::unexpected(FeedbackError::ForeignScope{});
  const std::string key = session_key(host, session_id);
  bool known = false;
  // A session that is already known is settled under the shared lock, so repeated calls do not
  // need the exclusive one.
  auto probe = transact(fsutil::LockMode::Shared, [&](State& s) -> FeedbackResult<> {
    known = s.sessions.contains(key);
    return {};
  });
  if (!probe) return probe;
  if (known) return {};
  return transact(fsutil::LockMode::Exclusive, [&](State& s) -> FeedbackResult<> {
    // Another caller may have added the session between the two locks, so the key is checked
    // again.
    if (s.sessions.contains(key)) return {};
    // Compacting first marks whatever has finished, which gives the limit check below its
    // candidates for eviction.
    if (auto c = compact_completed(s); !c) return c;
    if (s.sessions.size() >= kMaxSessions) {
      if (s.completed_sessions.empty()) return std::unexpected(FeedbackError::OutboxFull{});
      // The completed session with the smallest key makes room, not the oldest one. It leaves both
      // collections, so completed_sessions never names a session removed here.
      s.sessions.erase(s.completed_sessions.front());
      s.completed_sessions.erase(s.completed_sessions.begin());
    }
    // The newest generation per resource, over this host's receipts and its
    // reservations that are not superseded.
    std::map<std::string, std::int64_t> newest;
    // Keeps the maximum per resource: generations 3, 5 and 4 in turn leave 5.
    auto consider = [&](const std::string& resource, std::int64_t generation) {
      auto [it, inserted] = newest.emplace(resource, generation);
      if (!inserted && generation > it->second) it->second = generation;
    };
    for (const auto& [_, e] : s.entries)
      if (e.request.host == host) consider(e.request.resource_id.as_str(), e.request.generation);
    for (const auto& [_, p] : s.pending_installations)
      if (p.host == host && !p.superseded) consider(p.publication.resource_id.as_str(), p.publication.generation);

    std::vector<PublicationId> list;
    // A reservation adds its publication to the list but gets no binding here, since bindings live
    // on entries.
    for (const auto& [_, p] : s.pending_installations)
      if (p.host == host && !p.superseded && newest[p.publication.resource_id.as_str()] == p.publication.generation)
        list.push_back(p.publication.publication_id);
    for (auto& [_, e] : s.entries) {
      // The host is tested first, so the lookup in newest only meets resources that were
      // considered above and never inserts a zero.
      if (e.request.host != host || newest[e.request.resource_id.as_str()] != e.request.generation) continue;
      list.push_back(e.request.publication_id);
      const std::string id(session_id);
      if (e.session_bindings.contains(id)) continue;
      // Only bindings still waiting for acceptance count towards the limit; accepted ones do not.
      const auto open =
          std::count_if(e.session_bindings.begin(), e.session_bindings.end(), [](const auto& b) { return !b.second; });
      if (static_cast<std::size_t>(open) >= kMaxOpenBindings) return std::unexpected(FeedbackError::OutboxFull{});
      e.session_bindings.emplace(id, false);
    }
    // The same publication can come from a reservation and from an entry. Sorting brings equal ids
    // together, as std::unique removes only neighbours.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    s.sessions[key] = std::move(list);
    return compact_completed(s);
  });
}

FeedbackResult<> Outbox::acknowledge_session(const std::string& key, const InstallationReceiptId& receipt_id,
                                             std::string_view session_id) const {
  return transact(fsutil::LockMode::Exclusive, [&](State& s) -> FeedbackResult<> {
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return std::unexpected(FeedbackError::ForeignScope{});
    Entry& e = it->second;
    const auto* response = e.acknowledged();
    // The receipt id must be the one in the entry's own response, so an acknowledgement for
    // another receipt cannot accept the binding.
    if (!response || response->receipt_id != receipt_id || !response->fully_verified)
      return std::unexpected(FeedbackError::ForeignScope{});
    // Completion has erased the bindings, so a late or repeated acknowledgement would otherwise
    // fail below as ForeignScope.
    if (is_completed(s, session_key(e.request.host, session_id))) return {};
    auto bound = e.session_bindings.find(std::string(session_id));
    if (bound == e.session_bindings.end()) return std::unexpected(FeedbackError::ForeignScope{});
    bound->second = true;
    // This may have been the last open binding, so the session can become complete in the same
    // transaction.
    return compact_completed(s);
  });
}

}  // namespace veltranquist_bridge::feedback::outbox
