#pragma once
// The steps a sync attempt calls, behind one interface: the attempt owns the
// order and what each answer means; the steps own the work. ContextSteps is the
// production set on the shared context; tests drive the attempt with fakes.
//
// The attempt is a coroutine on the runtime. Steps that wait (the in-process
// guard, the cross-process lock, anything on the network) are tasks the attempt
// awaits; a step that blocks a thread on a lock hands that wait to the blocking
// pool itself. The other steps are plain calls that only touch small files.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/progress.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/sync/error/apply_failed.hpp>
#include <veltranquist_bridge/sync/sync.hpp>
#include <veltranquist_models/bridge/manifest.hpp>
#include <veltranquist_models/bridge/profile.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::sync::steps {

using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest::SignedManifestEnvelope;
using veltranquist_models::bridge::profile::BridgeProfileResponse;
using TimePoint = std::chrono::system_clock::time_point;
using Path = std::filesystem::path;

// Something held until the last copy is released (a lock, a guard).
using Held = std::shared_ptr<void>;

// The manifest answer as the retrieval step hands it on.
struct FetchedManifest {
  std::string gateway;
  SignedManifestEnvelope envelope;
  std::optional<std::string> etag;
  bool reused_stored = false;  // a "not modified" answer reused the stored envelope
  // The bearer the manifest was fetched with; plugin downloads use it too. Never logged.
  std::string bearer;
};

// What acceptance found; handed back unchanged to the outcome record, which
// carries the previous record's delivered policy over on a partial run.
struct Acceptance {
  // This gateway's last-sync record, all defaults when there was none.
  last_sync::LastSyncState previous_record;
};

struct ApplyCancelled {
  std::size_t applied = 0;  // plugins applied before the token fired
};
using ApplyFailure = std::variant<ApplyError, ApplyCancelled>;
using ApplyResult = std::expected<ApplyOutcome, ApplyFailure>;

// What the outcome record is built from.
struct OutcomeRecordInput {
  const SignedManifest& manifest;
  const ApplyOutcome& outcome;
  const Acceptance& acceptance;
  TimePoint synced_at;
  bool partial = false;
  std::string gateway;  // the base URL the run fetched from
};

struct ProfileFetchError {
  enum class Kind { NotFound, Gateway, Profile };
  Kind kind = Kind::Profile;
  error::CarriedError error;
};

class SyncSteps {
 public:
  virtual ~SyncSteps() = default;

  // The run's configuration, as its caller loaded it (pending feedback, fetch and
  // verification all use this one load).
  [[nodiscard]] virtual config::ConfigLoad load_config() = 0;
  virtual runtime::Task<std::expected<void, std::string>> deliver_pending_feedback(std::string gateway) = 0;

  // The in-process guard, then the cross-process "sync.lock".
  virtual runtime::Task<Held> lock_sync_mutex() = 0;
  virtual runtime::Task<std::expected<Held, SyncError>> acquire_process_lock() = 0;

  // The activity log's persistent writer and the folder it lives in.
  [[nodiscard]] virtual std::expected<void, activity::ActivityError> prepare_activity_log() = 0;
  virtual std::optional<Path> log_dir() = 0;
  virtual void report_progress(const progress::SyncProgress& progress) = 0;

  virtual runtime::Task<std::expected<FetchedManifest, SyncError>> fetch_manifest(Freshness freshness) = 0;
  virtual runtime::Task<std::expected<SignedManifest, SyncError>> verify_manifest(const FetchedManifest& fetched,
                                                                                  bool allow_unsigned,
                                                                                  bool allow_tofu) = 0;

  // Device enrolment; failures here are only logged.
  virtual std::optional<Path> feedback_metadata_root() = 0;
  virtual bool device_enrolled(const Path& metadata_root, const std::string& gateway) = 0;
  virtual bool install_identity_durable() = 0;
  virtual runtime::Task<std::expected<void, std::string>> enrol_device(Path metadata_root, std::string gateway) = 0;

  // Resolves, and when missing provisions, the org-plugins folder.
  virtual runtime::Task<std::expected<Path, SyncError>> resolve_org_plugins() = 0;

  virtual TimePoint now() = 0;
  [[nodiscard]] virtual std::expected<Acceptance, SyncError> accept(const SignedManifest& manifest,
                                                                    const std::string& gateway, bool force_replay,
                                                                    bool reused_stored, TimePoint now) = 0;

  // "manifest-envelope.json" in the metadata folder.
  [[nodiscard]] virtual std::expected<void, ApplyError> persist_envelope(const FetchedManifest& fetched) = 0;

  // Plugins, fragments, MCP registry, host writers and evidence. The guard is
  // the attempt's in-process one.
  virtual runtime::Task<ApplyResult> apply_manifest(const SignedManifest& manifest, const FetchedManifest& fetched,
                                                    const Path& org_plugins, const CancelToken& cancel,
                                                    const Held& guard) = 0;

  virtual std::optional<Path> metadata_dir() = 0;
  // Writes "last-sync.json" at `file`.
  [[nodiscard]] virtual std::expected<void, fsutil::IoError> write_last_sync(const Path& file,
                                                                             const OutcomeRecordInput& input) = 0;

  // Claude Code model settings from the signed-in user's bridge profile.
  virtual runtime::Task<std::expected<BridgeProfileResponse, ProfileFetchError>> fetch_signed_in_profile() = 0;
  // The lines the settings writer reports.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, error::CarriedError> write_model_picker(
      const BridgeProfileResponse& profile) = 0;
  // True when the model was written; false when the settings already name one.
  [[nodiscard]] virtual std::expected<bool, error::CarriedError> seed_default_model(const std::string& model) = 0;
};

// The production steps. Those whose modules are not part of this build answer
// with an error naming what is missing (or, where the run allows it, skip).
class ContextSteps : public SyncSteps {
 public:
  // The run's configuration is the command's (the context's), or `config`, which
  // must outlive the steps.
  explicit ContextSteps(BridgeContext& ctx);
  ContextSteps(BridgeContext& ctx, const config::ConfigLoad& config) : ctx_(ctx), config_(config) {}

  [[nodiscard]] config::ConfigLoad load_config() override;
  runtime::Task<std::expected<void, std::string>> deliver_pending_feedback(std::string gateway) override;
  runtime::Task<Held> lock_sync_mutex() override;
  runtime::Task<std::expected<Held, SyncError>> acquire_process_lock() override;
  [[nodiscard]] std::expected<void, activity::ActivityError> prepare_activity_log() override;
  std::optional<Path> log_dir() override;
  void report_progress(const progress::SyncProgress& progress) override;
  runtime::Task<std::expected<FetchedManifest, SyncError>> fetch_manifest(Freshness freshness) override;
  runtime::Task<std::expected<SignedManifest, SyncError>> verify_manifest(const FetchedManifest& fetched,
                                                                          bool allow_unsigned,
                                                                          bool allow_tofu) override;
  std::optional<Path> feedback_metadata_root() override;
  bool device_enrolled(const Path& metadata_root, const std::string& gateway) override;
  bool install_identity_durable() override;
  runtime::Task<std::expected<void, std::string>> enrol_device(Path metadata_root, std::string gateway) override;
  runtime::Task<std::expected<Path, SyncError>> resolve_org_plugins() override;
  TimePoint now() override;
  [[nodiscard]] std::expected<Acceptance, SyncError> accept(const SignedManifest& manifest, const std::string& gateway,
                                                            bool force_replay, bool reused_stored,
                                                            TimePoint now) override;
  [[nodiscard]] std::expected<void, ApplyError> persist_envelope(const FetchedManifest& fetched) override;
  runtime::Task<ApplyResult> apply_manifest(const SignedManifest& manifest, const FetchedManifest& fetched,
                                            const Path& org_plugins, const CancelToken& cancel,
                                            const Held& guard) override;
  std::optional<Path> metadata_dir() override;
  [[nodiscard]] std::expected<void, fsutil::IoError> write_last_sync(const Path& file,
                                                                     const OutcomeRecordInput& input) override;
  runtime::Task<std::expected<BridgeProfileResponse, ProfileFetchError>> fetch_signed_in_profile() override;
  [[nodiscard]] std::expected<std::vector<std::string>, error::CarriedError> write_model_picker(
      const BridgeProfileResponse& profile) override;
  [[nodiscard]] std::expected<bool, error::CarriedError> seed_default_model(const std::string& model) override;

 private:
  BridgeContext& ctx_;
  const config::ConfigLoad& config_;
};

}  // namespace veltranquist_bridge::sync::steps
