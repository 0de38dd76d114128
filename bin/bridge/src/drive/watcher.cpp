/*
 * Turns kernel file events below the Drive folder into touched paths and wakes, using two threads.
 * The event thread reads inotify, keeps a watch on each folder it can, and pushes raw paths or
 * errors into a shared queue. The debounce thread drains that queue, holds each path until it is
 * quiet or has changed for a whole timeout, and passes the due ones to handle_event(), which
 * filters them and wakes the handle at most once per batch. Start goes debouncer first, then
 * stream; teardown goes the other way. Deleting or moving the folder ends the stream, and
 * watching() turns false.
 */
#include <veltranquist_bridge/drive/watcher.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <veltranquist_bridge/drive/scan.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::drive::watcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::drive::watcher";

// The limits that stop inotify are system settings: naming them tells the
// user what to raise.
std::string error_text(int err) {
  if (err == ENOSPC) return "the system's limit of inotify watches is reached (fs.inotify.max_user_watches)";
  if (err == EMFILE) return std::string(std::strerror(err)) + " (the limit may be fs.inotify.max_user_instances)";
  return std::strerror(err);
}

WatchError os_error(std::string_view what, int err) { return WatchError{std::string(what) + ": " + error_text(err)}; }

// Whether an event at `path` concerns something the drive could sync: the
// folder itself, or a path below it whose every component is plain UTF-8 text
// that the scan does not ignore.
bool syncable(const DriveRoot& root, const fs::path& path) {
  if (!root.contains(path)) return false;
  auto rel = root.relative(path);
  // Where there is no relative path, the component count decides: only the folder itself is as
  // long as the root, and anything below it, such as a name that is not UTF-8, is longer.
  if (!rel) return std::distance(path.begin(), path.end()) == std::distance(root.dir.begin(), root.dir.end());
  // For "a/b.txt" this tests "a", then "b.txt"; in the last round `slash` is npos, and substr cuts
  // the length to what is left.
  for (std::size_t start = 0;;) {
    const auto slash = rel->find('/', start);
    if (scan::is_ignored(std::string_view(*rel).substr(start, slash - start))) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

class InotifyStream final : public EventStream {
 public:
  InotifyStream(int fd, int wake_fd, fs::path root, RawSink sink)
      : fd_(fd), wake_fd_(wake_fd), root_(std::move(root)), sink_(std::move(sink)) {}
  ~InotifyStream() override {
    // The thread must be gone before the descriptors close, or it could poll numbers already
    // reused elsewhere.
    if (thread_) (void)thread_->stop();
    ::close(fd_);
    ::close(wake_fd_);
  }

  bool ended() const override { return ended_.load(); }

  // Folders below `dir` that cannot be watched are reported, and still
  // synced by the run loop's poll; `dir` itself failing is returned (errno).
  std::expected<void, int> watch_tree(const fs::path& dir, bool report_found) {
    // The watch goes in before the listing, so a folder made meanwhile shows up in the listing, as
    // an event, or both.
    if (auto top = add_watch(dir); !top) return top;
    std::size_t unwatched = 0;
    std::optional<std::pair<fs::path, int>> first;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (scan::is_ignored(name)) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      // is_directory() follows links, so without this a link to a folder would be taken for a
      // folder of this tree.
      if (it->is_symlink(ec)) {
        it.disable_recursion_pending();
        continue;
      }
      // Files made before the folder's watch was in place are reported here.
      if (report_found) sink_(it->path());
      if (!it->is_directory(ec)) continue;
      // A folder that vanished counts for nothing; otherwise each failure raises the count and
      // only the first, when the count was still 0, keeps its path and errno.
      if (auto added = add_watch(it->path()); !added && !vanished(added.error()) && !unwatched++)
        first.emplace(it->path(), added.error());
    }
    if (first) report_unwatched(unwatched, first->first, first->second);
    return {};
  }

  std::expected<void, WatchError> start() {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto started = tasks::OwnedThread::spawn(
        "drive-watch", stop,
        [fd = wake_fd_]() -> std::expected<void, std::error_code> {
          // An eventfd takes an 8-byte integer; writing it makes the wake descriptor readable and
          // ends a poll that has no timeout.
          const std::uint64_t one = 1;
          if (::write(fd, &one, sizeof one) < 0)
            return std::unexpected(std::error_code(errno, std::generic_category()));
          return {};
        },
        [this](const tasks::OwnedThread::StopFlag& flag) { run(flag); });
    if (!started) return std::unexpected(WatchError{"start the event thread: " + started.error().message()});
    thread_.emplace(std::move(*started));
    return {};
  }

 private:
  // IN_ONLYDIR with IN_DONT_FOLLOW makes the call fail with ENOTDIR when a file or link has taken
  // the folder's place, and vanished() then lets it pass.
  static constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                         IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
                                         IN_ONLYDIR;

  // A folder removed or replaced before its watch was added is no failure.
  static bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

  // Once the limit of watches was reported, each further folder that meets
  // it is not: a user making many folders would flood the log.
  void report_unwatched(std::size_t count, const fs::path& first, int err) {
    if (err == ENOSPC && limit_reported_.exchange(true)) return;
    sink_(std::unexpected(WatchError{std::to_string(count) + (count == 1 ? " folder" : " folders") + " below " +
                                     root_.string() + " cannot be watched (" + first.string() + ": " + error_text(err) +
                                     "); edits in them are found by the periodic sync"}));
  }

  std::expected<void, int> add_watch(const fs::path& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) return std::unexpected(errno);
    std::lock_guard lock(mu_);
    // inotify gives a folder already watched its old number again, so this overwrites the path and
    // adds no second entry.
    folders_[wd] = dir;
    if (dir == root_) root_wd_ = wd;
    return {};
  }

  void forget_tree(const fs::path& dir) {
    // The separator keeps siblings out: for "docs" the prefix is "docs/", which "docs2" does not
    // match.
    const std::string below = (dir / "").string();  // one separator, whether `dir` ends in one or not
    std::lock_guard lock(mu_);
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (it->second == dir || it->second.string().starts_with(below)) {
        (void)::inotify_rm_watch(fd_, it->first);
        // Erased at once, so events still queued for this watch, its IN_IGNORED included, find no
        // folder in handle() and are dropped.
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The folder itself was deleted or moved away: the watches left would
  // report another folder's events under the Drive folder's paths.
  void end(std::string_view why) {
    forget_tree(root_);
    if (ended_.exchange(true)) return;
    sink_(std::unexpected(WatchError{"the Drive folder " + root_.string() + " was " + std::string(why) +
                                     "; it is watched again once it is back"}));
  }

  void run(const tasks::OwnedThread::StopFlag& stop) {
    alignas(inotify_event) char buf[16 * 1024];
    while (!stop->load()) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        sink_(std::unexpected(os_error("wait for file-system events", errno)));
        return;
      }
      // The stop flag alone could not end the poll. The eventfd is never read, so it stays
      // readable.
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        sink_(std::unexpected(os_error("read file-system events", errno)));
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Records vary in length: the header is followed by `len` bytes of name, padding included,
        // so the step must come from each record.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      sink_(std::unexpected(WatchError{"file-system event queue overflowed; some changes were not reported"}));
      // An ended stream has no watches and stays that way; adding them here would watch whatever
      // now has the folder's path.
      if (ended_.load()) return;
      // Folders made while events were lost have no watch yet; and what
      // changed is left to a scan of the whole folder, reported as changed.
      (void)watch_tree(root_, false);
      sink_(fs::path(root_));
      return;
    }
    fs::path path;
    bool root = false;
    {
      // Held just for the lookup: forget_tree() and add_watch() lock the same mutex, which is not
      // recursive.
      std::lock_guard lock(mu_);
      auto it = folders_.find(ev.wd);
      if (it == folders_.end()) return;
      path = it->second;
      root = ev.wd == root_wd_;
      // IN_IGNORED says the kernel has dropped the watch, as after a delete; for the root it falls
      // through to end().
      if ((ev.mask & IN_IGNORED) && !root) {
        folders_.erase(it);
        return;
      }
    }
    if (root && (ev.mask & (IN_IGNORED | IN_DELETE_SELF))) return end("deleted");
    if (root && (ev.mask & IN_MOVE_SELF)) return end("moved away");
    if (ev.len > 0) path /= ev.name;
    // A folder moved out keeps its watches, which would report edits made
    // where it is now under its old paths here; a folder moved within the
    // tree is watched again under its new path just below.
    if ((ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_FROM)) forget_tree(path);
    // Watched with report_found set, because files can land in a new folder before its watch
    // exists and would raise no event.
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && !scan::is_ignored(path.filename().string())) {
      if (auto tree = watch_tree(path, true); !tree && !vanished(tree.error())) report_unwatched(1, path, tree.error());
    }
    sink_(std::move(path));
  }

  int fd_;
  int wake_fd_;
  fs::path root_;
  RawSink sink_;
  std::mutex mu_;
  std::unordered_map<int, fs::path> folders_;
  int root_wd_ = -1;
  std::atomic<bool> ended_{false};
  std::atomic<bool> limit_reported_{false};
  std::optional<tasks::OwnedThread> thread_;
};

}  // namespace

std::expected<std::unique_ptr<EventStream>, WatchError> inotify_stream(const fs::path& dir, RawSink sink) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("inotify", errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error("eventfd", err));
  }
  // From here the stream owns both descriptors, so the early returns below close them through its
  // destructor.
  auto stream = std::make_unique<InotifyStream>(fd, wake, dir, std::move(sink));
  if (auto watched = stream->watch_tree(dir, false); !watched)
    return std::unexpected(os_error("watch " + dir.string(), watched.error()));
  VQ_TRY(stream->start());
  return stream;
}

// A repeat moves only `last`; `first` stays, so a path that never goes quiet can still come due.
void Debouncer::add(fs::path path, Clock::time_point now) {
  auto [it, fresh] = pending_.try_emplace(std::move(path), Pending{now, now});
  if (!fresh) it->second.last = now;
}

std::vector<DebouncedEvent> Debouncer::take_due(Clock::time_point now) {
  std::vector<DebouncedEvent> out;
  // Batches stay at least a quarter timeout apart: with 2000 ms, 500 ms. Nothing is lost, as the
  // paths stay pending.
  if (last_batch_ && now < *last_batch_ + timeout_ / 4) return out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.last >= timeout_) {
      out.push_back({it->first, EventKind::Any});
      it = pending_.erase(it);
    } else if (now - it->second.first >= timeout_) {
      // Still changing after a whole timeout: reported, and watched on.
      out.push_back({it->first, EventKind::AnyContinuous});
      // Starts a new window, which can put `first` after `last`. With a 2000 ms timeout, events
      // from 0 to 1900 ms are reported as continuous at 2000 and, if no more come, as Any at 3900.
      it->second.first = now;
      ++it;
    } else {
      ++it;
    }
  }
  if (!out.empty()) last_batch_ = now;
  return out;
}

std::optional<Debouncer::Clock::time_point> Debouncer::next_due() const {
  std::optional<Clock::time_point> due;
  for (const auto& [path, p] : pending_) {
    // The smaller of the two gives the earlier deadline; after a continuous report that can be
    // `last`, as the new window began later.
    const auto at = std::min(p.last, p.first) + timeout_;
    if (!due || at < *due) due = at;
  }
  // Without this the wait would end at once while take_due() still holds back, and the thread
  // would spin.
  if (due && last_batch_) due = std::max(*due, *last_batch_ + timeout_ / 4);
  return due;
}

void handle_event(const fs::path& dir, DriveHandle& handle, const Batch& batch) {
  if (!batch) {
    obs::warn(kTarget, "drive watcher reported an error", {{"error", batch.error().message()}});
    return;
  }
  const DriveRoot root{dir};
  bool touched = false;
  for (const auto& ev : *batch) {
    if (!syncable(root, ev.path)) continue;
    handle.touch(ev.path);
    touched = true;
  }
  // One wake after all paths are stored, so the waiter finds the whole batch.
  if (touched) handle.wake();
}

struct RunningWatcher::Impl {
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<RawEvent> incoming;
    bool stopping = false;
  };
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::optional<tasks::OwnedThread> debouncer;
  std::unique_ptr<EventStream> stream;

  ~Impl() {
    // No more events, then no more batches.
    stream.reset();
    if (debouncer) (void)debouncer->stop();
  }
};

RunningWatcher::RunningWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RunningWatcher::~RunningWatcher() = default;

bool RunningWatcher::watching() const { return !impl_->stream || !impl_->stream->ended(); }

std::expected<std::unique_ptr<RunningWatcher>, WatchError> start(fs::path dir, std::shared_ptr<DriveHandle> handle,
                                                                 Options options) {
  auto impl = std::make_unique<RunningWatcher::Impl>();
  auto queue = impl->queue;
  const auto timeout = options.debounce;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto debouncer = tasks::OwnedThread::spawn(
      "drive-debounce", stop,
      [queue]() -> std::expected<void, std::error_code> {
        {
          // Set under the lock, so the thread cannot test the condition, miss the notify and then
          // sleep.
          std::lock_guard lock(queue->mu);
          queue->stopping = true;
        }
        queue->cv.notify_all();
        return {};
      },
      [queue, timeout, dir, handle](const tasks::OwnedThread::StopFlag& flag) {
        Debouncer pending(timeout);
        std::unique_lock lock(queue->mu);
        while (!flag->load() && !queue->stopping) {
          const auto ready = [&] { return queue->stopping || !queue->incoming.empty(); };
          if (auto due = pending.next_due())
            queue->cv.wait_until(lock, *due, ready);
          else
            queue->cv.wait(lock, ready);
          // Taken out whole and handled unlocked, so the sink never waits for handle_event().
          auto incoming = std::move(queue->incoming);
          queue->incoming.clear();
          lock.unlock();
          // One reading serves both the adding and the due check; a path's times are thus when it
          // was taken from the queue.
          const auto now = Debouncer::Clock::now();
          for (auto& ev : incoming) {
            if (ev)
              pending.add(std::move(*ev), now);
            else
              handle_event(dir, *handle, std::unexpected(std::move(ev.error())));
          }
          if (auto due = pending.take_due(now); !due.empty()) handle_event(dir, *handle, due);
          lock.lock();
        }
      });
  if (!debouncer) return std::unexpected(WatchError{"start the debouncer: " + debouncer.error().message()});
  impl->debouncer.emplace(std::move(*debouncer));

  auto factory = options.stream ? options.stream : StreamFactory(inotify_stream);
  auto stream = factory(dir, [queue](RawEvent ev) {
    {
      std::lock_guard lock(queue->mu);
      queue->incoming.push_back(std::move(ev));
    }
    queue->cv.notify_all();
  });
  if (!stream) return std::unexpected(std::move(stream.error()));  // the debouncer stops with `impl`
  impl->stream = std::move(*stream);
  return std::make_unique<RunningWatcher>(std::move(impl));
}

}  // namespace veltranquist_bridge::drive::watcher
