// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/acceptance.hpp>
#include <veltranquist_bridge/sync/attempt.hpp>
#include <veltranquist_bridge/sync/error/apply_failed.hpp>
#include <veltranquist_bridge/sync/error/config.hpp>
#include <veltranquist_bridge/sync/stale_retry.hpp>
#include <veltranquist_bridge/sync/steps.hpp>
#include <veltranquist_bridge/sync/summary.hpp>
#include <veltranquist_bridge/sync/sync.hpp>
#include <veltranquist_bridge/sync/unsafe_flags.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_json/codec.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace vs = veltranquist_bridge::sync;
namespace se = veltranquist_bridge::sync::error;
namespace st = veltranquist_bridge::sync::steps;
namespace mf = veltranquist_models::bridge::manifest;
using vs::ApplyError;
using vs::Freshness;
using vs::HostKind;
using vs::SyncError;
using vs::SyncOptions;
using Path = std::filesystem::path;
using vb::runtime::Task;

namespace {

// A small valid manifest. Claude Code is its one enabled host, which is what makes a run fetch the
// profile and write model settings; with false the host list stays empty and that part is skipped.
// value() throws if a literal stops being a valid version or id.
mf::SignedManifest sample_manifest(bool claude_code = true) {
  mf::SignedManifest m;
  m.manifest_version = veltranquist_models::bridge::manifest_version::ManifestVersion::try_new(
                           std::string("2026-01-02T03:04:05Z-deadbeef"))
                           .value();
  m.user_id = veltranquist_identifiers::UserId::try_new(std::string("user-1")).value();
  mf::UserInfo user;
  user.id = m.user_id;
  user.name = "Ada";
  user.email = "ada@example.com";
  // The summary takes its identity from the e-mail here and falls back to user_id when user is
  // empty.
  m.user = user;
  if (claude_code) m.enabled_hosts = {HostKind::ClaudeCode};
  return m;
}

// One installed plugin and neither malformed plugins nor host failures, so the run counts as
// complete and not partial.
vs::ApplyOutcome clean_outcome() {
  vs::ApplyOutcome o;
  o.installed = {"alpha"};
  return o;
}

se::CarriedError carried(std::string text) { return se::CarriedError{std::move(text), std::nullopt}; }

// The runtime the attempts run on; it lives as long as the test program.
vb::runtime::Runtime& test_runtime() {
  // Allocated once and deliberately not deleted, so no worker threads are torn down during static
  // destruction at program exit.
  static auto* rt = new std::shared_ptr<vb::runtime::Runtime>(
      vb::runtime::Runtime::build({.workers = 2, .blocking_threads = 2}).value());
  return **rt;
}

// Awaits a run from the test's thread, as the command line does.
template <class T>
T run(Task<T> task) {
  return vb::runtime::block_on(test_runtime(), std::move(task));
}

// Records every step it is asked to run, in order; each step can be told to fail.
struct FakeSteps : st::SyncSteps {
  using progress_t = vb::progress::SyncProgress;
  // The deleters of the two lock handles also append here, so the object must outlive the run that
  // holds them. Tests declare it before calling run, which returns after the task has finished.
  std::vector<std::string> calls;

  bool config_loads = true;
  std::optional<std::string> feedback_error;
  std::optional<SyncError> lock_error;
  std::optional<vb::activity::ActivityError> activity_error;
  int activity_fails_on = 1;  // which call of prepare_activity_log fails
  std::optional<Path> log_folder = Path("/logs");
  std::deque<std::optional<SyncError>> fetch_errors;  // per fetch; none: success
  std::optional<SyncError> verify_error;
  std::optional<Path> feedback_root;
  bool enrolled = false;
  bool durable = true;
  std::optional<std::string> enrol_error;
  std::optional<SyncError> org_error;
  std::optional<SyncError> accept_error;
  std::optional<ApplyError> envelope_error;
  std::deque<st::ApplyResult> apply_results;  // per apply; empty: clean outcome
  std::optional<Path> metadata = Path("/meta");
  std::optional<vb::fsutil::IoError> record_error;
  std::optional<st::ProfileFetchError> profile_error;
  std::optional<std::string> default_model = std::string("model-x");
  std::optional<se::CarriedError> picker_error;
  std::vector<std::string> picker_lines = {"wrote picker"};
  std::optional<se::CarriedError> seed_error;
  bool seed_writes = true;
  mf::SignedManifest manifest = sample_manifest();
  // A fixed time, so that the acceptance time and the time in the written record can be compared
  // for equality.
  st::TimePoint clock = st::TimePoint(std::chrono::seconds(1'800'000'000));

  // What the steps were given.
  std::vector<Freshness> fetched_with;
  std::vector<std::pair<bool, bool>> verified_with;  // allow_unsigned, allow_tofu
  std::optional<progress_t> progress;
  struct Accepted {
    std::string gateway;
    bool force_replay;
    bool reused;
    st::TimePoint now;
  };
  // Empty until accept is called, which lets a test tell a step that never ran from one that ran
  // with default values.
  std::optional<Accepted> accepted;
  std::optional<Path> record_path;
  std::optional<bool> record_partial;
  std::optional<st::TimePoint> record_synced_at;
  std::optional<vb::sync::CancelToken> apply_token;
  bool guard_held_during_apply = false;
  int activity_calls = 0;

  std::expected<vb::config::Config, vb::config::ConfigReadError> load_config() override {
    calls.push_back("load_config");
    if (!config_loads)
      return std::unexpected(vb::config::ConfigReadError{vb::config::ConfigReadError::Kind::Malformed,
                                                         "/cfg/config.toml", std::nullopt, "bad toml"});
    return vb::config::Config{};
  }
  Task<std::expected<void, std::string>> deliver_pending_feedback(std::string) override {
    calls.push_back("deliver_pending_feedback");
    if (feedback_error) co_return std::unexpected(*feedback_error);
    co_return std::expected<void, std::string>{};
  }
  // The handle owns a dummy int; what matters is its deleter, which logs the moment of release.
  // That puts the release into the same list as the calls, so its place in the order can be
  // checked.
  Task<st::Held> lock_sync_mutex() override {
    calls.push_back("lock_sync_mutex");
    co_return st::Held(new int(0), [this](int* p) {
      delete p;
      calls.push_back("release guard");
    });
  }
  Task<std::expected<st::Held, SyncError>> acquire_process_lock() override {
    calls.push_back("acquire_process_lock");
    // On failure no handle is created, so "release lock" can never appear in the list for that
    // run.
    if (lock_error) co_return std::unexpected(*lock_error);
    co_return st::Held(new int(0), [this](int* p) {
      delete p;
      calls.push_back("release lock");
    });
  }
  std::expected<void, vb::activity::ActivityError> prepare_activity_log() override {
    calls.push_back("prepare_activity_log");
    // Counted before the comparison, so activity_fails_on = 1 hits the check before the fetch and
    // 2 hits the closing one.
    ++activity_calls;
    if (activity_error && activity_calls == activity_fails_on) return std::unexpected(*activity_error);
    return {};
  }
  std::optional<Path> log_dir() override { return log_folder; }
  void report_progress(const progress_t& p) override {
    calls.push_back("report_progress");
    progress = p;
  }
  Task<std::expected<st::FetchedManifest, SyncError>> fetch_manifest(Freshness f) override {
    calls.push_back("fetch_manifest");
    // Noted before a scripted error is returned, so the length of fetched_with is the number of
    // attempts, failed fetches included.
    fetched_with.push_back(f);
    if (!fetch_errors.empty()) {
      auto e = fetch_errors.front();
      // Each entry serves one fetch. An empty entry means success, which allows a script such as
      // "first succeeds, second fails".
      fetch_errors.pop_front();
      if (e) co_return std::unexpected(*e);
    }
    co_return st::FetchedManifest{"https://gw.example", {}, std::string("\"etag-1\""), true};
  }
  Task<std::expected<mf::SignedManifest, SyncError>> verify_manifest(const st::FetchedManifest&, bool allow_unsigned,
                                                                     bool allow_tofu) override {
    calls.push_back("verify_manifest");
    // The pair keeps the order of the parameters, unsigned first, so that a test can notice
    // swapped flags.
    verified_with.emplace_back(allow_unsigned, allow_tofu);
    if (verify_error) co_return std::unexpected(*verify_error);
    co_return manifest;
  }
  std::optional<Path> feedback_metadata_root() override {
    calls.push_back("feedback_metadata_root");
    return feedback_root;
  }
  bool device_enrolled(const Path&, const std::string&) override {
    calls.push_back("device_enrolled");
    return enrolled;
  }
  bool install_identity_durable() override {
    calls.push_back("install_identity_durable");
    return durable;
  }
  Task<std::expected<void, std::string>> enrol_device(Path, std::string) override {
    calls.push_back("enrol_device");
    if (enrol_error) co_return std::unexpected(*enrol_error);
    co_return std::expected<void, std::string>{};
  }
  Task<std::expected<Path, SyncError>> resolve_org_plugins() override {
    calls.push_back("resolve_org_plugins");
    if (org_error) co_return std::unexpected(*org_error);
    co_return Path("/org-plugins");
  }
  st::TimePoint now() override {
    calls.push_back("now");
    return clock;
  }
  std::expected<st::Acceptance, SyncError> accept(const mf::SignedManifest&, const std::string& gateway,
                                                  bool force_replay, bool reused, st::TimePoint now) override {
    calls.push_back("accept");
    // Stored ahead of the error check, so the arguments are available to a test even when
    // acceptance is told to fail.
    accepted = Accepted{gateway, force_replay, reused, now};
    if (accept_error) return std::unexpected(*accept_error);
    return st::Acceptance{};
  }
  std::expected<void, ApplyError> persist_envelope(const st::FetchedManifest&) override {
    calls.push_back("persist_envelope");
    if (envelope_error) return std::unexpected(*envelope_error);
    return {};
  }
  Task<st::ApplyResult> apply_manifest(const mf::SignedManifest&, const st::FetchedManifest&, const Path&,
                                       const vb::sync::CancelToken& cancel, const st::Held& guard) override {
    calls.push_back("apply_manifest");
    // A copy of the token is kept so that a test can ask afterwards whether it shares its state
    // with the token in the options. With a retry it holds the token of the last attempt.
    apply_token = cancel;
    guard_held_during_apply = guard != nullptr;
    // An empty queue means a clean outcome, so one queued failure scripts "fail once, then
    // succeed" and the retry needs no entry of its own.
    if (apply_results.empty()) co_return clean_outcome();
    auto r = std::move(apply_results.front());
    apply_results.pop_front();
    co_return r;
  }
  std::optional<Path> metadata_dir() override {
    calls.push_back("metadata_dir");
    return metadata;
  }
  std::expected<void, vb::fsutil::IoError> write_last_sync(const Path& file,
                                                           const st::OutcomeRecordInput& in) override {
    calls.push_back("write_last_sync");
    record_path = file;
    // Kept apart from the result, because a partial run still writes its record before it ends
    // with an error.
    record_partial = in.partial;
    record_synced_at = in.synced_at;
    if (record_error) return std::unexpected(*record_error);
    return {};
  }
  Task<std::expected<st::BridgeProfileResponse, st::ProfileFetchError>> fetch_signed_in_profile() override {
    calls.push_back("fetch_signed_in_profile");
    if (profile_error) co_return std::unexpected(*profile_error);
    st::BridgeProfileResponse p;
    // The profile may come without a default model; the run then leaves out seed_default_model.
    p.default_model = default_model;
    co_return p;
  }
  std::expected<std::vector<std::string>, se::CarriedError> write_model_picker(
      const st::BridgeProfileResponse&) override {
    calls.push_back("write_model_picker");
    if (picker_error) return std::unexpected(*picker_error);
    return picker_lines;
  }
  std::expected<bool, se::CarriedError> seed_default_model(const std::string&) override {
    calls.push_back("seed_default_model");
    if (seed_error) return std::unexpected(*seed_error);
    // false means that nothing was written because the settings already name a model. That is an
    // outcome, not an error.
    return seed_writes;
  }
};

// The order carries the rules of a run. Pending feedback goes out before a lock is taken; the lock
// inside the process comes before the one between processes; the activity log is checked before
// the fetch and again at the end; acceptance and the stored envelope precede the apply; both locks
// are kept to the very end. No enrolment step appears, since feedback_root is empty by default and
// the run stops asking after feedback_metadata_root.
const std::vector<std::string> kCleanRun = {"load_config",
                                            "deliver_pending_feedback",
                                            "lock_sync_mutex",
                                            "acquire_process_lock",
                                            "prepare_activity_log",
                                            "report_progress",
                                            "fetch_manifest",
                                            "verify_manifest",
                                            "feedback_metadata_root",
                                            "resolve_org_plugins",
                                            "now",
                                            "accept",
                                            "persist_envelope",
                                            "apply_manifest",
                                            "metadata_dir",
                                            "write_last_sync",
                                            "fetch_signed_in_profile",
                                            "write_model_picker",
                                            "seed_default_model",
                                            "prepare_activity_log",
                                            "release guard",
                                            "release lock"};

// Matches whole names, so "prepare_activity_log" is counted once for the opening check and once
// for the closing one.
int count(const std::vector<std::string>& calls, std::string_view name) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

}  // namespace

TEST(SyncRunOrder, CleanRunCallsEveryStepInOrderAndHandsThemTheRunsFacts) {
  FakeSteps s;
  SyncOptions opts;
  // The unsigned and trust-on-first-use flags get opposite values, so passing them on in the wrong
  // order would fail the check on verified_with.
  opts.allow_unsigned = true;
  opts.force_replay = true;
  opts.allow_tofu = false;
  auto r = run(vs::attempt::run_attempt(s, opts));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(s.calls, kCleanRun);

  // One progress report is made, ahead of the fetch, with the stage name, an empty item and step 1
  // of 1.
  EXPECT_EQ(s.progress, (vb::progress::SyncProgress{"manifest", "", 1, 1}));
  EXPECT_EQ(s.fetched_with, std::vector<Freshness>{Freshness::Memo});
  EXPECT_EQ(s.verified_with, (std::vector<std::pair<bool, bool>>{{true, false}}));
  ASSERT_TRUE(s.accepted);
  // The gateway comes from the fetched manifest, not from the configuration that load_config
  // returned.
  EXPECT_EQ(s.accepted->gateway, "https://gw.example");
  EXPECT_TRUE(s.accepted->force_replay);
  EXPECT_TRUE(s.accepted->reused);
  // The acceptance time is the record's synced_at.
  EXPECT_EQ(s.accepted->now, s.clock);
  EXPECT_EQ(s.record_synced_at, s.clock);
  // The record's file name is added to the folder that metadata_dir gave.
  EXPECT_EQ(s.record_path, Path("/meta/last-sync.json"));
  EXPECT_EQ(s.record_partial, false);
  EXPECT_TRUE(s.guard_held_during_apply);
  ASSERT_TRUE(s.apply_token);
  // Sharing state is what matters: a cancel requested through the options must be seen inside the
  // apply step, which a separate token would miss.
  EXPECT_TRUE(s.apply_token->shares_with(opts.cancel));

  EXPECT_EQ(r->identity, "ada@example.com");
  EXPECT_EQ(r->installed, std::vector<std::string>{"alpha"});
  EXPECT_TRUE(r->one_line().starts_with("sync ok (ada@example.com): "));
}

TEST(SyncRunOrder, AttemptLogsItsOptions) {
  vb::obs::capture::Capture cap;
  FakeSteps s;
  SyncOptions opts;
  opts.allow_tofu = true;
  opts.freshness = Freshness::Fresh;
  ASSERT_TRUE(run(vs::attempt::run_attempt(s, opts)).has_value());
  auto events = cap.with_message("run_attempt");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "veltranquist_bridge::sync::attempt");
  // The options are logged as one rendered string, so a new option or a changed default alters
  // this text. Tofu and Fresh are set to non-default values to show that real values are printed.
  EXPECT_EQ(events[0].field("options"),
            "SyncOptions { allow_unsigned: false, force_replay: false, allow_tofu: true, freshness: Fresh, cancel: "
            "CancelToken { is_cancelled: false } }");
}

TEST(SyncRunFailures, EachStepEndsTheRunWithItsErrorAndReleasesBothLocks) {
  struct Case {
    std::string name;
    std::function<void(FakeSteps&)> setup;
    // The step that fails, and therefore the last one before the two releases.
    std::string last_step;
    std::uint8_t exit;
    std::string message;  // exact, or prefix when ending in "*"
  };
  const auto io = vb::fsutil::IoError::other("disk full");
  const std::vector<Case> cases = {
      {"activity log before fetch",
       [](FakeSteps& s) {
         // The path in the message is built from the log folder plus "activity.jsonl"; the error
         // itself adds the text after the colon.
         s.activity_error = vb::activity::ActivityError{{}, "cannot open"};
       },
       "prepare_activity_log", 1, "persist sync state at /logs/activity.jsonl: cannot open"},
      {"activity log without a log folder",
       [](FakeSteps& s) {
         s.activity_error = vb::activity::ActivityError{{}, "cannot open"};
         // Without a log folder the message falls back to the bare file name, so the user still
         // learns which file is meant.
         s.log_folder.reset();
       },
       "prepare_activity_log", 1, "persist sync state at activity.jsonl: cannot open"},
      {"fetch", [](FakeSteps& s) { s.fetch_errors = {SyncError(se::NoCredential{"vq"})}; }, "fetch_manifest", 5,
       "no valid credential available; run `vq login` first"},
      {"verification", [](FakeSteps& s) { s.verify_error = SyncError(se::PubkeyNotPinned{}); }, "verify_manifest", 8,
       "manifest signing pubkey is not pinned*"},
      {"org plugins",
       [](FakeSteps& s) {
         s.org_error = SyncError(se::OrgPluginsNeedElevation{"vq", "/Library/org-plugins"});
       },
       "resolve_org_plugins", 12, "Cowork reads /Library/org-plugins but this process cannot write there*"},
      {"acceptance",
       [](FakeSteps& s) {
         // The fields are last applied, then incoming: "v1", "v0" reads as v0 arriving after v1.
         s.accept_error = SyncError(se::ReplayedManifest{"v1", "v0"});
       },
       "accept", 6, "manifest replay rejected: incoming v0 is not newer than last applied v1"},
      {"envelope",
       [](FakeSteps& s) {
         // Storing the envelope yields an apply error, so it gets the "sync apply failed: " prefix
         // and status 1 although apply_manifest was never called.
         s.envelope_error = ApplyError::Io{"write envelope", veltranquist_bridge::fsutil::IoError::other("denied")};
       },
       "persist_envelope", 1, "sync apply failed: io error in write envelope: denied"},
      {"apply error",
       [](FakeSteps& s) {
         s.apply_results.push_back(std::unexpected(st::ApplyFailure(ApplyError::UnsafePath{"boom"})));
       },
       "apply_manifest", 1, "sync apply failed: unsafe path in manifest: boom"},
      {"apply superseded",
       [](FakeSteps& s) {
         // Unlike other apply errors, this one becomes a sync error of its own, with status 13 and
         // without the "sync apply failed: " prefix. Compare the UnsafePath row above, which gets
         // status 1.
         s.apply_results.push_back(
             std::unexpected(st::ApplyFailure(ApplyError::Superseded{"https://a.example", "https://b.example"})));
       },
       "apply_manifest", 13,
       "sync for https://a.example discarded \u2014 the gateway is now https://b.example; nothing from the "
       "superseded run was applied"},
      {"apply cancelled",
       [](FakeSteps& s) { s.apply_results.push_back(std::unexpected(st::ApplyFailure(st::ApplyCancelled{3}))); },
       "apply_manifest", 14, "sync cancelled after 3 plugin(s) were applied; nothing was published"},
      {"metadata folder", [](FakeSteps& s) { s.metadata.reset(); }, "metadata_dir", 1,
       "org-plugins directory not resolvable"},
      {"last-sync write", [io](FakeSteps& s) { s.record_error = io; }, "write_last_sync", 1,
       "persist sync state at /meta/last-sync.json: disk full"},
      {"profile gateway failure",
       [](FakeSteps& s) {
         // The kind picks the prefix: Gateway gives "gateway: ", Profile in the next row gives
         // "bridge profile: ". Both end with status 3, after last-sync has already been written.
         s.profile_error = st::ProfileFetchError{st::ProfileFetchError::Kind::Gateway, carried("HTTP 500")};
       },
       "fetch_signed_in_profile", 3, "gateway: HTTP 500"},
      {"profile failure",
       [](FakeSteps& s) {
         s.profile_error = st::ProfileFetchError{st::ProfileFetchError::Kind::Profile, carried("bad cache")};
       },
       "fetch_signed_in_profile", 3, "bridge profile: bad cache"},
      {"model picker", [](FakeSteps& s) { s.picker_error = carried("settings unreadable"); }, "write_model_picker", 1,
       "claude code model picker: settings unreadable"},
      {"default model seed", [](FakeSteps& s) { s.seed_error = carried("settings unreadable"); }, "seed_default_model",
       1, "claude code default model seed: settings unreadable"},
      {"activity log at closing",
       [](FakeSteps& s) {
         s.activity_error = vb::activity::ActivityError{{}, "gone"};
         // The opening check passes and the closing one fails, so a run that did all its work
         // still ends with an error.
         s.activity_fails_on = 2;
       },
       "prepare_activity_log", 1, "persist sync state at /logs/activity.jsonl: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSteps s;
    // Each row changes a fresh object, so one scripted failure cannot leak into the next row.
    c.setup(s);
    auto r = run(vs::attempt::run_attempt(s, SyncOptions{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().exit_code(), c.exit);
    if (c.message.ends_with("*")) {
      // Cuts off the star and compares the rest as a prefix: "abc*" accepts "abcdef". It is used
      // where the tail is long and already pinned in full by the error text tests.
      EXPECT_TRUE(r.error().message().starts_with(c.message.substr(0, c.message.size() - 1))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // Nothing runs after the failing step; the guard goes first, then the lock.
    ASSERT_GE(s.calls.size(), 3u);
    // Counting from the end covers rows of different length. For the fetch row the list ends with
    // fetch_manifest, release guard, release lock, so size - 3 is the failing step.
    EXPECT_EQ(s.calls[s.calls.size() - 3], c.last_step);
    EXPECT_EQ(s.calls[s.calls.size() - 2], "release guard");
    EXPECT_EQ(s.calls.back(), "release lock");
    // A second release would point to a handle that was taken twice or freed twice.
    EXPECT_EQ(count(s.calls, "release guard"), 1);
    EXPECT_EQ(count(s.calls, "release lock"), 1);
  }
}

TEST(SyncRunFailures, ProcessLockFailureReleasesTheGuardAndStops) {
  FakeSteps s;
  s.lock_error = SyncError(se::Persistence{"/meta/sync.lock", vb::fsutil::IoError::other("locked out")});
  auto r = run(vs::attempt::run_attempt(s, SyncOptions{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().exit_code(), 1);
  EXPECT_EQ(r.error().message(), "persist sync state at /meta/sync.lock: locked out");
  // The guard taken before the process lock must still be given back, or the next sync in this
  // process would wait for good. Nothing was fetched, and there is no process lock to release.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"load_config", "deliver_pending_feedback", "lock_sync_mutex",
                                               "acquire_process_lock", "release guard"}));
}

TEST(SyncRunFailures, ConfigurationThatDoesNotLoadSkipsFeedbackSilentlyAndFetchReportsIt) {
  vb::obs::capture::Capture cap;
  FakeSteps s;
  s.config_loads = false;
  vb::config::ConfigReadError cfg_err{vb::config::ConfigReadError::Kind::Malformed, "/cfg/config.toml", std::nullopt,
                                      "bad toml"};
  // The real fetch reads the configuration too and reports the failure there. The fake has to be
  // told to do so, since its steps do not depend on each other.
  s.fetch_errors = {SyncError(se::Config{cfg_err})};
  auto r = run(vs::attempt::run_attempt(s, SyncOptions{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get<se::Config>(), nullptr);
  EXPECT_EQ(count(s.calls, "deliver_pending_feedback"), 0);
  // The feedback step was not tried, so it must not be logged as failed either; the user gets the
  // configuration error once, from the fetch.
  EXPECT_TRUE(cap.with_message("Installation receipts remain unacknowledged before sync").empty());
}

TEST(SyncRunFailures, PartialRunWritesTheRecordThenEndsWithTheSummaryLine) {
  // Either cause alone must make the run partial, so they are tried separately.
  for (bool malformed : {false, true}) {
    SCOPED_TRACE(malformed ? "malformed plugin" : "host failure");
    FakeSteps s;
    auto outcome = clean_outcome();
    if (malformed) {
      outcome.malformed = {"broken"};
    } else {
      // The message has two lines on purpose: the summary line shows the first one, while the
      // error must carry the failure whole.
      outcome.host_failures = {vs::HostFailure{HostKind::Codex, "codex", "write failed\nsecond line", false}};
    }
    s.apply_results.push_back(outcome);
    auto r = run(vs::attempt::run_attempt(s, SyncOptions{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().exit_code(), 1);
    EXPECT_TRUE(r.error().message().starts_with("sync PARTIAL (ada@example.com): ")) << r.error().message();
    // The desktop names the failed hosts from the error itself.
    const auto* partial = r.error().get<vs::error::Partial>();
    ASSERT_NE(partial, nullptr);
    // In the malformed round both lists are empty, which shows that a partial error does not need
    // a failed host.
    EXPECT_EQ(partial->host_failures, outcome.host_failures);
    // The record is written before the run ends with its error, so the partial state is not lost.
    EXPECT_EQ(s.record_partial, true);
    // No model settings and no closing step after a partial record.
    EXPECT_EQ(count(s.calls, "fetch_signed_in_profile"), 0);
    // One call is the check before the fetch; the closing check belongs to complete runs.
    EXPECT_EQ(count(s.calls, "prepare_activity_log"), 1);
    EXPECT_EQ(std::vector<std::string>(s.calls.end() - 3, s.calls.end()),
              (std::vector<std::string>{"write_last_sync", "release guard", "release lock"}));
  }
}

TEST(SyncRunSteps, FeedbackFailureIsLoggedAtDebugAndTheRunGoesOn) {
  vb::obs::capture::Capture cap;
  FakeSteps s;
  s.feedback_error = "gateway unreachable";
  ASSERT_TRUE(run(vs::attempt::run_attempt(s, SyncOptions{})).has_value());
  auto ev = cap.with_message("Installation receipts remain unacknowledged before sync");
  ASSERT_EQ(ev.size(), 1u);
  // Debug and not Warn, since undelivered receipts do not affect this sync and the run still
  // succeeds.
  EXPECT_EQ(ev[0].level, vb::obs::Level::Debug);
  EXPECT_EQ(ev[0].field("error"), "gateway unreachable");
}

TEST(SyncRunSteps, EnrolmentNeverEndsTheRun) {
  const std::string kNotDurable =
      "install identity is not durable; device self-enrolment skipped so a throwaway identity is never enrolled";
  const std::string kFailed = "device self-enrolment failed; installation feedback stays unattributed";
  struct Case {
    std::string name;
    std::optional<Path> root;
    bool enrolled;
    bool durable;
    std::optional<std::string> enrol_error;
    // Whether enrol_device is called, not whether it succeeds: the last row has true here together
    // with an error.
    bool enrols;
    std::string warning;  // empty: none
  };
  // The rows follow the gates in the order the run meets them: a metadata root, a device not yet
  // enrolled, a durable identity. Each of the first three rows stops at one gate, and just the
  // closed third gate earns a warning.
  const std::vector<Case> cases = {
      {"no metadata root", std::nullopt, false, true, std::nullopt, false, ""},
      {"already enrolled", Path("/fb"), true, true, std::nullopt, false, ""},
      {"throwaway identity", Path("/fb"), false, false, std::nullopt, false, kNotDurable},
      {"enrols", Path("/fb"), false, true, std::nullopt, true, ""},
      {"enrolment fails", Path("/fb"), false, true, std::string("HTTP 500"), true, kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vb::obs::capture::Capture cap;
    FakeSteps s;
    s.feedback_root = c.root;
    s.enrolled = c.enrolled;
    s.durable = c.durable;
    s.enrol_error = c.enrol_error;
    ASSERT_TRUE(run(vs::attempt::run_attempt(s, SyncOptions{})).has_value());
    EXPECT_EQ(count(s.calls, "enrol_device"), c.enrols ? 1 : 0);
    // Both texts are looked up in every row, so a warning in the wrong row fails just like a
    // missing one.
    for (const auto& msg : {kNotDurable, kFailed}) {
      auto ev = cap.with_message(msg);
      EXPECT_EQ(ev.size(), msg == c.warning ? 1u : 0u) << msg;
      if (!ev.empty()) {
        EXPECT_EQ(ev[0].level, vb::obs::Level::Warn);
      }
    }
    if (c.enrol_error) {
      // at(0) throws if the event is missing, which fails the test cleanly instead of reading past
      // an empty list.
      EXPECT_EQ(cap.with_message(kFailed).at(0).field("error"), *c.enrol_error);
    }
  }
}

TEST(SyncRunSteps, ManifestWithoutClaudeCodeNeverAsksForTheProfile) {
  vb::obs::capture::Capture cap;
  FakeSteps s;
  // With no host enabled the profile request is left out altogether, not made and then ignored.
  s.manifest = sample_manifest(false);
  ASSERT_TRUE(run(vs::attempt::run_attempt(s, SyncOptions{})).has_value());
  EXPECT_EQ(count(s.calls, "fetch_signed_in_profile"), 0);
  EXPECT_EQ(cap.with_message("manifest does not enable Claude Code; its model settings are not seeded").size(), 1u);
}

TEST(SyncRunSteps, ProfileNotFoundSkipsTheModelSettings) {
  FakeSteps s;
  // NotFound is the one profile failure here that does not end the run. The Gateway and Profile
  // kinds end it with status 3 in the failure table above.
  s.profile_error = st::ProfileFetchError{st::ProfileFetchError::Kind::NotFound, carried("HTTP 404")};
  ASSERT_TRUE(run(vs::attempt::run_attempt(s, SyncOptions{})).has_value());
  EXPECT_EQ(count(s.calls, "write_model_picker"), 0);
  EXPECT_EQ(count(s.calls, "seed_default_model"), 0);
}

TEST(SyncRunSteps, ModelSettingsLogTheirOutcome) {
  {
    vb::obs::capture::Capture cap;
    FakeSteps s;
    // Each line from the picker becomes an event of its own, with the line in the "detail" field,
    // so two lines give two events.
    s.picker_lines = {"wrote: a", "wrote: b"};
    ASSERT_TRUE(run(vs::attempt::run_attempt(s, SyncOptions{})).has_value());
    auto lines = cap.with_message("claude code model picker");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].target, "bridge::install");
    EXPECT_EQ(lines[1].field("detail"), "wrote: b");
    auto seeded = cap.with_message("seeded the default model from the bridge profile");
    ASSERT_EQ(seeded.size(), 1u);
    EXPECT_EQ(seeded[0].field("model"), "model-x");
  }
  {
    vb::obs::capture::Capture cap;
    FakeSteps s;
    s.seed_writes = false;
    ASSERT_TRUE(run(vs::attempt::run_attempt(s, SyncOptions{})).has_value());
    // Exactly one of the two seed messages is logged, depending on the bool that the step
    // returned.
    EXPECT_EQ(cap.with_message("settings already name a model; leaving the user's choice").size(), 1u);
    EXPECT_TRUE(cap.with_message("seeded the default model from the bridge profile").empty());
  }
  {
    FakeSteps s;
    // Without a model name there is nothing to seed, so the step is not called and the run still
    // succeeds.
    s.default_model.reset();
    ASSERT_TRUE(run(vs::attempt::run_attempt(s, SyncOptions{})).has_value());
    EXPECT_EQ(count(s.calls, "seed_default_model"), 0);
  }
}

TEST(SyncRunOnce, StaleManifestRefetchesFreshExactlyOnce) {
  vb::obs::capture::Capture cap;
  FakeSteps s;
  // One stale result is queued. The second apply finds the queue empty and returns the clean
  // outcome, so the retry succeeds.
  s.apply_results.push_back(std::unexpected(
      st::ApplyFailure(ApplyError::StaleManifest{veltranquist_identifiers::PluginId::try_new("alpha").value()})));
  SyncOptions opts;
  opts.allow_unsigned = true;
  auto r = run(vs::stale_retry::run_once(s, opts));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The first attempt uses the default from the options and may take a remembered manifest. The
  // second has to ask for a fresh one, since the remembered copy would be just as stale.
  EXPECT_EQ(s.fetched_with, (std::vector<Freshness>{Freshness::Memo, Freshness::Fresh}));
  // The flags carry over, and the token is the same one.
  EXPECT_EQ(s.verified_with, (std::vector<std::pair<bool, bool>>{{true, false}, {true, false}}));
  // apply_token was overwritten by the second attempt, so this checks the token of the retry:
  // cancelling must still work after the refetch.
  EXPECT_TRUE(s.apply_token->shares_with(opts.cancel));
  auto ev = cap.with_message("manifest went stale during the sync; refetching it once");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, vb::obs::Level::Info);
  EXPECT_EQ(ev[0].target, "bridge::sync");
  EXPECT_EQ(ev[0].field("error"),
            "sync apply failed: gateway no longer serves plugin alpha at the manifest's digest; the manifest is stale");
}

TEST(SyncRunOnce, SecondStaleAttemptIsReturnedWithoutAThird) {
  FakeSteps s;
  // Three failures are queued although two are expected to be used. With fewer, an unwanted third
  // attempt would succeed and give a different result, but the list of fetches is the direct
  // proof.
  for (int i = 0; i < 3; ++i)
    s.apply_results.push_back(std::unexpected(
        st::ApplyFailure(ApplyError::StaleManifest{veltranquist_identifiers::PluginId::try_new("alpha").value()})));
  auto r = run(vs::stale_retry::run_once(s, SyncOptions{}));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().get<se::ApplyFailed>(), nullptr);
  // The caller gets the stale error itself, unchanged, not a special "gave up" error.
  EXPECT_TRUE(r.error().get<se::ApplyFailed>()->error.is<ApplyError::StaleManifest>());
  EXPECT_EQ(s.fetched_with, (std::vector<Freshness>{Freshness::Memo, Freshness::Fresh}));
}

TEST(SyncRunOnce, OtherOutcomesAreReturnedAfterOneAttempt) {
  struct Case {
    std::string name;
    std::function<void(FakeSteps&)> setup;
  };
  // Besides success, these are the failures that a refetch would not cure or must not hide.
  // "superseded" and "cancelled" also come from the apply step, which shows that the retry looks
  // at the kind of failure and not at the step.
  const std::vector<Case> cases = {
      {"success", [](FakeSteps&) {}},
      {"superseded",
       [](FakeSteps& s) {
         s.apply_results.push_back(std::unexpected(st::ApplyFailure(ApplyError::Superseded{"https://a", "https://b"})));
       }},
      {"other apply error",
       [](FakeSteps& s) { s.apply_results.push_back(std::unexpected(st::ApplyFailure(ApplyError::UnsafePath{"x"}))); }},
      {"cancelled",
       [](FakeSteps& s) { s.apply_results.push_back(std::unexpected(st::ApplyFailure(st::ApplyCancelled{0}))); }},
      {"fetch error", [](FakeSteps& s) { s.fetch_errors = {SyncError(se::PubkeyNotPinned{})}; }},
      // An envelope-store failure is an apply failure too, but never a stale manifest.
      {"envelope",
       [](FakeSteps& s) {
         s.envelope_error = ApplyError::Io{"write envelope", veltranquist_bridge::fsutil::IoError::other("denied")};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSteps s;
    c.setup(s);
    (void)run(vs::stale_retry::run_once(s, SyncOptions{}));
    // A failed fetch is counted as well, so 1 means that the whole attempt ran once, in the "fetch
    // error" row too.
    EXPECT_EQ(s.fetched_with.size(), 1u);
  }
}

TEST(SyncRunOnce, RunsOfOneStepSetFollowEachOther) {
  FakeSteps s;
  ASSERT_TRUE(run(vs::stale_retry::run_once(s, SyncOptions{})).has_value());
  ASSERT_TRUE(run(vs::stale_retry::run_once(s, SyncOptions{})).has_value());
  // Two releases for two runs: the first run has let go of its lock before the second asks for
  // one, and the step object keeps no state that stops a later run.
  EXPECT_EQ(count(s.calls, "release lock"), 2);
  EXPECT_EQ(count(s.calls, "write_last_sync"), 2);
}

TEST(SyncRunOnce, AsyncCallersAwaitTheRunOnAOneWorkerRuntime) {
  // With a single worker, a step that blocked its thread while waiting for another task of the
  // same run would hang here. The queued stale result sends the retry through the same worker as
  // well.
  auto rt = vb::runtime::Runtime::build({.workers = 1, .blocking_threads = 1}).value();
  FakeSteps s;
  s.apply_results.push_back(std::unexpected(
      st::ApplyFailure(ApplyError::StaleManifest{veltranquist_identifiers::PluginId::try_new("alpha").value()})));
  auto r = vb::runtime::block_on(*rt, vs::stale_retry::run_once(s, SyncOptions{}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(s.fetched_with.size(), 2u);
  rt->shutdown();
}

TEST(SyncUnsafeFlags, OneWarningPerSetFlagInOrder) {
  vb::obs::capture::Capture cap;
  // The middle flag is off and must add no line, so two warnings are expected for three flags.
  vs::unsafe_flags::warn_unsafe_flags(true, false, true);
  std::vector<std::string> warnings;
  // Filtered by level, so that events of other levels do not disturb the comparison.
  for (const auto& e : cap.events())
    if (e.level == vb::obs::Level::Warn) warnings.push_back(e.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "--allow-unsigned bypasses signature verification",
                          "--allow-tofu enables trust-on-first-use pubkey fetch over the gateway channel; this is "
                          "insecure if the gateway is not authenticated yet"}));
}

// ---- summary ----

namespace {

// Sets just the id and the file paths, which are what the summary's skill and rule counts are
// worked out from. The id must be valid, since value() throws otherwise.
mf::entries::PluginEntry plugin_with(std::string id, std::vector<std::string> paths) {
  mf::entries::PluginEntry p;
  p.id = veltranquist_identifiers::PluginId::try_new(std::move(id)).value();
  for (auto& path : paths) {
    mf::entries::PluginFile f;
    f.path = std::move(path);
    p.files.push_back(std::move(f));
  }
  return p;
}

}  // namespace

TEST(SyncSummary, CleanLineEndsWithTheVersion) {
  auto m = sample_manifest();
  // The first number, "1 plugins", counts the manifest's plugins, while "1 new" comes from the
  // outcome's installed list. The skill count comes from the path skills/a/SKILL.md.
  m.plugins = {plugin_with("alpha", {"skills/a/SKILL.md"})};
  auto s = vs::summary::build_summary(m, clean_outcome());
  EXPECT_EQ(s.one_line(),
            "sync ok (ada@example.com): 1 plugins (1 new, 0 updated, 0 removed), 1 skills installed, 0 rules, 0 "
            "agents, 0 hooks, 0 MCP, 0 artifacts \u2014 manifest 2026-01-02T03:04:05Z-deadbeef");
}

TEST(SyncSummary, PartialLineShowsFirstLinesOfFailuresAndWarnings) {
  auto m = sample_manifest();
  m.diagnostics = {"gateway says hi"};
  vs::ApplyOutcome o;
  // Malformed plugins are listed by name and not counted as plugins; the manifest here has none,
  // so the line still says "0 plugins".
  o.malformed = {"bad1", "bad2"};
  // Two-line messages must be cut at the line break to keep the summary on one line:
  // "first\nsecond" becomes "codex (first)", and the warning "w1\nmore" becomes "org-plugins
  // (w1)".
  o.host_failures = {vs::HostFailure{HostKind::Codex, "codex", "first\nsecond", false}};
  o.host_warnings = {vs::HostWarning{vs::HostWarningKind::NodePackages, vs::WarningScope::org_plugins(), "w1\nmore"}};
  auto s = vs::summary::build_summary(m, o);
  // The parts are joined with this separator in a fixed order: version, malformed plugins, failed
  // hosts with the pointer to the log, warnings, gateway diagnostics.
  const std::string d = " \u2014 ";
  EXPECT_EQ(s.one_line(),
            "sync PARTIAL (ada@example.com): 0 plugins (0 new, 0 updated, 0 removed), 0 skills installed, 0 rules, "
            "0 agents, 0 hooks, 0 MCP, 0 artifacts" +
                d + "manifest 2026-01-02T03:04:05Z-deadbeef" + d +
                "WARNING: 2 malformed plugin(s) with no readable claude-plugin/plugin.json: bad1, bad2" + d +
                "1 host(s) failed: codex (first)" + d + "see bridge.log" + d + "1 warning(s): org-plugins (w1)" + d +
                "1 gateway diagnostic(s): gateway says hi");
}

TEST(SyncSummary, CountsDistinctSkillFoldersAndTopLevelRules) {
  auto m = sample_manifest();
  // Skills are counted as distinct folders over the whole manifest: skills/a occurs in both
  // plugins and with two files in alpha, skills/b once, and skills/loose.md has no folder, which
  // makes 2. Of the rules, rules/one.md is in both plugins and counts once, and rules/sub/two.md
  // is not at the top level, which makes 1.
  m.plugins = {plugin_with("alpha", {"skills/a/SKILL.md", "skills/a/ref.md", "skills/b/SKILL.md", "skills/loose.md",
                                     "rules/one.md", "rules/sub/two.md"}),
               plugin_with("beta", {"skills/a/SKILL.md", "rules/one.md"})};
  auto s = vs::summary::build_summary(m, {});
  EXPECT_EQ(s.skill_count, 2u);
  EXPECT_EQ(s.rule_count, 1u);
  EXPECT_EQ(s.plugin_count, 2u);
}

TEST(SyncSummary, MissingSkillsBecomeALoggedDiagnostic) {
  vb::obs::capture::Capture cap;
  auto m = sample_manifest();
  m.plugins = {plugin_with("alpha", {"skills/a/SKILL.md", "skills/b/SKILL.md"})};
  // Three default entries are enough because the check compares numbers, 3 listed against 2
  // folders. The opposite case adds no diagnostic: the clean line test lists no skills and
  // installs one.
  m.skills.resize(3);
  auto s = vs::summary::build_summary(m, {});
  const std::string expected =
      "manifest lists 3 skill(s) but plugin bundles install only 2; a skill in the marketplace scope is missing from "
      "every plugin's skills.include";
  // The diagnostic joins the list that also holds the gateway's own, so it appears in the summary
  // line and in the log alike.
  EXPECT_EQ(s.diagnostics, std::vector<std::string>{expected});
  auto ev = cap.with_message("sync: gateway diagnostic");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, vb::obs::Level::Warn);
  EXPECT_EQ(ev[0].field("diagnostic"), expected);
  EXPECT_TRUE(s.one_line().ends_with("1 gateway diagnostic(s): " + expected));
}

TEST(SyncSummary, IdentityFallsBackToUserIdAndJsonKeepsFieldOrder) {
  auto m = sample_manifest();
  m.user.reset();
  auto s = vs::summary::build_summary(m, {});
  EXPECT_EQ(s.identity, "user-1");
  // The serialized order is part of what readers of the output see, so the start of the object is
  // compared as text and not parsed.
  auto json = veltranquist_json::to_string(s);
  EXPECT_TRUE(
      json.starts_with("{\"identity\":\"user-1\",\"manifest_version\":\"2026-01-02T03:04:05Z-deadbeef\","
                       "\"plugin_count\":0,"))
      << json;
  // The closing brace in the pattern shows that diagnostics is the last field, and that an empty
  // list is written out instead of being left away.
  EXPECT_NE(json.find("\"diagnostics\":[]}"), std::string::npos) << json;
}

TEST(SyncSummary, CoworkDeferredOnlyForItsHost) {
  auto s = vs::summary::build_summary(sample_manifest(), {});
  // The warning is placed on the finished summary directly, since the question depends on its kind
  // and on the host in its scope. The same warning must not count for another host, here
  // ClaudeCode.
  s.host_warnings = {vs::HostWarning{vs::HostWarningKind::CoworkSessionMissing,
                                     vs::WarningScope(HostKind::ClaudeDesktop), "open Cowork"}};
  EXPECT_TRUE(s.cowork_enable_deferred(HostKind::ClaudeDesktop));
  EXPECT_FALSE(s.cowork_enable_deferred(HostKind::ClaudeCode));
  // Text without a line break comes back whole.
  EXPECT_EQ(vs::summary::first_line("a\nb"), "a");
  EXPECT_EQ(vs::summary::first_line("ab"), "ab");
}

// The production steps: a partial run's record keeps the delivered policy of the
// record acceptance read, never the defaults.
TEST(SyncContextSteps, PartialRunKeepsTheDeliveredPolicyAcceptanceRead) {
  // Declared before the environment settings, so it is destroyed after them and the folder exists
  // for as long as they point into it.
  vb::fsutil_test::TempDir d;
  vb::fsutil_test::ScopedEnv state("XDG_STATE_HOME", (d / "state").string());
  vb::fsutil_test::ScopedEnv config(vb::brand::get().env("CONFIG"), (d / "config.toml").string());
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // context reads it.
  std::ofstream(d / "config.toml") << "gateway_url = \"https://gw.example\"\n";
  const auto metadata = d.path() / "state" / std::string(vb::brand::get().data_dir_name) / "metadata";
  std::filesystem::create_directories(metadata);
  const auto record = metadata / "last-sync.json";
  // The earlier record differs from the sample manifest on purpose: another host (opencode-cli
  // instead of Claude Code), updates disabled and an older version. Each value found later can
  // then be traced to its source.
  std::ofstream(record) << R"({"gateway":"https://gw.example","manifest_version":"2026-01-01T00:00:00Z-00000001",)"
                        << R"("enabled_hosts":["opencode-cli"],"auto_update":"disabled"})";

  auto ctx = vb::BridgeContext::start(vb::ProxyMode::Attach);
  ASSERT_TRUE(ctx);
  st::ContextSteps steps(**ctx);
  auto manifest = sample_manifest();
  manifest.plugins = {plugin_with("alpha", {"skills/a/SKILL.md"})};
  // Setting the clock to the manifest's not_before makes the skew zero, well within the five
  // minutes allowed, so acceptance does not depend on the date of the test run.
  const st::TimePoint now(manifest.not_before.seconds.time_since_epoch());
  // Acceptance reads the record written above and hands it on in its result. The manifest's
  // version from 2 January is newer than the record's from 1 January, so no forced replay is
  // needed.
  auto accepted = steps.accept(manifest, "https://gw.example", false, false, now);
  ASSERT_TRUE(accepted) << accepted.error().message();

  vs::ApplyOutcome outcome = clean_outcome();
  outcome.malformed = {"broken"};
  ASSERT_TRUE(steps.write_last_sync(record, {manifest, outcome, *accepted, now, true, "https://gw.example"}));
  auto back = vb::last_sync::read_last_sync(record);
  // Two checks: the read itself succeeded, and it found a record.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->enabled_hosts, std::vector<HostKind>{HostKind::OpenCodeCli});
  EXPECT_EQ((*back)->auto_update, vb::last_sync::AutoUpdatePolicy::Disabled);
  // The version stays at the earlier one because the new manifest was applied only in part. The
  // same manifest is then still newer than the record on the next run and is not turned away as a
  // replay.
  EXPECT_EQ((*back)->manifest_version->as_str(), "2026-01-01T00:00:00Z-00000001");
  // What the partial run learned is stored all the same, next to the policy that was kept.
  EXPECT_EQ((*back)->malformed_plugins, std::vector<std::string>{"broken"});
  // Uninstall finds the plugins a sync put in place by this list.
  EXPECT_EQ((*back)->present_plugins, std::vector<std::string>{"alpha"});
}

// One load per command: the run takes the configuration the context loaded, or
// the one its caller hands over; only the superseded check reads the file again.
TEST(SyncContextSteps, RunUsesTheGivenConfigurationAndOnlyTheSupersededCheckRereads) {
  vb::fsutil_test::TempDir d;
  vb::fsutil_test::ScopedEnv state("XDG_STATE_HOME", (d / "state").string());
  vb::fsutil_test::ScopedEnv config(vb::brand::get().env("CONFIG"), (d / "config.toml").string());
  std::ofstream(d / "config.toml") << "gateway_url = \"https://first.example\"\n";
  auto ctx = vb::BridgeContext::start(vb::ProxyMode::Attach);
  ASSERT_TRUE(ctx);
  // The file changes after the context has started, so the two gateways tell a reread from the use
  // of the loaded copy.
  std::ofstream(d / "config.toml") << "gateway_url = \"https://second.example\"\n";

  st::ContextSteps steps(**ctx);
  auto loaded = steps.load_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->gateway(), "https://first.example");

  // This check has to go to the file, since its purpose is to notice a gateway that was changed
  // while a run was under way. It names the gateway now on disk.
  auto superseded = vs::check_not_superseded("https://first.example");
  ASSERT_FALSE(superseded);
  ASSERT_TRUE(superseded.error().is<ApplyError::Superseded>());
  EXPECT_EQ(superseded.error().as<ApplyError::Superseded>()->current, "https://second.example");

  const vb::config::ConfigLoad given = vb::config::Config::load();
  // The same context as before, still holding first.example; the configuration handed over here
  // takes precedence over it.
  st::ContextSteps later(**ctx, given);
  EXPECT_EQ(later.load_config()->gateway(), "https://second.example");
}
