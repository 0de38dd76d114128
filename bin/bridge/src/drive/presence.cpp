/*
 * Finds the document behind a local path, limits how often it is announced and builds the beacon;
 * the caller joins these steps.
 */
#include <veltranquist_bridge/drive/presence.hpp>

namespace veltranquist_bridge::drive::presence {

namespace docs = veltranquist_models::documents::drive;

std::optional<DocumentId> document_for(const DriveRoot& root, const DriveState& state,
                                       const std::filesystem::path& local) {
  auto relative = root.relative(local);
  if (!relative) return std::nullopt;
  auto it = state.entries.find(*relative);
  if (it == state.entries.end()) return std::nullopt;
  return it->second.document_id;
}

bool PresenceThrottle::admit(const DocumentId& document, Clock::time_point now) {
  auto it = last_.find(document);
  if (it != last_.end()) {
    // Rounded down to whole seconds: 9.9 s counts as 9 and is refused. A `now` before the recorded
    // instant counts as 0.
    const auto elapsed =
        now > it->second ? std::chrono::floor<std::chrono::seconds>(now - it->second) : std::chrono::seconds(0);
    // A refusal leaves the recorded instant alone, so constant edits cannot keep pushing the next
    // beacon back.
    if (elapsed < kSpan) return false;
    it->second = now;
    return true;
  }
  last_.emplace(document, now);
  return true;
}

PresenceBeacon editing_beacon(const DocumentId& document, std::string_view source_ref) {
  return PresenceBeacon{document, docs::PresenceState::Editing, docs::PresenceSource::Bridge, std::string(source_ref),
                        std::nullopt};
}

}  // namespace veltranquist_bridge::drive::presence
