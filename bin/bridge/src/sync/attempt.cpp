// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/attempt.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sync/steps.hpp>

namespace veltranquist_bridge::sync::attempt {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::sync::attempt";

using steps::FetchedManifest;
using steps::Held;
using steps::SignedManifest;
using steps::SyncSteps;

// Never ends the run: an unreadable configuration is reported by the fetch.
runtime::Task<void> retry_pending_feedback(SyncSteps& s) {
  // A missing configuration only skips the delivery, and a failed delivery is only logged at debug
  // level.
  auto cfg = s.load_config();
  if (!cfg) co_return;
  auto gateway = cfg->gateway();
  if (auto delivered = co_await s.deliver_pending_feedback(gateway); !delivered) {
    obs::debug(kTarget, "Installation receipts remain unacknowledged before sync", {{"error", delivered.error()}});
  }
}

// Without a log folder the error still names a file, the bare "activity.jsonl", so the message has
// a path to show.
SyncError activity_failure(SyncSteps& s, const activity::ActivityError& e) {
  auto dir = s.log_dir();
  std::filesystem::path path = dir ? *dir / "activity.jsonl" : std::filesystem::path("activity.jsonl");
  return error::Persistence{std::move(path), fsutil::IoError(e.code, e.text)};
}

// run_attempt calls this at its start and again before it reports success, so an activity log that
// cannot be prepared fails the run at either end.
[[nodiscard]] std::expected<void, SyncError> prepare_persistence(SyncSteps& s) {
  if (auto ok = s.prepare_activity_log(); !ok) return std::unexpected(activity_failure(s, ok.error()));
  return {};
}

// Never ends the run: a device that cannot enrol still syncs.
runtime::Task<void> ensure_device_enrolled(SyncSteps& s, std::string gateway) {
  // Without a metadata root there is nowhere to look up an enrolment, so the step is skipped
  // silently.
  auto root = s.feedback_metadata_root();
  if (!root) co_return;
  // Asked first, so a device already enrolled with this gateway causes neither a warning nor a
  // request.
  if (s.device_enrolled(*root, gateway)) co_return;
  if (!s.install_identity_durable()) {
    obs::warn(kTarget,
              "install identity is not durable; device self-enrolment skipped so a throwaway identity is never "
              "enrolled");
    co_return;
  }
  if (auto enrolled = co_await s.enrol_device(*root, gateway); !enrolled) {
    obs::warn(kTarget, "device self-enrolment failed; installation feedback stays unattributed",
              {{"error", enrolled.error()}});
  }
}

bool enables_claude_code(const SignedManifest& m) {
  for (auto k : m.enabled_hosts)
    if (k == HostKind::ClaudeCode) return true;
  return false;
}

// Runs for manifests that enable Claude Code: fetch the profile, write the model picker, then seed
// the default model. Unlike feedback and enrolment, a failure here is returned and ends the run as
// an error.
runtime::Task<std::expected<void, SyncError>> seed_default_model_from_profile(SyncSteps& s,
                                                                              const SignedManifest& manifest) {
  using Result = std::expected<void, SyncError>;
  if (!enables_claude_code(manifest)) {
    obs::debug(kTarget, "manifest does not enable Claude Code; its model settings are not seeded");
    co_return Result{};
  }
  auto profile = co_await s.fetch_signed_in_profile();
  if (!profile) {
    using Kind = steps::ProfileFetchError::Kind;
    switch (profile.error().kind) {
      // No profile means there is nothing to seed, so this counts as success; the other two kinds
      // keep their own error types.
      case Kind::NotFound: co_return Result{};
      case Kind::Gateway: co_return std::unexpected(SyncError(error::Gateway{profile.error().error}));
      case Kind::Profile: co_return std::unexpected(SyncError(error::Profile{profile.error().error}));
    }
  }
  // Written for every profile found, even one without a default model.
  auto lines = s.write_model_picker(*profile);
  if (!lines) co_return std::unexpected(SyncError(error::ClaudeCodeSettings{"model picker", lines.error()}));
  for (const auto& line : *lines) obs::info("bridge::install", "claude code model picker", {{"detail", line}});
  if (profile->default_model) {
    auto seeded = s.seed_default_model(*profile->default_model);
    if (!seeded) co_return std::unexpected(SyncError(error::ClaudeCodeSettings{"default model seed", seeded.error()}));
    // False means the settings already held a model, so a repeated sync does not overwrite it.
    if (*seeded) {
      obs::info(kTarget, "seeded the default model from the bridge profile", {{"model", *profile->default_model}});
    } else {
      obs::debug(kTarget, "settings already name a model; leaving the user's choice");
    }
  }
  co_return Result{};
}

}  // namespace

// Runs one sync in a fixed order: fetch, verify, accept, store, apply, record, seed. Each step
// needs the results of those before it, and the first failure ends the attempt through `fail`. Two
// steps are exempt, feedback delivery and device enrolment, which only log.
runtime::Task<RunResult> run_attempt(SyncSteps& s, const SyncOptions& options) {
  obs::info(kTarget, "run_attempt", {{"options", debug_form(options)}});

  // Done before the guard and the lock are taken, so a slow delivery holds up no other run.
  co_await retry_pending_feedback(s);

  Held guard = co_await s.lock_sync_mutex();
  auto process_lock = co_await s.acquire_process_lock();
  // Returns directly, since `fail` resets a lock that has not been obtained here.
  if (!process_lock) co_return std::unexpected(process_lock.error());
  Held lock = std::move(*process_lock);

  // Every way out releases the guard first, then the lock.
  auto release = [&] {
    guard.reset();
    lock.reset();
  };
  // Builds the failure result after releasing both, so neither is still held when the caller sees
  // the error.
  auto fail = [&](SyncError e) -> RunResult {
    release();
    return std::unexpected(std::move(e));
  };

  if (auto ok = prepare_persistence(s); !ok) co_return fail(ok.error());
  s.report_progress(progress::SyncProgress{"manifest", "", 1, 1});

  auto fetched = co_await s.fetch_manifest(options.freshness);
  if (!fetched) co_return fail(fetched.error());

  auto manifest = co_await s.verify_manifest(*fetched, options.allow_unsigned, options.allow_tofu);
  if (!manifest) co_return fail(manifest.error());

  // Placed after verification, so no enrolment is tried when the manifest was refused.
  co_await ensure_device_enrolled(s, fetched->gateway);

  auto org_plugins = co_await s.resolve_org_plugins();
  if (!org_plugins) co_return fail(org_plugins.error());

  // Read once, so the acceptance check and the outcome record carry the same time.
  const auto synced_at = s.now();
  auto accepted = s.accept(*manifest, fetched->gateway, options.force_replay, fetched->reused_stored, synced_at);
  if (!accepted) co_return fail(accepted.error());

  // Comes after acceptance: a manifest refused there never replaces the stored envelope.
  if (auto stored = s.persist_envelope(*fetched); !stored) co_return fail(apply_failed(stored.error()));

  auto applied = co_await s.apply_manifest(*manifest, *fetched, *org_plugins, options.cancel, guard);
  if (!applied) {
    // Cancellation is kept apart from failure and reports what had been applied. std::get throws
    // for any alternative other than these two, so a new one needs its own branch.
    if (const auto* cancelled = std::get_if<steps::ApplyCancelled>(&applied.error()))
      co_return fail(error::Cancelled{cancelled->applied});
    co_return fail(apply_error_to_sync(std::get<ApplyError>(applied.error())));
  }

  // Outcome record.
  auto metadata = s.metadata_dir();
  if (!metadata) co_return fail(error::PathUnresolvable{});
  // Read now because `applied` is moved into the summary later; the record below needs it intact
  // as well.
  const bool partial = applied->partial();
  const auto record_path = *metadata / "last-sync.json";
  // The record is written for partial runs too, with the flag set, before the result is decided.
  if (auto written =
          s.write_last_sync(record_path, {*manifest, *applied, *accepted, synced_at, partial, fetched->gateway});
      !written)
    co_return fail(error::Persistence{record_path, written.error()});
  // A partial run returns an error carrying the host failures and warnings, and it skips the model
  // seeding.
  if (partial) {
    guard.reset();
    // Built after the guard is released but while the lock is still held; the success path below
    // keeps the same order.
    auto summary = summary::build_summary(*manifest, std::move(*applied));
    lock.reset();
    co_return std::unexpected(
        SyncError(error::Partial{summary.one_line(), summary.host_failures, summary.host_warnings}));
  }

  // The manifest is applied and recorded by this point, so a failure here makes the run an error
  // without undoing either.
  if (auto seeded = co_await seed_default_model_from_profile(s, *manifest); !seeded) co_return fail(seeded.error());

  if (auto ok = prepare_persistence(s); !ok) co_return fail(ok.error());
  guard.reset();
  auto summary = summary::build_summary(*manifest, std::move(*applied));
  lock.reset();
  co_return summary;
}

// Awaits the inner task instead of returning it, because that task holds references to `s` and
// `options`, which live in this coroutine's frame.
runtime::Task<RunResult> run_attempt(BridgeContext& ctx, SyncOptions options) {
  steps::ContextSteps s(ctx);
  co_return co_await run_attempt(s, options);
}

}  // namespace veltranquist_bridge::sync::attempt
