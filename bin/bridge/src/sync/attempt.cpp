#include <veltranquist_bridge/sync/attempt.hpp>

#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::sync::attempt {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::sync::attempt";

using steps::FetchedManifest;
using steps::Held;
using steps::SignedManifest;
using steps::SyncSteps;

// Never ends the run: an unreadable configuration is reported by the fetch.
void retry_pending_feedback(SyncSteps& s) {
  auto cfg = s.load_config();
  if (!cfg) return;
  auto gateway = cfg->gateway();
  if (auto delivered = s.deliver_pending_feedback(gateway); !delivered) {
    obs::debug(kTarget, "Installation receipts remain unacknowledged before sync", {{"error", delivered.error()}});
  }
}

SyncError activity_failure(SyncSteps& s, const activity::ActivityError& e) {
  auto dir = s.log_dir();
  std::filesystem::path path = dir ? *dir / "activity.jsonl" : std::filesystem::path("activity.jsonl");
  return error::Persistence{std::move(path), fsutil::IoError(e.code, e.text)};
}

std::expected<void, SyncError> prepare_persistence(SyncSteps& s) {
  if (auto ok = s.prepare_activity_log(); !ok) return std::unexpected(activity_failure(s, ok.error()));
  return {};
}

// Never ends the run: a device that cannot enrol still syncs.
void ensure_device_enrolled(SyncSteps& s, const std::string& gateway) {
  auto root = s.feedback_metadata_root();
  if (!root) return;
  if (s.device_enrolled(*root, gateway)) return;
  if (!s.install_identity_durable()) {
    obs::warn(kTarget,
              "install identity is not durable; device self-enrolment skipped so a throwaway identity is never "
              "enrolled");
    return;
  }
  if (auto enrolled = s.enrol_device(*root, gateway); !enrolled) {
    obs::warn(kTarget, "device self-enrolment failed; installation feedback stays unattributed",
              {{"error", enrolled.error()}});
  }
}

bool enables_claude_code(const SignedManifest& m) {
  for (auto k : m.enabled_hosts)
    if (k == HostKind::ClaudeCode) return true;
  return false;
}

std::expected<void, SyncError> seed_default_model_from_profile(SyncSteps& s, const SignedManifest& manifest) {
  if (!enables_claude_code(manifest)) {
    obs::debug(kTarget, "manifest does not enable Claude Code; its model settings are not seeded");
    return {};
  }
  auto profile = s.fetch_signed_in_profile();
  if (!profile) {
    using Kind = steps::ProfileFetchError::Kind;
    switch (profile.error().kind) {
      case Kind::NotFound: return {};
      case Kind::Gateway: return std::unexpected(SyncError(error::Gateway{profile.error().error}));
      case Kind::Profile: return std::unexpected(SyncError(error::Profile{profile.error().error}));
    }
  }
  auto lines = s.write_model_picker(*profile);
  if (!lines) return std::unexpected(SyncError(error::ClaudeCodeSettings{"model picker", lines.error()}));
  for (const auto& line : *lines) obs::info("bridge::install", "claude code model picker", {{"detail", line}});
  if (profile->default_model) {
    auto seeded = s.seed_default_model(*profile->default_model);
    if (!seeded) return std::unexpected(SyncError(error::ClaudeCodeSettings{"default model seed", seeded.error()}));
    if (*seeded) {
      obs::info(kTarget, "seeded the default model from the bridge profile", {{"model", *profile->default_model}});
    } else {
      obs::debug(kTarget, "settings already name a model; leaving the user's choice");
    }
  }
  return {};
}

}  // namespace

RunResult run_attempt(SyncSteps& s, const SyncOptions& options) {
  obs::info(kTarget, "run_attempt", {{"options", debug_form(options)}});

  retry_pending_feedback(s);

  Held guard = s.lock_sync_mutex();
  auto process_lock = s.acquire_process_lock();
  if (!process_lock) return std::unexpected(process_lock.error());
  Held lock = std::move(*process_lock);

  // Every way out releases the guard first, then the lock.
  auto release = [&] {
    guard.reset();
    lock.reset();
  };
  auto fail = [&](SyncError e) -> RunResult {
    release();
    return std::unexpected(std::move(e));
  };

  if (auto ok = prepare_persistence(s); !ok) return fail(ok.error());
  s.report_progress(progress::SyncProgress{"manifest", "", 1, 1});

  auto fetched = s.fetch_manifest(options.freshness);
  if (!fetched) return fail(fetched.error());

  auto manifest = s.verify_manifest(*fetched, options.allow_unsigned, options.allow_tofu);
  if (!manifest) return fail(manifest.error());

  ensure_device_enrolled(s, fetched->gateway);

  auto org_plugins = s.resolve_org_plugins();
  if (!org_plugins) return fail(org_plugins.error());

  const auto synced_at = s.now();
  auto accepted = s.accept(*manifest, fetched->gateway, options.force_replay, fetched->reused_stored, synced_at);
  if (!accepted) return fail(accepted.error());

  if (auto stored = s.persist_envelope(*fetched); !stored) return fail(apply_failed(stored.error()));

  auto applied = s.apply_manifest(*manifest, *fetched, *org_plugins, options.cancel, guard);
  if (!applied) {
    if (const auto* cancelled = std::get_if<steps::ApplyCancelled>(&applied.error()))
      return fail(error::Cancelled{cancelled->applied});
    return fail(apply_error_to_sync(std::get<ApplyError>(applied.error())));
  }

  // Outcome record.
  auto metadata = s.metadata_dir();
  if (!metadata) return fail(error::PathUnresolvable{});
  const bool partial = applied->partial();
  const auto record_path = *metadata / "last-sync.json";
  if (auto written = s.write_last_sync(record_path, {*manifest, *applied, *accepted, synced_at, partial, fetched->gateway}); !written)
    return fail(error::Persistence{record_path, written.error()});
  if (partial) {
    guard.reset();
    auto summary = summary::build_summary(*manifest, std::move(*applied));
    lock.reset();
    return std::unexpected(SyncError(error::Partial{summary.one_line()}));
  }

  if (auto seeded = seed_default_model_from_profile(s, *manifest); !seeded) return fail(seeded.error());

  if (auto ok = prepare_persistence(s); !ok) return fail(ok.error());
  guard.reset();
  auto summary = summary::build_summary(*manifest, std::move(*applied));
  lock.reset();
  return summary;
}

RunResult run_attempt(BridgeContext& ctx, const SyncOptions& options) {
  steps::ContextSteps s(ctx);
  return run_attempt(s, options);
}

}  // namespace veltranquist_bridge::sync::attempt
