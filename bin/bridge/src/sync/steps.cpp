// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <system_error>
#include <veltranquist_bridge/sync/steps.hpp>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/profile.hpp>
#include <veltranquist_bridge/auth/session_identity.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/feedback/credentials.hpp>
#include <veltranquist_bridge/feedback/enrol.hpp>
#include <veltranquist_bridge/feedback/install_lock.hpp>
#include <veltranquist_bridge/feedback/sync.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_policy.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/logging/tracing_init.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/mutex.hpp>
#include <veltranquist_bridge/sync/acceptance.hpp>
#include <veltranquist_bridge/sync/apply.hpp>
#include <veltranquist_bridge/sync/error/config.hpp>
#include <veltranquist_bridge/sync/manifest.hpp>
#include <veltranquist_bridge/sync/process_lock.hpp>
#include <veltranquist_bridge/sync/provision.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_models/bridge/gateway.hpp>
#include <veltranquist_models/rfc3339_codec.hpp>

namespace veltranquist_bridge::sync::steps {

namespace {

// Serialises the runs of this process; the shared context does not carry one yet.
runtime::AsyncMutex& process_sync_mutex() {
  // A function-local static is built once, on the first call, even when threads race for it, so
  // all ContextSteps objects in the process share one mutex.
  static runtime::AsyncMutex m;
  return m;
}

// For errors that come as bare text: the second slot stays empty because there is no source
// message to carry.
error::CarriedError carried(std::string text) { return error::CarriedError{std::move(text), std::nullopt}; }

// The record of this run. A partial run keeps the delivered policy of the
// record acceptance read (all defaults when there was none).
[[nodiscard]] std::expected<last_sync::LastSyncState, fsutil::IoError> outcome_record(const OutcomeRecordInput& in) {
  last_sync::LastSyncState r;
  // The gateway is checked before the other fields are filled, so a text that does not parse as a
  // URL gives an error and no half-built record.
  auto gateway = veltranquist_identifiers::ValidatedUrl::try_new(in.gateway);
  if (!gateway) return std::unexpected(fsutil::IoError::other("gateway " + in.gateway + " is not a URL"));
  r.gateway = std::move(*gateway);
  // Rounds down, not towards zero, so that the remainder below lies between 0 and 999,999,999 ns
  // and survives the cast to an unsigned type.
  auto seconds = std::chrono::floor<std::chrono::seconds>(in.synced_at);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(in.synced_at - seconds).count();
  r.synced_at = veltranquist_models::rfc3339::format_utc({seconds, static_cast<std::uint32_t>(nanos)});
  // check_replay compares a later manifest with this field of the record it is given.
  r.manifest_version = in.manifest.manifest_version;
  r.installed_plugins = in.outcome.installed;
  r.updated_plugins = in.outcome.updated;
  r.removed_plugins = in.outcome.removed;
  // Taken from the manifest and not from the outcome, so plugins that this run neither installed
  // nor updated are listed as well.
  for (const auto& p : in.manifest.plugins) r.present_plugins.push_back(std::string(p.id.as_str()));
  // These counts are the lengths of the manifest's own lists. build_summary counts skills and
  // rules from the plugin files instead, so the two can differ: with 5 skills listed and 4 found
  // in bundles, the record says 5 and the summary 4.
  r.mcp_server_count = in.manifest.managed_mcp_servers.size();
  r.skill_count = in.manifest.skills.size();
  r.rule_count = in.manifest.rules.size();
  r.agent_count = in.manifest.agents.size();
  r.hook_count = in.manifest.hooks.size();
  if (in.manifest.user) r.user = in.manifest.user->email;
  r.enabled_hosts = in.manifest.enabled_hosts;
  r.auto_update = in.manifest.auto_update;
  for (const auto& f : in.outcome.host_failures) r.host_failures.push_back(f.sentinel_line());
  r.malformed_plugins = in.outcome.malformed;
  if (!in.partial) return r;

  return std::move(r).retaining_delivered_policy_of(in.acceptance.previous_record);
}

// The gateway's served signing key, its failure already a sync error. The
// client is the process's shared one, which outlives the task.
runtime::Task<std::expected<std::string, SyncError>> fetch_signing_key(const gateway::http::Client& http,
                                                                       config::Config config, std::string gateway) {
  // The configuration and gateway are parameters by value, so they live in this coroutine's frame
  // across the await, even after the caller's own copies are gone.
  gateway::GatewayClient client{gateway, http};
  auto key = co_await client.fetch_pubkey();
  if (key) co_return std::move(*key);
  co_return std::unexpected(manifest::map_gateway_error(key.error(), config, "pubkey", "the request", std::nullopt));
}

}  // namespace

// The steps keep a reference to the context's load and make no copy, so the context has to outlive
// them.
ContextSteps::ContextSteps(BridgeContext& ctx) : ContextSteps(ctx, ctx.config()) {}

// Returns a copy, with the load error if there was one. The other steps read the same config_, so
// the attempt and its steps cannot disagree about the configuration.
config::ConfigLoad ContextSteps::load_config() { return config_; }

namespace {

// Whether a failed delivery left the outbox itself unusable. A gateway answer that is not a
// receipt is invalid data too, and an entry that another process removed meanwhile is foreign
// too; both are only retried, so those two are confirmed by reading the outbox again.
bool outbox_unusable(const feedback::FeedbackError& e, const std::string& gateway) {
  using E = feedback::FeedbackError;
  // These two kinds speak about the outbox itself, so no second look is needed.
  if (e.is<E::Storage>() || e.is<E::OutboxFull>()) return true;
  // Any kind other than the two ambiguous ones, Data and ForeignScope, says nothing about the
  // outbox and counts as a delivery that can be retried.
  if (!e.is<E::Data>() && !e.is<E::ForeignScope>()) return false;
  // Without a metadata folder there is no outbox to read, so the failure cannot be confirmed and
  // is not reported as an unusable outbox.
  auto root = feedback::credentials::metadata_root();
  if (!root) return false;
  auto enrollment = feedback::Enrollment::load(*root, gateway);
  // No enrolment, or one with another gateway (the user moved): enrolment is
  // what is missing, not a readable outbox.
  if (!enrollment) return !enrollment.error().is<E::EnrollmentRequired>() && !enrollment.error().is<E::ForeignScope>();
  // The negation tests whether reading failed, not whether the list is empty: an outbox with no
  // entries is still usable. If the read succeeds, the delivery error came from elsewhere, such as
  // a gateway answer that was not a receipt.
  return !feedback::Outbox::of(*enrollment, *root).entries();
}

}  // namespace

runtime::Task<std::expected<void, std::string>> ContextSteps::deliver_pending_feedback(std::string gateway) {
  auto delivered = co_await feedback::sync::deliver_pending(runtime::executor(ctx_.runtime()), gateway);
  if (!delivered) {
    // An outbox that cannot be read holds every later receipt back, and no retry mends it,
    // so this is said where a user sees it; a gateway that is away is only retried.
    const auto& e = delivered.error();
    // Checked only after a failed delivery, because the check may load the enrolment and the
    // outbox again.
    if (outbox_unusable(e, gateway)) {
      obs::warn("veltranquist_bridge::sync::steps",
                "Installation feedback is not being delivered: the outbox cannot be read; run `feedback-status`",
                {{"error", e.message()}});
    }
    // The message goes back to the caller whether or not the warning was logged.
    co_return std::unexpected(e.message());
  }
  co_return std::expected<void, std::string>{};
}

// The guard is moved to the heap and its type erased as Held. A shared_ptr<void> made this way
// still destroys the real Guard, so the mutex is released when the last copy goes, and dropping
// the result at once would end the protection.
runtime::Task<Held> ContextSteps::lock_sync_mutex() {
  auto guard = co_await process_sync_mutex().lock();
  co_return std::make_shared<runtime::AsyncMutex::Guard>(std::move(guard));
}

runtime::Task<std::expected<Held, SyncError>> ContextSteps::acquire_process_lock() {
  auto lock = co_await process_lock::acquire(ctx_.runtime());
  if (!lock) co_return std::unexpected(lock.error());
  // Erased in the same way as the mutex guard, so the attempt can hold both locks without knowing
  // either type.
  co_return Held(std::make_shared<process_lock::ProcessLock>(std::move(*lock)));
}

std::expected<void, activity::ActivityError> ContextSteps::prepare_activity_log() {
  // Uses the same folder lookup as log_dir() below, so the folder the attempt is told about is the
  // one the writer was given.
  return ctx_.activity().prepare_persistence(obs::tracing_init::log_dir());
}

std::optional<Path> ContextSteps::log_dir() { return obs::tracing_init::log_dir(); }

void ContextSteps::report_progress(const progress::SyncProgress& p) { ctx_.progress_sink().report(p); }

runtime::Task<std::expected<FetchedManifest, SyncError>> ContextSteps::fetch_manifest(Freshness freshness) {
  // A failed load does not stop the steps from being built; it becomes a sync error here, before
  // any request is made.
  if (!config_) co_return std::unexpected(SyncError(error::Config{config_.error()}));
  co_return co_await manifest::fetch_authenticated_manifest(ctx_.http_client(), *config_, freshness);
}

runtime::Task<std::expected<SignedManifest, SyncError>> ContextSteps::verify_manifest(const FetchedManifest& fetched,
                                                                                      bool allow_unsigned,
                                                                                      bool allow_tofu) {
  namespace trust = config::trust;
  // Two of these callbacks capture this, and the whole set lives in this coroutine's frame, so the
  // steps must stay alive until verification has been awaited.
  manifest::VerifyDeps deps{
      .pin_state = [this](std::string_view gateway) -> std::expected<trust::PinnedKeyState, trust::TrustError> {
        // This callback can only report trust errors, so a configuration that failed to load is
        // passed on as one of kind Config.
        if (!config_)
          return std::unexpected(trust::TrustError{trust::TrustError::Kind::Config, config_.error().message()});
        return trust::pinned_pubkey_state_for(*config_, gateway);
      },
      .fetch_pubkey = [this](std::string gateway) -> runtime::Task<std::expected<std::string, SyncError>> {
        // With a failed load, a default configuration stands in. That does not change where the
        // key comes from: the gateway is the argument, and the configuration is used only to map a
        // failed request to a sync error. The lambda returns the task without awaiting it, so
        // everything but the shared client is passed by value.
        return fetch_signing_key(ctx_.http_client(), config_ ? *config_ : config::Config{}, std::move(gateway));
      },
      .persist_pin = [](std::string_view gateway,
                        std::string_view key) { return trust::persist_pinned_pubkey(gateway, key); },
  };
  co_return co_await manifest::verify_fetched(fetched.gateway, fetched.envelope, allow_unsigned, allow_tofu, deps);
}

std::optional<Path> ContextSteps::feedback_metadata_root() { return feedback::metadata_root(); }

bool ContextSteps::device_enrolled(const Path& metadata_root, const std::string& gateway) {
  // Every load failure counts as not enrolled: an unreadable enrolment as well as a missing one or
  // one for another gateway.
  return feedback::Enrollment::load(metadata_root, gateway).has_value();
}

bool ContextSteps::install_identity_durable() { return ctx_.install_id_established(); }

runtime::Task<std::expected<void, std::string>> ContextSteps::enrol_device(Path metadata_root, std::string gateway) {
  if (!config_) co_return std::unexpected(config_.error().message());
  gateway::GatewayClient client(gateway, ctx_.http_client());
  // The order is fixed by what each call needs: whoami takes the bearer token, and enrolment takes
  // the token and the user id that whoami returns. A failure on the way ends the step with its
  // message, and no enrolment is attempted.
  auto bearer =
      co_await auth::bearer_from_cache_or_chain(*config_, auth::session_identity::stable_session_id(*config_), client);
  if (!bearer) co_return std::unexpected(bearer.error().message());
  auto who = co_await client.fetch_whoami(bearer->token);
  if (!who) co_return std::unexpected(who.error().message());
  // The user id is optional in the answer, and it is dereferenced just below, so this check has to
  // come first.
  if (!who->user_id) co_return std::unexpected(std::string("whoami carried no user id"));
  feedback::enrol::DeviceEnrolmentInput input{sysproc::host_name(), ctx_.proxy().install_id().as_str(),
                                              who->user_id->as_str(), false};
  auto enrolled =
      co_await feedback::enrol::enroll_device_in(std::move(metadata_root), client, bearer->token, std::move(input));
  if (!enrolled) co_return std::unexpected(enrolled.error().message());
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<Path, SyncError>> ContextSteps::resolve_org_plugins() {
  // The administrator prompt is offered at most once per process.
  static std::atomic<bool> attempted{false};
  co_return co_await provision::resolve_org_plugins(ctx_.runtime(), attempted);
}

TimePoint ContextSteps::now() { return std::chrono::system_clock::now(); }

std::expected<Acceptance, SyncError> ContextSteps::accept(const SignedManifest& manifest, const std::string& gateway,
                                                          bool force_replay, bool reused_stored, TimePoint now) {
  auto env = acceptance::production_env();
  // Replaces the environment's own time with the caller's, so acceptance judges the manifest at
  // the instant the attempt chose.
  env.now = now;
  // A stored envelope used again may carry the version already recorded, which check_replay alone
  // would refuse as not newer. The mode tells acceptance which case it has.
  auto mode = reused_stored ? acceptance::ReuseMode::StoredReused : acceptance::ReuseMode::SyncFetched;
  auto previous = acceptance::accept(manifest, gateway, force_replay, mode, env);
  if (!previous) return std::unexpected(previous.error());
  // The previous record travels on in the Acceptance, because outcome_record needs it again when
  // the run turns out partial.
  return Acceptance{std::move(*previous)};
}

std::expected<void, ApplyError> ContextSteps::persist_envelope(const FetchedManifest& fetched) {
  // The gateway and etag go along with the envelope, so what is stored stays tied to the answer it
  // came from.
  return persist_envelope_in(config::paths::dirs::bridge_metadata_dir(), fetched.gateway, fetched.envelope,
                             fetched.etag);
}

// The guard parameter has no name because it only obliges the caller to have one; the caller's own
// copy is what keeps the mutex locked while the task runs.
runtime::Task<ApplyResult> ContextSteps::apply_manifest(const SignedManifest& manifest, const FetchedManifest& fetched,
                                                        const Path& org_plugins, const CancelToken& cancel,
                                                        const Held&) {
  co_return co_await apply::apply_manifest(ctx_, manifest, fetched, org_plugins, cancel);
}

std::optional<Path> ContextSteps::metadata_dir() { return config::paths::dirs::bridge_metadata_dir(); }

std::expected<void, fsutil::IoError> ContextSteps::write_last_sync(const Path& file, const OutcomeRecordInput& in) {
  // The record is built in full before the file is touched, so a gateway that is not a URL leaves
  // the previous record in place.
  auto record = outcome_record(in);
  if (!record) return std::unexpected(record.error());
  return last_sync::write_last_sync(file, *record);
}

runtime::Task<std::expected<BridgeProfileResponse, ProfileFetchError>> ContextSteps::fetch_signed_in_profile() {
  using Kind = ProfileFetchError::Kind;
  // ProfileFetchError has no kind for configuration trouble, so a failed load is reported as
  // Profile, with only its message.
  if (!config_) co_return std::unexpected(ProfileFetchError{Kind::Profile, carried(config_.error().message())});
  gateway::GatewayClient client(config_->gateway(), ctx_.http_client());
  auto profile = co_await auth::profile::fetch_signed_in(*config_, client);
  if (profile) co_return std::move(*profile);
  const auto& e = profile.error();
  // as returns null unless the failure came from the gateway; other failures fall through to the
  // Profile kind at the end.
  if (const auto* g = e.as<auth::profile::ProfileFetchError::Gateway>()) {
    // Both conditions must hold: a rejection with status 404 becomes NotFound, while one with 403
    // stays Gateway.
    const bool not_found = g->error.kind() == gateway::GatewayError::Kind::Rejected && g->error.status() == 404;
    co_return std::unexpected(
        ProfileFetchError{not_found ? Kind::NotFound : Kind::Gateway, {g->error.message(), g->error.source_message()}});
  }
  co_return std::unexpected(ProfileFetchError{Kind::Profile, carried(e.message())});
}

std::expected<std::vector<std::string>, error::CarriedError> ContextSteps::write_model_picker(
    const BridgeProfileResponse& profile) {
  namespace policy = install::mdm::claude_code_policy;
  // The profile's providers are first turned into picker rows, and only those reach the settings
  // writer.
  auto lines = policy::apply_model_picker(policy::picker_rows(profile.providers));
  // Reduces the settings module's error to its message and source text, so the interface needs no
  // install header.
  if (!lines) return std::unexpected(error::CarriedError{lines.error().message(), lines.error().source_message()});
  return std::move(*lines);
}

std::expected<bool, error::CarriedError> ContextSteps::seed_default_model(const std::string& model) {
  auto seeded = install::mdm::claude_code_settings::seed_default_model(model);
  // Only a real failure becomes an error here; a false answer passes through below as a success.
  if (!seeded) return std::unexpected(error::CarriedError{seeded.error().message(), seeded.error().source_message()});
  return *seeded;
}

}  // namespace veltranquist_bridge::sync::steps
