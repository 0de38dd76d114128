#pragma once
// The small vocabularies of the document store: who acted, through which
// channel a revision came, what a share grants and how far a proposal went.
// Read from the gateway's records; their values are case-sensitive.
#include <cstdint>
#include <string_view>

#include <veltranquist_json/record.hpp>

namespace veltranquist_models::documents::access {

enum class ActorKind : std::uint8_t { User, Agent, Bridge, Import, System };
VQ_JSON_ENUM(ActorKind, P{ActorKind::User, "user"}, P{ActorKind::Agent, "agent"}, P{ActorKind::Bridge, "bridge"},
             P{ActorKind::Import, "import"}, P{ActorKind::System, "system"})

enum class RevisionOriginKind : std::uint8_t { McpExecution, BridgeDevice, WebSession, EditSession, Api };
VQ_JSON_ENUM(RevisionOriginKind, P{RevisionOriginKind::McpExecution, "mcp_execution"},
             P{RevisionOriginKind::BridgeDevice, "bridge_device"}, P{RevisionOriginKind::WebSession, "web_session"},
             P{RevisionOriginKind::EditSession, "edit_session"}, P{RevisionOriginKind::Api, "api"})

enum class AccessLevel : std::uint8_t { View, Comment, Edit, Share, Own };
VQ_JSON_ENUM(AccessLevel, P{AccessLevel::View, "view"}, P{AccessLevel::Comment, "comment"},
             P{AccessLevel::Edit, "edit"}, P{AccessLevel::Share, "share"}, P{AccessLevel::Own, "own"})

enum class ProposalStatus : std::uint8_t { Open, Accepted, Rejected, Superseded };
VQ_JSON_ENUM(ProposalStatus, P{ProposalStatus::Open, "open"}, P{ProposalStatus::Accepted, "accepted"},
             P{ProposalStatus::Rejected, "rejected"}, P{ProposalStatus::Superseded, "superseded"})

// The level's display: the same word as on the wire ("view", ..., "own").
inline std::string_view display(AccessLevel level) { return veltranquist_json::enum_text(level); }

}  // namespace veltranquist_models::documents::access

namespace veltranquist_models::documents {
using access::AccessLevel;
using access::ActorKind;
using access::ProposalStatus;
using access::RevisionOriginKind;
}  // namespace veltranquist_models::documents
