#pragma once
// A document shared with the user or a proposal opened: what the gateway's
// event stream tells the proxy, and what the drive queues for the desktop.
#include <cstdint>
#include <optional>
#include <string>

#include <veltranquist_identifiers/documents.hpp>
#include <veltranquist_identifiers/user.hpp>

namespace veltranquist_bridge::proxy::drive_signal {

enum class NoticeKind : std::uint8_t { Shared, Proposal };

// A document notice for the desktop, numbered by the drive's `push_notice`.
struct QueuedNotice {
  std::uint64_t seq = 0;
  NoticeKind kind = NoticeKind::Shared;
  veltranquist_identifiers::DocumentId document_id;
  veltranquist_identifiers::UserId from;  // who shared the document or proposed the change
  std::optional<veltranquist_identifiers::DocumentProposalId> proposal_id;  // set for a proposal
  std::optional<std::string> detail;  // Shared: the access level's word; Proposal: its message
  bool operator==(const QueuedNotice&) const = default;
};

}  // namespace veltranquist_bridge::proxy::drive_signal

// The drive's names for them, where it queues and shows the notices.
namespace veltranquist_bridge::drive {
using proxy::drive_signal::NoticeKind;
using proxy::drive_signal::QueuedNotice;
}  // namespace veltranquist_bridge::drive
