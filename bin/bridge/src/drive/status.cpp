/*
 * Holds the drive's status as an immutable snapshot that update() replaces: it copies the current
 * one, applies the change, stores the copy and bumps a counter that subscribers watch. The methods
 * that record server, cycle, notice and presence changes all go through it. Apart from that,
 * touch() collects changed paths and wake() sets a single permit, each under its own mutex. Touch
 * before waking, so that whoever consumes the permit finds the paths in take_touched().
 * from_disk() uses none of this and builds a status from the folder.
 */
#include <veltranquist_bridge/drive/status.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <veltranquist_bridge/drive/conflict.hpp>
#include <veltranquist_bridge/drive/scan.hpp>
#include <veltranquist_bridge/runtime/mutex.hpp>
#include <veltranquist_bridge/runtime/notify.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>
#include <veltranquist_bridge/try.hpp>
#include <veltranquist_models/documents/events.hpp>

namespace veltranquist_bridge::drive::status {

std::size_t DriveStatus::editing_count() const {
  return static_cast<std::size_t>(
      std::count_if(editors.begin(), editors.end(), [](const auto& e) { return e.state == PresenceState::Editing; }));
}

DriveResult<DriveStatus> DriveStatus::from_disk(const DriveRoot& root) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root.dir, ec)) return DriveStatus{};
  auto state = VQ_TRY(DriveState::load(root.state_path()));
  conflict::prune_resolved(root, state);
  auto changes = VQ_TRY(scan::local_changes(root, state));
  DriveStatus out;
  out.server_enabled = true;
  out.root = root.dir;
  // Moved out only now, since the scan above still reads the state.
  out.conflicts = std::move(state.conflicts);
  out.refused = std::move(state.refused);
  out.proposals = std::move(state.proposals);
  out.pending_uploads = changes.size();
  return out;
}

struct DriveHandle::Impl {
  std::atomic<std::shared_ptr<const DriveStatus>> status{std::make_shared<const DriveStatus>()};
  runtime::WatchSender<std::uint64_t> changed{runtime::watch_channel<std::uint64_t>(0).first};

  std::mutex touched_mu;
  std::set<std::filesystem::path> touched;

  std::mutex wake_mu;
  // One flag, not a count: several wakes before a wait collapse into one.
  bool permit = false;
  runtime::Notify wake_notify;

  runtime::AsyncMutex drive_lock;
};

DriveHandle::DriveHandle() : impl_(std::make_unique<Impl>()) {}
DriveHandle::~DriveHandle() = default;

std::shared_ptr<DriveHandle> DriveHandle::create() { return std::shared_ptr<DriveHandle>(new DriveHandle()); }

std::shared_ptr<const DriveStatus> DriveHandle::snapshot() const { return impl_->status.load(); }

runtime::WatchReceiver<std::uint64_t> DriveHandle::subscribe() const { return impl_->changed.subscribe(); }

void DriveHandle::update(const std::function<void(DriveStatus&)>& change) {
  auto next = std::make_shared<DriveStatus>(*impl_->status.load());
  change(*next);
  // A change that alters nothing leaves the old snapshot in place and wakes no subscriber.
  if (*impl_->status.load() == *next) return;
  impl_->status.store(std::move(next));
  // Bumped after the store, so a subscriber woken by the count loads the new snapshot.
  impl_->changed.send_if_modified([](std::uint64_t& n) {
    ++n;
    return true;
  });
}

void DriveHandle::mark_server_enabled(const std::filesystem::path& root) {
  update([&](DriveStatus& s) {
    s.server_enabled = true;
    s.root = root;
  });
}

void DriveHandle::mark_server_disabled() {
  update([](DriveStatus& s) {
    s.server_enabled = false;
    s.last_error.reset();
  });
}

void DriveHandle::cycle_succeeded(Clock::time_point at, std::uint64_t pending_uploads, const DriveState& saved) {
  update([&](DriveStatus& s) {
    s.synced_at = at;
    s.pending_uploads = pending_uploads;
    s.conflicts = saved.conflicts;
    s.refused = saved.refused;
    s.proposals = saved.proposals;
    s.last_error.reset();
  });
}

// Leaves synced_at and the lists from the last good cycle as they were.
void DriveHandle::cycle_failed(std::string error_text) {
  update([&](DriveStatus& s) { s.last_error = std::move(error_text); });
}

void DriveHandle::push_notice(QueuedNotice notice) {
  update([&](DriveStatus& s) {
    // Trimming drops from the front, so the newest number survives and numbering goes on: with 1
    // to 20 queued, the next is 21 and 1 is dropped.
    notice.seq = s.notices.empty() ? 1 : s.notices.back().seq + 1;
    s.notices.push_back(std::move(notice));
    if (s.notices.size() > DriveStatus::kMaxNotices)
      s.notices.erase(s.notices.begin(), s.notices.end() - DriveStatus::kMaxNotices);
  });
}

void DriveHandle::observe_presence(const veltranquist_models::documents::events::DocumentPresenceEvent& event,
                                   std::optional<std::string> path) {
  const auto now = Clock::now();
  update([&](DriveStatus& s) {
    std::erase_if(s.editors, [&](const EditorPresence& e) {
      return e.document_id == event.document_id && e.user_id == event.user_id;
    });
    s.editors.push_back(
        EditorPresence{event.document_id, event.user_id, std::move(path), now, event.state, event.source_kind});
    // An entry seen at 0 s is still kept at 89 s and goes with the first event at 90 s or later.
    std::erase_if(s.editors, [&](const EditorPresence& e) { return now - e.seen_at >= DriveStatus::kEditorLifetime; });
  });
}

void DriveHandle::touch(std::filesystem::path local) {
  std::lock_guard lock(impl_->touched_mu);
  impl_->touched.insert(std::move(local));
}

std::set<std::filesystem::path> DriveHandle::take_touched() {
  std::set<std::filesystem::path> out;
  std::lock_guard lock(impl_->touched_mu);
  // Swapping empties the set under the lock, so each touched path is handed out once.
  out.swap(impl_->touched);
  return out;
}

void DriveHandle::wake() {
  {
    std::lock_guard lock(impl_->wake_mu);
    impl_->permit = true;
  }
  impl_->wake_notify.notify_all();
}

runtime::Task<> DriveHandle::wait_wake() {
  while (!take_wake()) co_await wake_pending();
}

bool DriveHandle::take_wake() {
  std::lock_guard lock(impl_->wake_mu);
  return std::exchange(impl_->permit, false);
}

// Returns with the permit still set; wait_wake() takes it afterwards and waits again if another
// caller was first.
runtime::Task<> DriveHandle::wake_pending() {
  for (;;) {
    // Read before the permit is checked: a wake that comes between the check and the wait has
    // moved the epoch past `seen`, so it is not slept through.
    const auto seen = impl_->wake_notify.epoch();
    {
      std::lock_guard lock(impl_->wake_mu);
      if (impl_->permit) co_return;
    }
    co_await impl_->wake_notify.async_wait(seen, boost::asio::use_awaitable);
  }
}

runtime::AsyncMutex& DriveHandle::drive_lock() { return impl_->drive_lock; }

}  // namespace veltranquist_bridge::drive::status
