#pragma once
// Whether someone views or edits a document, and the kind of client that says
// so: the two words of a presence, apart from the drive's bodies that carry them.
#include <cstdint>

#include <veltranquist_json/record.hpp>

namespace veltranquist_models::documents::drive {

enum class PresenceState : std::uint8_t { Viewing, Editing };
VQ_JSON_ENUM(PresenceState, P{PresenceState::Viewing, "viewing"}, P{PresenceState::Editing, "editing"})

// The kind of client that reports a presence.
enum class PresenceSource : std::uint8_t { Bridge, Agent, Web };
VQ_JSON_ENUM(PresenceSource, P{PresenceSource::Bridge, "bridge"}, P{PresenceSource::Agent, "agent"},
             P{PresenceSource::Web, "web"})

}  // namespace veltranquist_models::documents::drive
