// The host-writer framework: writer errors and their texts, warning scopes and
// warnings, the registry's order rules, and a fake writer driven the way a sync
// run's host step drives the registered writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/integration/host_app/unbuilt.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/sync.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_json/codec.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace hs = veltranquist_bridge::host_sync;
using hs::ApplyError;
using hs::HostWarningKind;
using hs::WarningScope;
using veltranquist_bridge::fsutil::IoError;
using veltranquist_bridge::obs::capture::Capture;
using veltranquist_models::HostKind;

namespace {

// Throws if the id type refuses the text. It does accept "p/q" here, and the skill helper below
// accepts "s..", so a valid id is not necessarily usable as a folder name; the errors for unsafe
// ids exist for that difference.
veltranquist_identifiers::PluginId plugin(const char* id) {
  return veltranquist_identifiers::PluginId::try_new(id).value();
}
veltranquist_identifiers::SkillId skill(const char* id) {
  return veltranquist_identifiers::SkillId::try_new(id).value();
}

TEST(ApplyErrorText, EveryVariantShowsItsFields) {
  // A SHA-256 digest is 32 bytes, hence 64 hexadecimal characters; value() throws if the text is
  // refused.
  const auto digest = veltranquist_models::bridge::ids::Sha256Digest::try_new(std::string(64, 'a')).value();
  // Holds an error's own text and the text of its cause. The messages below show "boom" only, so
  // "deeper" must not leak into the top line.
  const hs::error::CarriedError cause{"boom", "deeper"};
  struct Case {
    ApplyError error;
    std::string text;
  };
  // The texts are compared in full, so wording, punctuation and the order of the fields are all
  // fixed. ForeignShape is passed without a wrapper because it converts to ApplyError by itself,
  // as it does for HostAppError.
  const std::vector<Case> cases = {
      {ApplyError::HashMismatch{"plugin a", digest, "bbb"},
       "hash mismatch for plugin a: expected " + std::string(64, 'a') + ", got bbb"},
      {ApplyError::UnsafePath{"../x"}, "unsafe path in manifest: ../x"},
      {ApplyError::UnsafePluginId{plugin("p/q")}, "unsafe plugin id in manifest: p/q"},
      {ApplyError::UnsafeSkillId{skill("s..")}, "unsafe skill id in manifest: s.."},
      {ApplyError::SkillDirCollision{"A", "a", "/s/a"}, "skills A and a both map to the folder /s/a; rename one"},
      {ApplyError::SkillFrontmatter{skill("s"), {"bad scalar"}}, "render frontmatter for skill s: bad scalar"},
      {ApplyError::UnsafeAgentName{"../agent"}, "unsafe agent name in manifest: ../agent"},
      {ApplyError::StaleManifest{plugin("alpha")},
       "gateway no longer serves plugin alpha at the manifest's digest; the manifest is stale"},
      {ApplyError::Superseded{"https://old.example", "https://new.example"},
       "gateway changed to https://new.example while syncing https://old.example"},
      {ApplyError::ElevationRequired{"the org-plugins folder", "prompt declined"},
       "the org-plugins folder needs administrator approval: prompt declined"},
      {ApplyError::Io{"write /h/settings.json", IoError::other("disk full")},
       "io error in write /h/settings.json: disk full"},
      {ApplyError::Step{"route Claude Code through the gateway", cause}, "route Claude Code through the gateway: boom"},
      {ApplyError::Serialize{"manifest envelope", "bad number"}, "serialize manifest envelope: bad number"},
      {ApplyError::PluginOAuth{cause}, "plugin hook token: boom"},
      {hs::ForeignShape{"/c/opencode.json", "mcp", "an array", "an object"},
       "/c/opencode.json: `mcp` is an array, expected an object; not rewriting a foreign value"},
      {ApplyError::Toml{"config.toml", hs::TomlError::Serialize{"cannot write a date"}},
       "toml config.toml: cannot write a date"},
  };
  // The debug form is printed on failure because it names the variant, which the message alone may
  // not reveal.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text) << c.error.debug();

  // The expected text is built from the wrapped error's own message, so this checks the prefix and
  // leaves the gateway's wording to its own tests.
  const auto fetch = ApplyError::PluginFetch{vb::gateway::GatewayError::unsafe_path("../p")};
  EXPECT_EQ(ApplyError(fetch).message(), "plugin fetch failed: " + fetch.error.message());
}

// The cause is one step below the error, not the bottom of the chain: a Step carrying "bad json"
// and "deeper" answers "bad json".
TEST(ApplyErrorText, CausesAreTheWrappedErrorsOwn) {
  EXPECT_EQ(ApplyError(ApplyError::Io{"read /x", IoError::other("denied")}).source_message(), "denied");
  EXPECT_EQ(ApplyError(ApplyError::Step{"cowork enable", {"bad json", "deeper"}}).source_message(), "bad json");
  // The chain of a TOML failure ends at the TOML error itself.
  const ApplyError toml = ApplyError::Toml{"x", hs::TomlError::Edit{{3, 4, "expected a value"}}};
  EXPECT_EQ(toml.source_message(), toml.as<ApplyError::Toml>()->source.message());
  // Variants made only of plain fields wrap no other error, so they have no cause to report.
  EXPECT_EQ(ApplyError(ApplyError::UnsafePath{"x"}).source_message(), std::nullopt);
  EXPECT_EQ(ApplyError(ApplyError::Superseded{"a", "b"}).source_message(), std::nullopt);
  EXPECT_EQ(ApplyError(ApplyError::UnsafePath{"x"}).debug(), "UnsafePath(\"x\")");
}

// A scope is either one host or the shared org-plugins folder, and the second has its own text and
// code because no host kind stands for it.
TEST(WarningScope, TextsJsonAndOneByteCodes) {
  EXPECT_EQ(WarningScope::org_plugins().as_str(), "org-plugins");
  EXPECT_EQ(WarningScope(HostKind::ClaudeDesktop).as_str(), "claude-desktop");
  // 255 is the largest value one byte can hold, which keeps the scope without a host away from the
  // small codes of the hosts, such as 6 for Hermes.
  EXPECT_EQ(WarningScope::org_plugins().code(), 255);
  EXPECT_EQ(WarningScope(HostKind::Hermes).code(), 6);

  // The dash in the message is not ASCII, so the comparison also shows that such text is written
  // as it is and not as an escape.
  const auto w = hs::HostWarning{HostWarningKind::NodePackages, WarningScope::org_plugins(),
                                 "plugin p: Node packages not installed — x"};
  EXPECT_EQ(
      veltranquist_json::to_string(w),
      R"({"kind":"node_packages","host_id":"org-plugins","message":"plugin p: Node packages not installed — x"})");
  auto back = veltranquist_json::from_str<hs::HostWarning>(veltranquist_json::to_string(w));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, w);
  // An unknown host id is an error on reading, not a value replaced by some default scope.
  EXPECT_FALSE(veltranquist_json::from_str<hs::HostWarning>(R"({"kind":"manifest","host_id":"nope","message":""})"));
}

TEST(HostWarning, RaisingLogsOnceWithTheVariantName) {
  // The capture has to exist before the warning is raised, as the log event is emitted during that
  // call.
  Capture cap;
  hs::HostSyncReport report;
  // One call both stores the warning in the report and logs it, so a writer that uses warn needs
  // no log call of its own.
  report.warn(HostWarningKind::ToolCatalog, HostKind::ClaudeDesktop, "tool catalog not refreshed (x)");
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_EQ(report.warnings[0].host_id, WarningScope(HostKind::ClaudeDesktop));
  const auto events = cap.with_message("host sync warning");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "bridge::sync::host");
  EXPECT_EQ(events[0].level, vb::obs::Level::Warn);
  EXPECT_EQ(events[0].field("host"), "claude-desktop");
  // The log shows the kind by its variant name, while the JSON form uses snake case, as in
  // "node_packages"; a search of logs needs the first spelling.
  EXPECT_EQ(events[0].field("kind"), "ToolCatalog");
  EXPECT_EQ(events[0].field("warning"), "tool catalog not refreshed (x)");
}

// A writer whose answers the test chooses.
class FakeWriter : public hs::HostSync {
 public:
  // The emitter is kept as a view, so its text must outlive the writer. The kinds in `serves` are
  // independent of `kind`, and an empty list makes a writer that is never enabled.
  FakeWriter(HostKind kind, std::string_view emitter, std::vector<HostKind> serves)
      : kind_(kind), emitter_(emitter), serves_(std::move(serves)) {}

  HostKind host_kind() const override { return kind_; }
  std::string_view emitter_id() const override { return emitter_; }
  bool serves(HostKind k) const override { return std::find(serves_.begin(), serves_.end(), k) != serves_.end(); }
  // This is a coroutine that takes the context by reference, so the context must stay alive until
  // the task is finished. The tests wait for the task while their context is still in scope.
  hs::Task<hs::ApplyResult> apply(const hs::ApplyContext& ctx) const override {
    // The call is recorded before the error is considered, so a failing apply leaves a trace too.
    // With no plugins the entry reads like "apply hermes 0" followed by the loopback origin, which
    // shows that the context arrived intact.
    calls.push_back("apply " + std::string(emitter_) + " " + std::to_string(ctx.manifest.plugins.size()) + " " +
                    ctx.loopback.origin());
    if (apply_error) co_return std::unexpected(*apply_error);
    hs::HostSyncReport report;
    report.warn(HostWarningKind::Manifest, kind_, "from " + std::string(emitter_));
    co_return report;
  }
  std::expected<void, ApplyError> clear(const hs::ApplyContext&) const override {
    // Clearing is an ordinary call and not a task, so its entry is in the list as soon as it
    // returns.
    calls.push_back("clear " + std::string(emitter_));
    if (clear_error) return std::unexpected(*clear_error);
    return {};
  }

  // Mutable because apply and clear are const in the interface, yet have to leave a record. The
  // two optional errors are set by a test before the run, and an empty one means success.
  mutable std::vector<std::string> calls;
  std::optional<ApplyError> apply_error;
  std::optional<ApplyError> clear_error;

 private:
  HostKind kind_;
  std::string_view emitter_;
  std::vector<HostKind> serves_;
};

// Behaves just like its base but is a type of its own. The registry keeps one writer per C++ type,
// so two plain FakeWriter objects would be taken for duplicates.
class OtherFakeWriter : public FakeWriter {
  using FakeWriter::FakeWriter;
};

// Reduces writers to their emitter ids in list order, which makes a wrong order visible in the
// failure text.
std::vector<std::string> emitters(const std::vector<const hs::HostSync*>& writers) {
  std::vector<std::string> out;
  for (const auto* w : writers) out.emplace_back(w->emitter_id());
  return out;
}

TEST(HostSyncRegistry, SortsByPriorityThenKindKeepsFirstOfEachTypeThenSortsByKind) {
  const FakeWriter hermes(HostKind::Hermes, "hermes", {});
  const OtherFakeWriter desktop_low(HostKind::ClaudeDesktop, "desktop-low", {});
  const OtherFakeWriter desktop_high(HostKind::ClaudeDesktop, "desktop-high", {});
  // The priority of 5 puts c first. b is of the same type and is dropped, while a stays. The last
  // sort goes by kind, ClaudeDesktop before Hermes, giving desktop-high, hermes although hermes
  // was first in the input.
  const hs::HostSyncRegistration a{&hermes, 0}, b{&desktop_low, 0}, c{&desktop_high, 5};
  // Same type twice: the higher priority survives wherever it was collected.
  std::vector<const hs::HostSyncRegistration*> newest_first{&a, &b, &c};
  EXPECT_EQ(emitters(hs::build_registry(newest_first)), (std::vector<std::string>{"desktop-high", "hermes"}));
  // Equal priorities: the first collected (registered last) survives.
  const hs::HostSyncRegistration d{&desktop_high, 0};
  // b and d now agree in type, kind and priority, so only their place in the list decides. b
  // stands first and desktop-low survives, which requires the sort to keep equal elements in their
  // given order.
  newest_first = {&b, &d, &a};
  EXPECT_EQ(emitters(hs::build_registry(newest_first)), (std::vector<std::string>{"desktop-low", "hermes"}));
}

TEST(HostSyncRegistry, ThisProgramsWritersInRegistryOrder) {
  // The complete list is compared, so a new writer has to be added here and, unless its kind is
  // suppressed, to the filtered list below.
  EXPECT_EQ(emitters(hs::registry()), (std::vector<std::string>{"claude-code", "claude-desktop", "cowork-artifacts",
                                                                "cowork-plugins", "codex-cli", "opencode", "hermes"}));
  // The brand's suppression of codex-cli leaves the Codex writer out of the run's list only.
  const std::set<HostKind> suppressed{HostKind::CodexCli};
  // Suppression is applied as a separate filter by host kind. registry() itself still returns the
  // Codex writer, so code that must respect suppression has to pass its result through this
  // function.
  EXPECT_EQ(emitters(vb::integration::registry::without_suppressed(hs::registry(), suppressed)),
            (std::vector<std::string>{"claude-code", "claude-desktop", "cowork-artifacts", "cowork-plugins", "opencode",
                                      "hermes"}));
}

TEST(HostSyncEnabled, ServedKindsInTheEnabledList) {
  const auto& writers = hs::registry();
  // Finds a writer by its emitter id and dereferences the result at once, so the ids in the table
  // must be among those the registry lists.
  auto by_emitter = [&](std::string_view e) {
    return *std::find_if(writers.begin(), writers.end(), [&](auto* w) { return w->emitter_id() == e; });
  };
  struct Case {
    std::string_view emitter;
    std::vector<HostKind> enabled;
    bool want;
  };
  // One enabled kind that the writer serves is enough: codex-cli runs for Codex as well as for
  // CodexCli, and cowork-plugins runs although ClaudeCode stands first in its list. An empty list
  // enables nothing; it does not mean every host.
  const std::vector<Case> cases = {
      {"claude-code", {}, false},
      {"codex-cli", {HostKind::Codex}, true},
      {"codex-cli", {HostKind::CodexCli}, true},
      {"opencode", {HostKind::OpenCodeCli}, true},
      {"opencode", {HostKind::Codex, HostKind::Hermes}, false},
      {"cowork-plugins", {HostKind::ClaudeCode, HostKind::ClaudeDesktop}, true},
      {"hermes", {HostKind::ClaudeDesktop}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hs::enabled_for(*by_emitter(c.emitter), c.enabled), c.want) << c.emitter;
}

TEST(HostSyncOutcome, LogLinesAndFailureRecords) {
  // The emitter differs from the host's id on purpose, as otherwise swapped `host` and `emitter`
  // fields in the log would go unnoticed.
  const FakeWriter w(HostKind::ClaudeDesktop, "cowork-plugins", {HostKind::ClaudeDesktop});
  Capture cap;
  // The flag tells which action was tried and the pointer how it ended, with null for success. The
  // two are independent, so a failed clear is logged with false and an error.
  hs::log_outcome(w, true, nullptr);
  const ApplyError failed = ApplyError::Io{"write /x", IoError::other("denied")};
  hs::log_outcome(w, false, &failed);

  const auto ok = cap.with_message("host sync ok");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].level, vb::obs::Level::Info);
  EXPECT_EQ(ok[0].target, "bridge::sync::host");
  EXPECT_EQ(ok[0].field("host"), "claude-desktop");
  EXPECT_EQ(ok[0].field("emitter"), "cowork-plugins");
  EXPECT_EQ(ok[0].field("action"), "apply");
  const auto bad = cap.with_message("host sync failed — partial sync; see SyncSummary.host_failures");
  ASSERT_EQ(bad.size(), 1u);
  // A failure is logged at error level and a success at info level, with different messages, so
  // either can be searched for alone.
  EXPECT_EQ(bad[0].level, vb::obs::Level::Error);
  EXPECT_EQ(bad[0].field("action"), "clear");
  EXPECT_EQ(bad[0].field("error"), "io error in write /x: denied");

  // The record takes its host and emitter from the writer and its text from the error's message.
  // The final true is needs_elevation.
  const auto elevated = hs::host_failure(w, ApplyError::ElevationRequired{"Claude Desktop policy", "declined"});
  EXPECT_EQ(elevated, (vb::sync::HostFailure{HostKind::ClaudeDesktop, "cowork-plugins",
                                             "Claude Desktop policy needs administrator approval: declined", true}));
  // Only `ElevationRequired` needs elevation, however the text reads.
  EXPECT_FALSE(hs::host_failure(w, ApplyError::Step{"x", {"needs administrator approval: y", {}}}).needs_elevation);
  EXPECT_FALSE(hs::host_failure(w, failed).needs_elevation);
}

// The sync run's host step walks the writers in order: enabled ones apply, the
// others clear, every outcome is logged and failures become records; until the
// apply pipeline drives the registered writers this drives fakes the same way.
TEST(HostSyncPass, FakeWritersDrivenInRegistryOrder) {
  // The environment must point into the temporary folder before the context starts, so that what
  // it reads and writes stays there. Locals are destroyed in reverse order, so the context also
  // goes before the variables and the folder do.
  vb::fsutil_test::TempDir home;
  vb::fsutil_test::ScopedEnv h("HOME", home.path().string());
  vb::fsutil_test::ScopedEnv cfg("XDG_CONFIG_HOME", (home / "cfg").string());
  vb::fsutil_test::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  vb::fsutil_test::ScopedEnv state("XDG_STATE_HOME", (home / "state").string());
  vb::fsutil_test::ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
  auto ctx = vb::BridgeContext::start(vb::ProxyMode::Attach);
  ASSERT_TRUE(ctx);

  FakeWriter hermes(HostKind::Hermes, "hermes", {HostKind::Hermes});
  // A third distinct type, needed for the same reason as OtherFakeWriter: a plain FakeWriter would
  // share its type with the Hermes writer and one of them would be dropped from the registry.
  struct CodeWriter : FakeWriter {
    using FakeWriter::FakeWriter;
  } code(HostKind::ClaudeCode, "claude-code", {HostKind::ClaudeCode});
  OtherFakeWriter desktop(HostKind::ClaudeDesktop, "claude-desktop", {HostKind::ClaudeDesktop});
  // The prepared errors give each writer a different outcome: Claude Desktop fails while applying,
  // Hermes fails while clearing, and Claude Code succeeds.
  desktop.apply_error = ApplyError::ElevationRequired{"Claude Desktop policy", "declined"};
  hermes.clear_error = ApplyError::Io{"remove /h/.veltranquist-mcp.json", IoError::other("busy")};
  const hs::HostSyncRegistration r1{&hermes, 0}, r2{&desktop, 0}, r3{&code, 0};
  // The input order is Hermes, Desktop, Code. All priorities are equal and all types differ, so
  // nothing is dropped and the registry turns it into Code, Desktop, Hermes, the order in which
  // failures and log lines are expected below.
  const std::vector<const hs::HostSyncRegistration*> newest_first{&r1, &r2, &r3};
  const auto writers = hs::build_registry(newest_first);

  veltranquist_models::bridge::manifest::SignedManifest manifest;
  // Hermes is left out, which is what sends its writer down the clear path. The manifest has no
  // plugins either, hence the 0 in the recorded apply calls.
  manifest.enabled_hosts = {HostKind::ClaudeDesktop, HostKind::ClaudeCode};
  const std::filesystem::path plugins = home / "plugins";
  const std::map<std::string, std::vector<std::string>> servers;
  const hs::ApplyContext apply_ctx{
      **ctx, manifest, plugins, servers, (*ctx)->proxy().loopback(), (*ctx)->mcp_registry()};

  Capture cap;
  std::vector<vb::sync::HostFailure> failures;
  std::vector<hs::HostWarning> warnings;
  // A failure doesn't leave the loop: its error is kept for this writer and the next one still
  // runs. Without that, the Desktop failure would prevent Hermes from being cleared.
  for (const auto* w : writers) {
    const bool enabled = hs::enabled_for(*w, manifest.enabled_hosts);
    std::optional<ApplyError> error;
    if (enabled) {
      // Waiting for each task before moving on makes the writers run strictly one after another,
      // so the order of the log is predictable.
      auto applied = vb::runtime::block_on((*ctx)->runtime(), w->apply(apply_ctx));
      if (applied) {
        warnings.insert(warnings.end(), applied->warnings.begin(), applied->warnings.end());
      } else {
        error = applied.error();
      }
    } else if (auto cleared = w->clear(apply_ctx); !cleared) {
      error = cleared.error();
    }
    // The error is passed as a pointer into a local of this round and is null after a success.
    // Logging covers every writer, whereas the next line makes a record for failures only.
    hs::log_outcome(*w, enabled, error ? &*error : nullptr);
    if (error) failures.push_back(hs::host_failure(*w, *error));
  }

  // The origin is read from the running context and not written out, because the writers must have
  // received that very value.
  const std::string origin = (*ctx)->proxy().loopback().origin();
  EXPECT_EQ(code.calls, (std::vector<std::string>{"apply claude-code 0 " + origin}));
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"apply claude-desktop 0 " + origin}));
  // One entry per writer shows that a disabled writer is only cleared and never applied as well,
  // and the two checks above show the reverse for enabled ones.
  EXPECT_EQ(hermes.calls, (std::vector<std::string>{"clear hermes"}));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].emitter, "claude-desktop");
  EXPECT_TRUE(failures[0].needs_elevation);
  EXPECT_EQ(failures[1].emitter, "hermes");
  EXPECT_FALSE(failures[1].needs_elevation);
  // Claude Desktop is enabled too, but its apply returned the error before reaching the warning,
  // so only Claude Code contributes one.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "from claude-code");
  // One success and two failures account for the three writers, so no outcome is logged twice or
  // left out.
  EXPECT_EQ(cap.with_message("host sync ok").size(), 1u);
  const auto logged = cap.with_message("host sync failed — partial sync; see SyncSummary.host_failures");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].field("action"), "apply");
  EXPECT_EQ(logged[1].field("action"), "clear");

  // A writer whose integration is not built yet says so instead of succeeding
  // when asked to apply; it wrote nothing, so clearing it succeeds.
  struct NotYet final : vb::integration::host_app::unbuilt::UnbuiltHostSync {
    HostKind host_kind() const override { return HostKind::Hermes; }
    std::string_view emitter_id() const override { return "not-yet"; }
    bool serves(HostKind) const override { return true; }
  };
  // It serves every kind and would therefore be enabled for any non-empty list. It defines only
  // its identity; apply and clear are inherited.
  const NotYet unbuilt;
  auto applied = vb::runtime::block_on((*ctx)->runtime(), unbuilt.apply(apply_ctx));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "host writer: this writer is not part of this build");
  // Success here matters to the loop above, where a failing clear would add a failure record for a
  // disabled host on every run.
  EXPECT_TRUE(unbuilt.clear(apply_ctx));
}

}  // namespace
