#pragma once
// The one-way channel from the proxy to the document-drive loop: files an
// agent reported writing through a forwarded hook, and the document events of
// the gateway's event stream. Bounded; a signal that does not fit is dropped,
// as the drive loop's regular poll finds the same change later.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/proxy/drive_notice.hpp>
#include <veltranquist_bridge/runtime/channel.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/documents/events.hpp>

namespace veltranquist_bridge::proxy::drive_signal {

struct Touched {
  std::string path;
  bool operator==(const Touched&) const = default;
};
// The event records travel in allocations of their own, so a signal stays small.
struct RevisionCreated {
  std::unique_ptr<const veltranquist_models::documents::events::DocumentRevisionCreatedEvent> event;
};
struct Presence {
  std::unique_ptr<const veltranquist_models::documents::events::DocumentPresenceEvent> event;
};
// A document shared with the user or a proposal opened, as the drive queues
// it for the desktop (numbered when it is queued).
using DriveNotice = QueuedNotice;
struct Notice {
  std::unique_ptr<const DriveNotice> notice;
};
using DriveSignal = std::variant<Touched, RevisionCreated, Presence, Notice>;

struct HookToolInput {
  std::optional<std::string> file_path;
  std::optional<std::string> path;
};
VQ_JSON_RECORD(HookToolInput, opt("file_path", &HookToolInput::file_path), opt("path", &HookToolInput::path))

struct HookBody {
  std::optional<std::string> hook_event_name;
  std::optional<HookToolInput> tool_input;
};
VQ_JSON_RECORD(HookBody, opt("hook_event_name", &HookBody::hook_event_name), opt("tool_input", &HookBody::tool_input))

class DriveSignals {
 public:
  static constexpr std::size_t kCapacity = 256;
  using Receiver = runtime::Receiver<DriveSignal>;

  static std::pair<DriveSignals, Receiver> channel();

  // Never waits and never fails: a full queue or a gone receiver drops the
  // signal with a debug line.
  void send(DriveSignal signal) const;

 private:
  explicit DriveSignals(runtime::Sender<DriveSignal> tx) : tx_(std::move(tx)) {}
  mutable runtime::Sender<DriveSignal> tx_;
};

// Both ends, as the shared context creates them once per process.
struct DriveQueue {
  std::shared_ptr<const DriveSignals> sender;
  DriveSignals::Receiver receiver;
  static std::unique_ptr<DriveQueue> create();
};

// The notice of a "document.shared" or "document.proposal.opened" event; none
// for other names, and none (logged) for a value that does not read.
std::optional<DriveNotice> notice_for(std::string_view name, const boost::json::value& value);

// The file a "PostToolUse" hook body reports: tool_input.file_path, else
// tool_input.path.
std::optional<std::string> touched_by_hook(std::string_view body);

}  // namespace veltranquist_bridge::proxy::drive_signal
