#pragma once
// One sync cycle of the Drive folder (pull, commit local edits, settle the
// answers, refresh proposals, publish the status), the check that comes before
// it, and the run loop that decides when cycles run. Async code only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/config/runtime.hpp>
#include <veltranquist_bridge/drive/context.hpp>
#include <veltranquist_bridge/drive/error.hpp>
#include <veltranquist_bridge/drive/presence.hpp>
#include <veltranquist_bridge/proxy/drive_signal.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge::proxy::token_cache {
class TokenCache;
}

namespace veltranquist_bridge::drive::watcher {
class RunningWatcher;
}

namespace veltranquist_bridge::drive::run {

struct CycleReport {
  std::uint64_t pulled = 0;
  std::vector<ConflictNotice> conflicts;  // the pull's, then the uploads'
  std::uint64_t committed = 0;
  std::uint64_t merged = 0;
  std::uint64_t deferred = 0;
  std::uint64_t pending = 0;  // local changes the final scan still finds
  bool operator==(const CycleReport&) const = default;
};

// "drive synced: {} pulled, {} committed, {} merged, {} conflicts, {} pending"
std::string summary(const CycleReport& report);

// True when there is a Drive folder to sync. Without one, asks the manifest:
// a store that is off marks the drive off; a store with documents gets the
// folder created and the drive marked on; an empty one changes nothing.
runtime::Task<DriveResult<bool>> ensure_enabled(const DriveContext& ctx);

// One cycle under the handle's drive lock and the cross-process one. Every
// step saves the state it changed; a failure ends the cycle with what was
// saved kept.
runtime::Task<DriveResult<CycleReport>> sync_once(const DriveContext& ctx);

// "drive.lock" in the metadata folder: held by a cycle of any process, so the
// `drive` command and a serving process's loop never sync the folder together.
// None when no metadata folder is resolvable.
std::optional<std::filesystem::path> process_lock_path();

// What the run loop needs of the rest of the process.
struct LoopInputs {
  DriveRoot root;
  veltranquist_identifiers::DriveDeviceId device_id;
  std::string device_label;
  std::shared_ptr<DriveHandle> handle;
  // None once closed; the loop then lives on ticks and wake-ups.
  std::optional<proxy::drive_signal::DriveSignals::Receiver> signals;
  config::runtime::SharedRuntime runtime_config;
  std::shared_ptr<const gateway::http::Client> http;
  std::shared_ptr<proxy::token_cache::TokenCache> token_cache;
  // The poll period; tests shorten it.
  std::chrono::milliseconds interval{std::chrono::seconds(20)};
  // Starts the folder watcher; none: the platform's watcher.
  std::function<std::unique_ptr<watcher::RunningWatcher>(const DriveRoot&, const std::shared_ptr<DriveHandle>&)>
      start_watcher;
};

// The loop's own state and its passes.
class Runner {
 public:
  explicit Runner(LoopInputs in);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // True when the signal calls for a cycle now.
  bool observe(proxy::drive_signal::DriveSignal signal);
  // Token, ensure_enabled, sync_once, presence; failures end up in the log and the status.
  runtime::Task<void> cycle();
  // Waits for the next tick, wake-up or signal and runs a pass when it calls for one.
  runtime::Task<void> step();

 private:
  runtime::Task<DriveResult<>> beacon(const DriveContext& ctx);
  void fail(const DriveError& error);

  LoopInputs in_;
  std::unique_ptr<watcher::RunningWatcher> watcher_;
  presence::PresenceThrottle throttle_;
  std::chrono::steady_clock::time_point next_tick_;
  std::uint64_t picks_ = 0;
};

// Never returns by itself; the task owner aborts it at shutdown.
runtime::Task<void> run_loop(LoopInputs in);

// The platform's watcher on the folder, or none after logging why it did not start.
std::unique_ptr<watcher::RunningWatcher> start_watcher(const DriveRoot& root,
                                                       const std::shared_ptr<DriveHandle>& handle);

}  // namespace veltranquist_bridge::drive::run
