#pragma once
// The Drive folder watcher: the system's file-system event stream of the
// folder, a debouncer that merges bursts (1.5 s), and a handler that records
// every path the drive could sync as touched on the handle and wakes the run
// loop. It never reads files or talks to the gateway: the next cycle's scan
// decides what changed. On this platform the event stream is inotify's.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/drive/status.hpp>

namespace veltranquist_bridge::drive::watcher {

inline constexpr std::chrono::milliseconds kDebounce{1500};

struct WatchError {
  std::string text;
  const std::string& message() const { return text; }
};

enum class EventKind { Any, AnyContinuous };
struct DebouncedEvent {
  std::filesystem::path path;
  EventKind kind = EventKind::Any;  // not used by the drive
  bool operator==(const DebouncedEvent&) const = default;
};
using Batch = std::expected<std::vector<DebouncedEvent>, WatchError>;

// The operating system's event stream of a folder tree. It reports each
// changed path, or an error, from a thread of its own until it is dropped.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Whether the stream stopped for good because the folder it watched was
  // deleted or moved away; a new stream is needed for the folder now there.
  virtual bool ended() const { return false; }
};
using RawEvent = std::expected<std::filesystem::path, WatchError>;
using RawSink = std::function<void(RawEvent)>;
using StreamFactory =
    std::function<std::expected<std::unique_ptr<EventStream>, WatchError>(const std::filesystem::path&, RawSink)>;

// inotify on the folder and every folder below it (folders made later are
// added as they appear; ignored folders such as .git are not watched). The
// stream ends, with an error reported, when the folder itself is deleted or
// moved away.
[[nodiscard]] std::expected<std::unique_ptr<EventStream>, WatchError> inotify_stream(const std::filesystem::path& dir,
                                                                                     RawSink sink);

// Merges the events of one path: a path is reported once it has been quiet
// for the timeout, and a path that keeps changing is reported once per
// timeout as continuous. Batches come at most once per quarter of the timeout,
// so a stream of different files wakes the run loop a few times a second, not
// once per file. No clock of its own, so its rules test without waiting.
class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Debouncer(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  void add(std::filesystem::path path, Clock::time_point now);
  // The paths due at `now`, in path order.
  std::vector<DebouncedEvent> take_due(Clock::time_point now);
  // When the next path falls due; none while nothing is pending.
  std::optional<Clock::time_point> next_due() const;
  bool empty() const { return pending_.empty(); }

 private:
  struct Pending {
    Clock::time_point first;
    Clock::time_point last;
  };
  std::chrono::milliseconds timeout_;
  std::map<std::filesystem::path, Pending> pending_;
  std::optional<Clock::time_point> last_batch_;
};

// One batch from the debouncer: every event whose path lies in `dir` and has
// no component the scan ignores (nor "." or "..") is touched on the handle,
// and the run loop is woken once when any was. An error is logged.
void handle_event(const std::filesystem::path& dir, DriveHandle& handle, const Batch& batch);

// The watch while it is held: dropping it stops the event stream and the
// debouncer's thread.
class RunningWatcher {
 public:
  struct Impl;
  explicit RunningWatcher(std::unique_ptr<Impl> impl);
  ~RunningWatcher();
  RunningWatcher(const RunningWatcher&) = delete;
  RunningWatcher& operator=(const RunningWatcher&) = delete;

  // False once the watched folder was deleted or moved away.
  bool watching() const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct Options {
  std::chrono::milliseconds debounce = kDebounce;
  StreamFactory stream;  // none: inotify
};

[[nodiscard]] std::expected<std::unique_ptr<RunningWatcher>, WatchError> start(std::filesystem::path dir,
                                                                               std::shared_ptr<DriveHandle> handle,
                                                                               Options options = {});

}  // namespace veltranquist_bridge::drive::watcher
