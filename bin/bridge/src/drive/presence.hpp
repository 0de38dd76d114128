#pragma once
// The bridge's presence beacons: which documents are being edited on this
// computer, at most one beacon per document in any 10-second span.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <veltranquist_bridge/drive/root.hpp>
#include <veltranquist_bridge/drive/state.hpp>
#include <veltranquist_models/documents/drive.hpp>

namespace veltranquist_bridge::drive::presence {

using veltranquist_models::documents::drive::PresenceBeacon;

// The document of the state entry at the local path's gateway path; none when
// the path is outside the folder, has no entry, or its document id is not known yet.
std::optional<DocumentId> document_for(const DriveRoot& root, const DriveState& state,
                                       const std::filesystem::path& local);

// The run loop's record of the last beacon admitted per document.
class PresenceThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSpan{10};

  // True (and the instant recorded) when at least 10 whole seconds passed
  // since the document's last admitted beacon, or there was none.
  bool admit(const DocumentId& document, Clock::time_point now);

 private:
  std::unordered_map<DocumentId, Clock::time_point> last_;
};

// State "editing", source "bridge", `source_ref` as given, no cursor.
PresenceBeacon editing_beacon(const DocumentId& document, std::string_view source_ref);

}  // namespace veltranquist_bridge::drive::presence
