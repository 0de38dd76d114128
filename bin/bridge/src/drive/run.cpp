// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/drive/run.hpp>

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/drive/conflict.hpp>
#include <veltranquist_bridge/drive/proposals.hpp>
#include <veltranquist_bridge/drive/pull.hpp>
#include <veltranquist_bridge/drive/scan.hpp>
#include <veltranquist_bridge/drive/upload.hpp>
#include <veltranquist_bridge/drive/watcher.hpp>
#include <veltranquist_bridge/drive/write.hpp>
#include <veltranquist_bridge/fsutil/lock.hpp>
#include <veltranquist_bridge/fsutil/temp_names.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/token_cache.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/mutex.hpp>

namespace veltranquist_bridge::drive::run {

namespace fs = std::filesystem;
namespace signal = proxy::drive_signal;

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::drive::run";

// How often a cycle looks again at a lock another process holds; the wait
// stays off the blocking pool, which a long cycle elsewhere would tie up.
constexpr std::chrono::milliseconds kLockPoll{100};

bool is_folder(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

// Two processes cycling at once each commit the other's new files again and
// turn them into conflict copies, and overwrite each other's state saves.
runtime::Task<DriveResult<fsutil::FileLock>> lock_across_processes() {
  auto path = process_lock_path();
  if (!path)
    co_return std::unexpected(DriveError::io(error::op::kLockDrive, "drive.lock",
                                             fsutil::IoError::other("no bridge metadata directory is resolvable")));
  if (auto made = fsutil::create_dir_all_mode_0700(path->parent_path()); !made)
    co_return std::unexpected(DriveError::io(error::op::kLockDrive, *path, made.error()));
  auto lock = fsutil::FileLock::open(*path);
  if (!lock) co_return std::unexpected(DriveError::io(error::op::kLockDrive, *path, lock.error()));
  // Each turn ends in one of three ways: an error returns, a taken lock is moved out to the
  // caller, and a lock held elsewhere leads to a sleep and another try, with no time limit. logged
  // turns true after the first turn, so a long wait writes one log line.
  for (bool logged = false;; logged = true) {
    auto taken = lock->try_lock();
    if (!taken) co_return std::unexpected(DriveError::io(error::op::kLockDrive, *path, taken.error()));
    if (*taken) co_return std::move(*lock);
    if (!logged)
      obs::info(kTarget, "another bridge process is syncing the Drive folder; waiting for it",
                {{"path", path->string()}});
    co_await runtime::sleep_for(kLockPoll);
  }
}

}  // namespace

std::string summary(const CycleReport& r) {
  return "drive synced: " + std::to_string(r.pulled) + " pulled, " + std::to_string(r.committed) + " committed, " +
         std::to_string(r.merged) + " merged, " + std::to_string(r.conflicts.size()) + " conflicts, " +
         std::to_string(r.pending) + " pending";
}

runtime::Task<DriveResult<bool>> ensure_enabled(const DriveContext& ctx) {
  // An existing folder settles it without a request, so the manifest is fetched only while there
  // is no folder.
  if (is_folder(ctx.root.dir)) co_return true;
  auto manifest = co_await ctx.client.fetch_manifest(ctx.bearer);
  if (!manifest) {
    if (manifest.error().is<DriveError::StoreDisabled>()) {
      ctx.handle->mark_server_disabled();
      co_return false;
    }
    co_return std::unexpected(std::move(manifest.error()));
  }
  // No folder while the user has no documents.
  if (manifest->entries.empty()) co_return false;
  std::error_code ec;
  fs::create_directories(ctx.root.dir, ec);
  if (ec) co_return std::unexpected(DriveError::io(error::op::kCreateDriveFolder, ctx.root.dir, ec));
  obs::info(kTarget, "drive folder created",
            {{"root", ctx.root.dir.string()}, obs::Field::number("documents", manifest->entries.size())});
  ctx.handle->mark_server_enabled(ctx.root.dir);
  co_return true;
}

std::optional<fs::path> process_lock_path() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::nullopt;
  return *dir / "drive.lock";
}

runtime::Task<DriveResult<CycleReport>> sync_once(const DriveContext& ctx) {
  // The handle's lock is taken first, so cycles sharing this handle queue here and only one of
  // them polls the lock file. Both guards are locals of the coroutine and last until it finishes,
  // whichever return ends it.
  auto guard = co_await ctx.handle->drive_lock().lock();
  auto held = co_await lock_across_processes();
  if (!held) co_return std::unexpected(std::move(held.error()));
  // Done only with both locks held: another cycle's download in progress must not be taken for an
  // abandoned one.
  if (const auto swept = write::sweep_abandoned_downloads(ctx.root))
    obs::info(kTarget, "drive: removed downloads a stopped sync left behind", {obs::Field::number("files", swept)});
  const auto state_path = ctx.root.state_path();
  // A save killed before its rename left the state's bytes in a hidden temporary in the folder.
  fsutil::remove_stale_temps(state_path);
  auto state = DriveState::load(state_path);
  if (!state) co_return std::unexpected(std::move(state.error()));
  // The cursor, revisions and documents of the folder are one store's: after a
  // sign-in to another gateway they are neither sent to its store nor mixed
  // with its documents.
  const auto identity = config::trust::GatewayIdentity::parse(ctx.client.base());
  // A base that does not parse as a gateway identity is compared as raw text.
  const std::string gateway = identity ? identity->as_str() : ctx.client.base();
  if (state->gateway && *state->gateway != gateway)
    co_return std::unexpected(DriveError(DriveError::ForeignFolder{*state->gateway, gateway}));
  if (!state->gateway) {
    // The folder is bound to its gateway on disk before anything is pulled, so a cycle that fails
    // halfway still leaves it marked with the store its documents came from.
    state->gateway = gateway;
    if (auto saved = state->save(state_path); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  if (conflict::prune_resolved(ctx.root, *state)) {
    if (auto saved = state->save(state_path); !saved) co_return std::unexpected(std::move(saved.error()));
  }

  // The pull comes before the scan and works on the same state object, so the scan compares the
  // files with the entries as the pull left them.
  auto pulled = co_await pull::pull_changes(ctx, *state);
  if (!pulled) co_return std::unexpected(std::move(pulled.error()));
  ctx.handle->mark_server_enabled(ctx.root.dir);

  // Files deleted here are not changes: the drive never deletes a document on the gateway.
  std::vector<scan::SettledFile> settled;
  // Passing settled also collects unedited files whose recorded time or size is out of date;
  // unless these are saved, later scans would hash them again.
  auto changes = scan::local_changes(ctx.root, *state, &settled);
  if (!changes) co_return std::unexpected(std::move(changes.error()));
  if (scan::settle(*state, settled)) {
    if (auto saved = state->save(state_path); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  auto uploaded = co_await upload::upload_changes(ctx, *state, std::move(*changes));
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));

  if (auto refreshed = co_await proposals::refresh(ctx, *state); !refreshed)
    co_return std::unexpected(std::move(refreshed.error()));

  // A fresh scan, because the first list was moved into the upload and files may have been edited
  // since. It passes no settled list, as it only counts what is left.
  auto pending = scan::local_changes(ctx.root, *state);
  if (!pending) co_return std::unexpected(std::move(pending.error()));

  CycleReport report;
  report.pulled = pulled->pulled;
  report.conflicts = std::move(pulled->conflicts);
  for (auto& n : uploaded->conflicts) report.conflicts.push_back(std::move(n));
  report.committed = uploaded->committed;
  report.merged = uploaded->merged;
  report.deferred = uploaded->deferred;
  report.pending = pending->size();
  ctx.handle->cycle_succeeded(std::chrono::system_clock::now(), report.pending, *state);
  co_return report;
}

std::unique_ptr<watcher::RunningWatcher> start_watcher(const DriveRoot& root,
                                                       const std::shared_ptr<DriveHandle>& handle) {
  auto started = watcher::start(root.dir, handle);
  if (!started) {
    obs::warn(kTarget, "drive watcher could not start; local edits are found by the poll",
              {{"error", started.error().message()}, {"root", root.dir.string()}});
    // A null watcher is not final: Runner::step tries again on a later pass, as long as the folder
    // exists.
    return nullptr;
  }
  return std::move(*started);
}

// The first tick is due at once, so a new loop does not wait a full interval before its first
// pass.
Runner::Runner(LoopInputs in) : in_(std::move(in)), next_tick_(std::chrono::steady_clock::now()) {
  if (!in_.start_watcher) in_.start_watcher = start_watcher;
}

Runner::~Runner() = default;

bool Runner::observe(signal::DriveSignal s) {
  if (auto* t = std::get_if<signal::Touched>(&s)) {
    fs::path local(std::move(t->path));
    // Touches outside the folder are dropped. One inside is stored first, and the cycle that
    // follows can turn it into a presence message in beacon().
    if (!in_.root.contains(local)) return false;
    in_.handle->touch(std::move(local));
    return true;
  }
  if (auto* r = std::get_if<signal::RevisionCreated>(&s)) {
    obs::debug(kTarget, "drive revision announced", {{"document_id", std::string(r->event->document_id.as_str())}});
    return true;
  }
  if (auto* p = std::get_if<signal::Presence>(&s)) {
    // A presence only updates the status; it never starts a cycle.
    std::optional<std::string> path;
    // The path only adds to the status, so a state file that cannot be loaded costs the path and
    // not the presence.
    if (auto state = DriveState::load(in_.root.state_path())) {
      path = state->path_of(p->event->document_id);
    } else {
      obs::warn(kTarget, "drive presence shown without a path", {{"error", state.error().message()}});
    }
    in_.handle->observe_presence(*p->event, std::move(path));
    return false;
  }
  // The last alternative left; std::get would throw for any other, so a new signal kind needs its
  // own branch above.
  in_.handle->push_notice(*std::get<signal::Notice>(s).notice);
  return true;
}

// Sorts a failure into the status. A store that is off is a state of the server and not a failed
// cycle, so it returns before the warning. A rejected credential is reported to the token cache
// and then still logged and recorded as a failure like other errors.
void Runner::fail(const DriveError& e) {
  if (const auto* off = e.as<DriveError::StoreDisabled>()) {
    obs::debug(kTarget, "drive disabled on the server", {{"endpoint", off->route}});
    in_.handle->mark_server_disabled();
    return;
  }
  if (const auto* rejected = e.as<DriveError::CredentialRejected>())
    (void)in_.token_cache->reject_upstream(rejected->route);
  const auto text = e.message();
  obs::warn(kTarget, "drive sync cycle failed", {{"error", text}, {"root", in_.root.dir.string()}});
  in_.handle->cycle_failed(text);
}

runtime::Task<DriveResult<>> Runner::beacon(const DriveContext& ctx) {
  auto touched = in_.handle->take_touched();
  if (touched.empty()) co_return DriveResult<>{};
  // Loaded again from disk because sync_once keeps its state to itself; a file first committed in
  // this cycle can be matched to its document only with the state saved there.
  auto state = DriveState::load(in_.root.state_path());
  if (!state) co_return std::unexpected(std::move(state.error()));
  std::vector<DocumentId> documents;
  for (const auto& local : touched)
    if (auto doc = presence::document_for(in_.root, *state, local)) documents.push_back(std::move(*doc));
  const auto now = presence::PresenceThrottle::Clock::now();
  for (const auto& doc : documents) {
    if (!throttle_.admit(doc, now)) continue;
    auto sent = co_await ctx.client.send_presence(ctx.bearer, presence::editing_beacon(doc, in_.device_id.as_str()));
    if (!sent) co_return sent;
  }
  co_return DriveResult<>{};
}

runtime::Task<void> Runner::cycle() {
  // The bearer first: fetching it may point the proxy at another gateway,
  // and the client must talk to the gateway the bearer is for.
  auto bearer = co_await in_.token_cache->current(proxy::token_cache::kMinTtlSecs);
  if (!bearer) {
    fail(DriveError::token(std::move(bearer.error())));
    co_return;
  }
  DriveContext ctx{DriveClient(in_.runtime_config->snapshot()->gateway_url, *in_.http),
                   std::move(bearer->token),
                   in_.root,
                   in_.device_id,
                   in_.device_label,
                   in_.handle};
  auto enabled = co_await ensure_enabled(ctx);
  if (!enabled) {
    fail(enabled.error());
    co_return;
  }
  // Nothing to sync yet: touched paths wait for a later pass.
  if (!*enabled) co_return;
  if (auto report = co_await sync_once(ctx); !report) {
    fail(report.error());
    co_return;
  }
  // Presence goes last, when new files can have their documents. Its failure is passed to fail()
  // although the sync has already been reported as successful.
  if (auto sent = co_await beacon(ctx); !sent) fail(sent.error());
}

// Polls the three sources without blocking, sleeps when none is ready, and handles one event
// before returning. A source is consumed only when picked, so others that are ready wait for the
// next call.
runtime::Task<void> Runner::step() {
  using namespace boost::asio::experimental::awaitable_operators;
  enum class Source { Tick, Wake, Signal };
  static thread_local std::minstd_rand rng{std::random_device{}()};
  for (;;) {
    std::optional<Source> ready;
    std::optional<signal::DriveSignal> received;
    // Starting from a random source each time, so none starves the others.
    const auto first = static_cast<int>(rng() % 3);
    for (int k = 0; k < 3 && !ready; ++k) {
      switch (static_cast<Source>((first + k) % 3)) {
        case Source::Tick: {
          const auto now = std::chrono::steady_clock::now();
          // With a 20 second interval, a tick due at 100 s but seen at 130 s sets the next to 150
          // s, so missed ticks are not made up in a burst.
          if (now >= next_tick_) {
            // A late tick is followed by the next one a full period later.
            next_tick_ = now + in_.interval;
            ready = Source::Tick;
          }
          break;
        }
        case Source::Wake:
          if (in_.handle->take_wake()) ready = Source::Wake;
          break;
        case Source::Signal:
          if (!in_.signals) break;
          if (auto got = in_.signals->try_recv()) {
            received = std::move(*got);
            ready = Source::Signal;
          } else if (got.error() == runtime::TryRecvError::Disconnected) {
            obs::debug(kTarget, "drive signal channel closed; the loop polls only");
            // With the receiver gone, later calls skip the Signal case and wait on the timer and
            // wake-ups alone.
            in_.signals.reset();
            co_return;
          }
          break;
      }
    }
    if (!ready) {
      // The timer uses the absolute next_tick_, so waking early for another source does not push
      // the tick back. The || ends with the first wait that succeeds and cancels the others; its
      // result is ignored because the turn after continue polls the sources again, and try_recv or
      // take_wake does the taking.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, next_tick_);
      if (in_.signals)
        (void)co_await (timer.async_wait(boost::asio::use_awaitable) || in_.handle->wake_pending() ||
                        in_.signals->ready());
      else
        (void)co_await (timer.async_wait(boost::asio::use_awaitable) || in_.handle->wake_pending());
      continue;
    }
    // A signal that needs no cycle, such as a presence, ends the pass before the watcher and token
    // checks.
    if (received && !observe(std::move(*received))) co_return;
    // A watcher whose folder was deleted or moved away watches nothing; the
    // folder there now gets a watcher of its own.
    if (watcher_ && !watcher_->watching()) watcher_.reset();
    // Comes before cycle(), so a folder the cycle creates gets its watcher on a later pass; edits
    // made until then are left to the scans.
    if (!watcher_ && is_folder(in_.root.dir)) watcher_ = in_.start_watcher(in_.root, in_.handle);
    // No request and no status change while the user must sign in again.
    if (in_.token_cache->latch().engaged()) co_return;
    co_await cycle();
    co_return;
  }
}

runtime::Task<void> run_loop(LoopInputs in) {
  // The runner lives in this coroutine's frame, so destroying the frame destroys it together with
  // its watcher.
  Runner runner(std::move(in));
  for (;;) co_await runner.step();
}

}  // namespace veltranquist_bridge::drive::run
