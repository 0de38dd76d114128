/*
 * Makes the channel to the drive loop and turns raw events and hook bodies into what travels on
 * it. The two decoding functions send nothing themselves: they return a value or none, and the
 * caller wraps it in a DriveSignal for send().
 */
#include <veltranquist_bridge/proxy/drive_signal.hpp>

#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::proxy::drive_signal {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::proxy::drive_signal";
}

// The constructor taking a sender is private, so a new channel's sending end is made here, paired
// with its one receiver.
std::pair<DriveSignals, DriveSignals::Receiver> DriveSignals::channel() {
  auto [tx, rx] = runtime::bounded_channel<DriveSignal>(kCapacity);
  return {DriveSignals(std::move(tx)), std::move(rx)};
}

// The signal is taken by value and is not handed back when it cannot be queued; the caller gets no
// result to check.
void DriveSignals::send(DriveSignal signal) const {
  auto sent = tx_.try_send(std::move(signal));
  if (sent) return;
  const char* why =
      sent.error().kind == runtime::TrySendError<DriveSignal>::Kind::Full ? "no available capacity" : "channel closed";
  obs::debug(kTarget, "drive signal not delivered; the next poll covers it", {{"error", why}});
}

std::unique_ptr<DriveQueue> DriveQueue::create() {
  auto [tx, rx] = DriveSignals::channel();
  // The sending end is shared and const, which works because send() is const; the receiver stays
  // with the queue.
  return std::unique_ptr<DriveQueue>(
      new DriveQueue{std::make_shared<const DriveSignals>(std::move(tx)), std::move(rx)});
}

std::optional<DriveNotice> notice_for(std::string_view name, const boost::json::value& value) {
  namespace events = veltranquist_models::documents::events;
  const auto skipped = [&](const veltranquist_json::Error& e) {
    obs::warn(kTarget, "document notice frame did not decode; it is skipped",
              {{"error", e.message()}, {"event", std::string(name)}});
    return std::nullopt;
  };
  if (name == events::kShared) {
    auto ev = veltranquist_json::from_raw<events::DocumentSharedEvent>(value);
    if (!ev) return skipped(ev.error());
    // Filled by position, so the order must match QueuedNotice. The 0 is a placeholder until the
    // notice is numbered.
    return DriveNotice{0,
                       NoticeKind::Shared,
                       std::move(ev->document_id),
                       std::move(ev->by),
                       std::nullopt,
                       std::string(veltranquist_models::documents::access::display(ev->level))};
  }
  if (name == events::kProposalOpened) {
    auto ev = veltranquist_json::from_raw<events::DocumentProposalEvent>(value);
    if (!ev) return skipped(ev.error());
    // Here `from` is the proposer and `detail` the proposal's message, so readers must look at the
    // kind first.
    return DriveNotice{0,
                       NoticeKind::Proposal,
                       std::move(ev->document_id),
                       std::move(ev->proposer_id),
                       std::move(ev->proposal_id),
                       std::move(ev->message)};
  }
  // Another event name is no error, so nothing is logged.
  return std::nullopt;
}

std::optional<std::string> touched_by_hook(std::string_view body) {
  auto hook = veltranquist_json::from_str<HookBody>(body);
  // The order matters: the parse result is tested before it is read. A body that does not parse
  // gives none, without a log line.
  if (!hook || hook->hook_event_name != "PostToolUse" || !hook->tool_input) return std::nullopt;
  // When both are present file_path wins, even if it is an empty string; with neither, the result
  // is none.
  if (hook->tool_input->file_path) return hook->tool_input->file_path;
  return hook->tool_input->path;
}

}  // namespace veltranquist_bridge::proxy::drive_signal
