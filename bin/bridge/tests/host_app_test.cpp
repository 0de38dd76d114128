// Host applications: the registry's order rules and lookups, each registered
// host's constant answers, the interface's defaults, processes, generated
// profile files and the error texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/install/profile_inputs/error.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/host_app/generated_profile.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/integration/sync_only.hpp>
#include <veltranquist_json/codec.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace ha = veltranquist_bridge::integration::host_app;
namespace reg = veltranquist_bridge::integration::registry;
using ha::HostAppError;
using veltranquist_models::HostAppKind;
using veltranquist_models::HostKind;

namespace {

// Keeps the order of the list, so that comparisons against the result check the sorting as well as
// the members.
std::vector<std::string> ids(const std::vector<const ha::HostApp*>& apps) {
  std::vector<std::string> out;
  for (const auto* a : apps) out.emplace_back(veltranquist_models::bridge::host::as_str(a->id()));
  return out;
}

// Searches the raw registrations and not a built registry, so a host that suppression would drop,
// such as CodexCli, can still be examined. A kind without a registration throws, which fails the
// calling test instead of handing it a null.
const ha::HostApp& registered(HostKind kind) {
  for (const auto* r : vb::Registry<ha::HostAppRegistration>::items()) {
    if (r->app->id() == kind) return *r->app;
  }
  throw std::runtime_error("not registered");
}

// The registry builder takes suppressions by pointer, so this one lives at namespace scope and
// outlasts every call.
const vb::HostAppSuppression kCodexCli{HostKind::CodexCli};

// Joins the program's real registrations with a suppression chosen here, because the outcome under
// suppression has to be tested without a brand that asks for it.
reg::AppRegistry this_build() {
  const auto records = vb::Registry<ha::HostAppRegistration>::newest_first();
  const std::vector<const vb::HostAppSuppression*> suppressions{&kCodexCli};
  return reg::build_app_registry(records, suppressions);
}

TEST(HostAppRegistry, ThisBuildsApplicationsWithCodexCliSuppressed) {
  const auto r = this_build();
  EXPECT_EQ(ids(r.apps), (std::vector<std::string>{"claude-desktop", "codex", "opencode", "opencode-cli", "hermes"}));
  // A suppressed kind disappears from the application list but is still reported in this set, so
  // the two results have to be read together.
  EXPECT_EQ(r.suppressed, (std::set<HostKind>{HostKind::CodexCli}));
  // The Codex application stays and uses the profile of the suppressed kind.
  EXPECT_EQ(r.apps[1]->profile_identity(), HostKind::CodexCli);
}

// An application whose id and name the test chooses; the rest is never called.
class FakeApp : public ha::HostApp {
 public:
  // The name is held as a view, so the caller's text must outlive the object; the tests pass
  // string literals.
  FakeApp(HostKind id, std::string_view name) : id_(id), name_(name) {}
  HostKind id() const override { return id_; }
  std::string_view display_name() const override { return name_; }
  std::unique_ptr<ha::HostAppSnapshot> probe(const ha::ProbeEnv&) const override { return nullptr; }
  std::expected<vb::drift::DesiredProfile, HostAppError> desired(const ha::HostProfileInputs&) const override {
    return vb::drift::DesiredProfile{};
  }
  ha::AppInstallState app_installed(const ha::ProbeEnv&) const override { return ha::AppInstallState::Unknown; }
  std::expected<ha::GeneratedProfile, HostAppError> generate_profile(const ha::HostProfileInputs&) const override {
    return ha::GeneratedProfile{};
  }
  // The warning text is a marker: a test that calls the unattended install can tell from it that
  // the call ended up in this override.
  std::expected<ha::ProfileInstalled, HostAppError> install_profile(const std::filesystem::path&) const override {
    return ha::ProfileInstalled::with_warning("installed");
  }
  std::string_view install_action_label() const override { return ""; }
  std::expected<ha::ProfileRemoval, HostAppError> remove_profile() const override {
    return ha::ProfileRemoval::NothingToRemove{};
  }
  std::string_view description() const override { return ""; }
  std::string_view icon_id() const override { return ""; }
  ha::ConfigFormat config_format() const override { return ha::ConfigFormat::Json; }
  std::string_view download_url() const override { return ""; }

 private:
  HostKind id_;
  std::string_view name_;
};

// Both rules are exercised through the display name, since two applications of one kind have the
// same id and only the name tells which of them survived.
TEST(HostAppRegistry, PriorityThenCollectionOrderDecidesBetweenTwoOfOneKind) {
  const FakeApp hermes_a(HostKind::Hermes, "a"), hermes_b(HostKind::Hermes, "b"), codex(HostKind::CodexCli, "c"),
      desktop(HostKind::ClaudeDesktop, "d");
  // The suppressed application has the highest priority of all, 9, so its absence from the result
  // shows that priority can't bring back a suppressed kind.
  const ha::HostAppRegistration a{&hermes_a, 0}, b{&hermes_b, 1}, c{&codex, 9}, d{&desktop, 0};
  const vb::HostAppSuppression s{HostKind::CodexCli};
  struct Case {
    std::vector<const ha::HostAppRegistration*> newest_first;
    std::vector<const vb::HostAppSuppression*> suppressions;
    std::vector<std::string> names;
  };
  // In the first case a (priority 0) and b (priority 1) are both Hermes, so b is kept and a
  // dropped. The remaining b and d are then ordered by kind, ClaudeDesktop before Hermes, which
  // gives d, b although d came last in the input.
  const std::vector<Case> cases = {
      {{&a, &b, &d}, {}, {"d", "b"}},    // the higher priority wins
      {{&a, &d}, {}, {"d", "a"}},        // sorted by id in the end
      {{&c, &a, &d}, {&s}, {"d", "a"}},  // a suppressed kind is dropped before the first-of-kind rule
  };
  for (const auto& c : cases) {
    const auto r = reg::build_app_registry(c.newest_first, c.suppressions);
    std::vector<std::string> names;
    for (const auto* app : r.apps) names.emplace_back(app->display_name());
    EXPECT_EQ(names, c.names);
  }
  // With equal priorities only the position in the input is left to decide. The sort must
  // therefore keep b0 ahead of a0 as given; an order that shuffled equal elements would make the
  // winner arbitrary.
  const ha::HostAppRegistration a0{&hermes_a, 0}, b0{&hermes_b, 0};
  const std::vector<const ha::HostAppRegistration*> equal{&b0, &a0};
  EXPECT_EQ(reg::build_app_registry(equal, {}).apps[0]->display_name(), "b");  // first collected, registered last
}

TEST(HostAppRegistry, ResolvingKinds) {
  // This test binary carries no brand, so nothing is suppressed here.
  EXPECT_FALSE(reg::is_suppressed(HostKind::CodexCli));
  // Claude Code has no application of its own in the registry, so it resolves to the sync-only
  // alternative, which carries an agent record in place of an application.
  EXPECT_TRUE(std::holds_alternative<reg::SyncOnly>(reg::resolve_host(HostKind::ClaudeCode)));
  const auto code = std::get<reg::SyncOnly>(reg::resolve_host(HostKind::ClaudeCode));
  EXPECT_EQ(code.agent->display_name, "Claude Code");
  EXPECT_EQ(code.agent->description, "Governed through the gateway; skills and plugins sync from here.");
  ASSERT_TRUE(std::holds_alternative<reg::Local>(reg::resolve_host(HostKind::Hermes)));
  EXPECT_EQ(std::get<reg::Local>(reg::resolve_host(HostKind::Hermes)).app->display_name(), "Hermes");
  // The lookup by id knows applications only. The kind that resolve_host answers with SyncOnly
  // gives null here, so a caller has to handle null even for a kind that is otherwise supported.
  EXPECT_EQ(reg::find_host_by_id(HostKind::ClaudeCode), nullptr);
  // Pins the number of sync-only agents; adding one means changing this line.
  EXPECT_EQ(vb::integration::sync_only::sync_only_agents().size(), 1u);
}

TEST(HostApps, ConstantAnswersOfEveryRegisteredHost) {
  // The identity is the kind whose profile the host uses and can differ from the id, which is why
  // the two are separate columns.
  struct Row {
    HostKind id;
    std::string_view name;
    HostAppKind kind;
    HostKind identity;
    std::string_view icon;
    ha::ConfigFormat format;
    bool needs_bridge_profile;
    bool can_quit;
  };
  // The sharing of profiles runs in opposite directions: the Codex application uses the identity
  // of its CLI, while the OpenCode CLI uses the identity of its application. Icons follow the same
  // pairs. Treating every CLI as the owner, or every application, would break one of the two.
  const std::vector<Row> rows = {
      {HostKind::ClaudeDesktop, "Claude Desktop", HostAppKind::DesktopApp, HostKind::ClaudeDesktop, "claude-desktop",
       ha::ConfigFormat::Plist, true, true},
      {HostKind::Codex, "Codex", HostAppKind::DesktopApp, HostKind::CodexCli, "codex-cli", ha::ConfigFormat::Toml,
       false, false},
      {HostKind::CodexCli, "Codex CLI", HostAppKind::CliTool, HostKind::CodexCli, "codex-cli", ha::ConfigFormat::Toml,
       false, false},
      {HostKind::OpenCode, "OpenCode", HostAppKind::DesktopApp, HostKind::OpenCode, "opencode", ha::ConfigFormat::Json,
       false, false},
      {HostKind::OpenCodeCli, "OpenCode CLI", HostAppKind::CliTool, HostKind::OpenCode, "opencode",
       ha::ConfigFormat::Json, false, false},
      {HostKind::Hermes, "Hermes", HostAppKind::CliTool, HostKind::Hermes, "hermes", ha::ConfigFormat::Yaml, false,
       false},
  };
  for (const auto& r : rows) {
    // The checks below are the same for each row, so the trace is what names the host when one
    // fails.
    SCOPED_TRACE(r.name);
    const auto& app = registered(r.id);
    EXPECT_EQ(app.display_name(), r.name);
    EXPECT_EQ(app.kind(), r.kind);
    EXPECT_EQ(app.profile_identity(), r.identity);
    EXPECT_EQ(app.icon_id(), r.icon);
    EXPECT_EQ(app.config_format(), r.format);
    EXPECT_EQ(app.needs_bridge_profile(), r.needs_bridge_profile);
    EXPECT_EQ(app.can_quit(), r.can_quit);
    // Addresses and descriptions are only required to exist here; their wording can change without
    // touching the table.
    EXPECT_FALSE(app.download_url().empty());
    EXPECT_FALSE(app.description().empty());
  }
  const std::string settings = "offered to System Settings — approve it under General › Device Management";
  EXPECT_EQ(registered(HostKind::ClaudeDesktop).install_action_label(), settings);
  EXPECT_EQ(registered(HostKind::CodexCli).install_action_label(),
            "written to Codex's managed configuration, /etc/codex/managed_config.toml");
  EXPECT_EQ(registered(HostKind::OpenCodeCli).install_action_label(), "merged into ~/.config/opencode/opencode.json");
  EXPECT_EQ(registered(HostKind::Hermes).install_action_label(),
            "merged into HERMES_HOME/config.yaml as a named `providers:` entry (with OPENAI_API_KEY written to "
            "HERMES_HOME/.env)");
  // The two Codex hosts must keep describing themselves with the same text, so an edit to one has
  // to reach the other.
  EXPECT_EQ(registered(HostKind::Codex).description(), registered(HostKind::CodexCli).description());
  // Opening an application by its name is macOS's alone.
  EXPECT_FALSE(registered(HostKind::ClaudeDesktop).can_open());
  EXPECT_FALSE(registered(HostKind::Hermes).can_open());
  EXPECT_FALSE(registered(HostKind::CodexCli).can_open());
  EXPECT_FALSE(registered(HostKind::OpenCodeCli).can_open());

  // Claude Desktop observes a probe only when the id is its own and the second argument is true;
  // changing either one turns the answer to false. Hermes answers false even for its own id with
  // true, so observing is something a host opts into.
  const auto& desktop = registered(HostKind::ClaudeDesktop);
  EXPECT_TRUE(desktop.probe_observes("claude-desktop", true));
  EXPECT_FALSE(desktop.probe_observes("claude-desktop", false));
  EXPECT_FALSE(desktop.probe_observes("claude-code", true));
  EXPECT_FALSE(registered(HostKind::Hermes).probe_observes("hermes", true));
}

TEST(HostApps, DefaultsAndRefusals) {
  vb::fsutil_test::TempDir d;
  // The unattended path has to refuse before it writes anything. The profile path lies inside the
  // temporary folder, so the emptiness check below would notice a file left behind by a late
  // refusal.
  const auto unattended = registered(HostKind::ClaudeDesktop).install_profile_unattended(d / "p.mobileconfig");
  ASSERT_FALSE(unattended);
  EXPECT_EQ(unattended.error().message(),
            "a configuration profile is approved by the user in System Settings; use Repair");
  EXPECT_TRUE(std::filesystem::is_empty(d.path()));

  // Quitting is refused with the same error as opening, so the text speaks of opening in both
  // cases.
  for (HostKind kind : {HostKind::CodexCli, HostKind::OpenCodeCli}) {
    const auto& cli = registered(kind);
    EXPECT_EQ(cli.open().error().message(), "this agent cannot be opened from the bridge");
    EXPECT_EQ(cli.quit().error().message(), "this agent cannot be opened from the bridge");
  }
  // FakeApp overrides none of the functions asked for here, so these answers come from the
  // interface itself and show what a new host gets without further work.
  const FakeApp fake(HostKind::Hermes, "x");
  EXPECT_FALSE(fake.can_open());
  // The variant access yields something that tests false for any other alternative, so this line
  // checks which error it is and not merely that there is one.
  EXPECT_TRUE(fake.open().error().as<HostAppError::OpenUnsupported>());
  // The default unattended install is the ordinary one.
  EXPECT_EQ(fake.install_profile_unattended("p")->warnings, (std::vector<std::string>{"installed"}));
  // A host that says nothing counts as a command-line tool and uses its own id as profile
  // identity. A desktop application, or a host that shares another's profile, has to override
  // these.
  EXPECT_EQ(fake.kind(), HostAppKind::CliTool);
  EXPECT_EQ(fake.profile_identity(), HostKind::Hermes);
}

TEST(HostProcesses, FromAnEnumeration) {
  namespace cl = vb::sysproc::classify;
  using Enumeration = std::expected<std::vector<cl::ProcessHit>, vb::sysproc::SysprocError>;
  // An enumeration that failed must not look like one that found nothing. The result leaves
  // `running` empty instead of false and carries the reason as text, so callers can tell unknown
  // from stopped.
  const Enumeration failed =
      std::unexpected(vb::sysproc::SysprocError{vb::sysproc::SysprocError::Kind::Unsupported, {}});
  const auto none = ha::HostProcesses::from_enumeration(failed, HostAppKind::CliTool);
  EXPECT_TRUE(none.paths.empty());
  EXPECT_EQ(none.running, std::nullopt);
  EXPECT_EQ(none.error, "process enumeration is not supported on this platform");

  // The flag in each hit decides which sort of host it counts for. For a desktop application the
  // hit marked false is kept and the one marked true is left out, so one path of the two remains.
  const Enumeration hits = std::vector<cl::ProcessHit>{{"/applications/codex.app/contents/macos/codex", false},
                                                       {"/usr/local/bin/codex", true}};
  const auto app = ha::HostProcesses::from_enumeration(hits, HostAppKind::DesktopApp);
  EXPECT_EQ(app.paths, (std::vector<std::string>{"/applications/codex.app/contents/macos/codex"}));
  EXPECT_EQ(app.running, true);
  EXPECT_EQ(app.error, std::nullopt);
  const Enumeration only_app = std::vector<cl::ProcessHit>{{"/applications/codex.app/contents/macos/codex", false}};
  // The enumeration worked and its single hit belongs to the application, so for the CLI the
  // answer is a definite false, unlike the empty value after a failure.
  EXPECT_EQ(ha::HostProcesses::from_enumeration(only_app, HostAppKind::CliTool).running, false);
}

TEST(GeneratedProfile, FilesUuidsAndJson) {
  vb::fsutil_test::TempDir d;
  auto path = ha::generated_profile::write_in(d.path(), "hermes-bridge-config", ".yaml", "providers: {}\n");
  ASSERT_TRUE(path) << path.error().message();
  const std::string name = path->filename().string();
  // The name is the 21 characters of the prefix with its hyphen, 32 characters of unique part and
  // 5 of extension, 58 in all. This is an ASSERT because the slice taken below relies on that
  // length.
  ASSERT_EQ(name.size(), std::string("hermes-bridge-config-").size() + 32 + 5);
  EXPECT_TRUE(name.starts_with("hermes-bridge-config-"));
  EXPECT_TRUE(name.ends_with(".yaml"));
  // Position 21 is the first character after the prefix, so the slice covers exactly the unique
  // part, which must be lowercase hexadecimal without hyphens.
  for (char c : name.substr(21, 32)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << name;
  // The file goes into a folder named by the brand beneath the given base, not into the base
  // itself; write_in creates that folder when it is absent.
  EXPECT_EQ(path->parent_path(), d / std::string(vb::brand::get().data_dir_name));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving the permissions:
  // read and write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted where the private folder belongs is refused.
  vb::fsutil_test::TempDir other;
  // The link leads to a real, empty directory, so a writer that followed it would succeed and
  // leave a file there. The emptiness check after the refusal confirms that nothing was written
  // through the link.
  std::filesystem::create_directory(other / "elsewhere");
  std::filesystem::create_directory_symlink(other / "elsewhere", other / std::string(vb::brand::get().data_dir_name));
  EXPECT_FALSE(ha::generated_profile::write_in(other.path(), "x", ".json", "{}"));
  EXPECT_TRUE(std::filesystem::is_empty(other / "elsewhere"));

  // A single pair could happen to contain hardly any letters, so several are drawn to make a
  // lowercase one unlikely to slip by. Each UUID has 36 characters, 32 digits and 4 hyphens, and
  // must use uppercase letters, in contrast to the lowercase file names above.
  for (int i = 0; i < 20; ++i) {
    const auto [payload, profile] = ha::generated_profile::profile_uuids();
    EXPECT_EQ(payload.size(), 36u);
    EXPECT_NE(payload, profile);
    for (char c : payload + profile) EXPECT_FALSE(c >= 'a' && c <= 'z') << payload << " " << profile;
  }

  // The JSON keys and their order are fixed by comparing the whole text. The size is written as
  // the number the struct holds, and no file has to exist at the path.
  const ha::GeneratedProfile g{"/tmp/x.yaml", 1234, "P", "Q"};
  EXPECT_EQ(veltranquist_json::to_string(g),
            R"({"path":"/tmp/x.yaml","bytes":1234,"payload_uuid":"P","profile_uuid":"Q"})");
}

TEST(HostAppErrorText, TextsCausesAndPermission) {
  using vb::fsutil::IoError;
  // This error carries a real error code besides its text, whereas IoError::other is built from
  // text alone.
  const auto denied = IoError(std::make_error_code(std::errc::permission_denied), "Permission denied");
  struct Case {
    HostAppError error;
    std::string text;
    bool permission_denied;
  };
  // Only the I/O error with the permission code counts as permission denied. A declined approval
  // and a failed elevation do not, even though they also concern rights, so code that branches on
  // the flag must treat them separately.
  const std::vector<Case> cases = {
      {HostAppError::Declined{}, "administrator approval was declined; the change was not made", false},
      {HostAppError::NeedsPrompt{"approve it"}, "approve it", false},
      {vb::host_sync::ForeignShape{"/p", "k", "a string", "a table"},
       "/p: `k` is a string, expected a table; not rewriting a foreign value", false},
      {HostAppError::Elevation{{"user cancelled the administrator authorization prompt", std::nullopt}},
       "user cancelled the administrator authorization prompt", false},
      {HostAppError::OpenUnsupported{}, "this agent cannot be opened from the bridge", false},
      {HostAppError::Policy{{"cannot resolve the managed settings path", std::nullopt}},
       "cannot resolve the managed settings path", false},
      {HostAppError::Io{denied}, "Permission denied", true},
      {HostAppError::Io{IoError::other("disk full")}, "disk full", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.is_permission_denied(), c.permission_denied) << c.text;
  }
  // The message shows only the first text of a carried error; the second is reachable only through
  // source_message. An error that wraps nothing gives an empty optional, not an empty string.
  EXPECT_EQ(HostAppError(HostAppError::Policy{{"x", "root cause"}}).source_message(), "root cause");
  EXPECT_EQ(HostAppError(HostAppError::Declined{}).source_message(), std::nullopt);
}

}  // namespace

namespace {

// The agents' released Linux commands (installed by scripts/setup.sh) are what
// the install-state probes find where macOS would have application bundles.
TEST(HostApps, TheReleasedAgentCommandsCountAsInstalled) {
  const char* bin = std::getenv("QUENVAR_AGENTS_BIN");
  // The null check comes first and short-circuits, so no path is built from a missing variable.
  // Both commands must exist, since the loop below expects hosts of both families to be found.
  const bool present = bin != nullptr && std::filesystem::exists(std::filesystem::path(bin) / "codex") &&
                       std::filesystem::exists(std::filesystem::path(bin) / "opencode");
  if (!present) {
    // On CI missing commands are a failure, because a skip there would let the probes go untested
    // unnoticed. Elsewhere the test is skipped.
    if (std::getenv("CI") != nullptr) FAIL() << "the agents' CLIs are missing; run scripts/setup.sh";
    GTEST_SKIP() << "the agents' CLIs are not installed";
  }
  // An empty home keeps files in the real one from influencing the probes.
  vb::fsutil_test::TempDir home;
  vb::fsutil_test::ScopedEnv h("HOME", home.path().string());
  // PATH is replaced, not extended, so a command installed elsewhere on the machine can't satisfy
  // a probe. The NotInstalled expected for Hermes below depends on this.
  vb::fsutil_test::ScopedEnv path("PATH", std::string(bin));
  // The probe environment is built from an error in place of profile facts. The install-state
  // answers must come out right all the same, so they can't depend on those facts being available.
  const ha::ProbeEnv env(std::make_shared<const vb::install::profile_inputs::ProfileFactsError>(
      vb::install::profile_inputs::ProfileFactsError::LoopbackSecret{vb::fsutil::IoError::other("unused")}));
  for (HostKind kind : {HostKind::Codex, HostKind::CodexCli, HostKind::OpenCode, HostKind::OpenCodeCli}) {
    EXPECT_EQ(registered(kind).app_installed(env), ha::AppInstallState::Installed)
        << veltranquist_models::bridge::host::as_str(kind);
  }
  // The counterpart to the loop: under the same environment a host whose command isn't found must
  // be reported as absent, so the probes do not simply answer Installed.
  EXPECT_EQ(registered(HostKind::Hermes).app_installed(env), ha::AppInstallState::NotInstalled);
  // Installed, but there is no application to open on this platform.
  EXPECT_FALSE(registered(HostKind::Codex).can_open());
}

}  // namespace
