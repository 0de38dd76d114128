// `doctor`: its checks one by one against files in a temporary home, and whole
// runs through the dispatcher against the local test gateway.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/doctor.hpp>
#include <veltranquist_bridge/cli/doctor/auth/config_file.hpp>
#include <veltranquist_bridge/cli/doctor/auth/gateway.hpp>
#include <veltranquist_bridge/cli/doctor/auth/secrets.hpp>
#include <veltranquist_bridge/cli/doctor/claude_code.hpp>
#include <veltranquist_bridge/cli/doctor/cowork.hpp>
#include <veltranquist_bridge/cli/doctor/desktop_policy.hpp>
#include <veltranquist_bridge/cli/doctor/filesystem.hpp>
#include <veltranquist_bridge/cli/doctor/hooks.hpp>
#include <veltranquist_bridge/cli/doctor/marketplace.hpp>
#include <veltranquist_bridge/cli/doctor/opencode.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/marketplace.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_bridge/sync/apply/hooks.hpp>

#include "cli_run_support.hpp"
#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace doctor = veltranquist_bridge::cli::doctor;
namespace fs = std::filesystem;
using doctor::Check;
using doctor::Status;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::spit;
using vq_test_gateway::Reply;

const std::string kPat = "vqb_pat_demo.0123456789abcdef0123456789abcdef";
std::string slug() { return std::string(vb::brand::get().slug); }

TEST(DoctorConfigChecks, ConfigFileAndCredentialSource) {
  vb::home_test::TempHome home;
  auto missing = doctor::auth::config_file::check_config_file();
  EXPECT_EQ(missing,
            Check::warn("config file", home.config_file().string() + " not present — defaults will be used; run `" +
                                           slug() + " login` to create it"));
  home.write_config("gateway_url = \"" + home.origin() + "\"\n");
  EXPECT_EQ(doctor::auth::config_file::check_config_file(),
            Check::ok("config file", home.config_file().string() + " parses cleanly"));
  EXPECT_EQ(doctor::auth::config_file::check_credential_source(home.load_config()),
            Check::fail("credential source", "no auth provider configured — run `" + slug() + " login <vqb_pat_...>`"));
  ScopedEnv pat(vb::brand::get().env("PAT"), kPat);
  EXPECT_EQ(doctor::auth::config_file::check_credential_source(home.load_config()).status, Status::Ok);
}

TEST(DoctorConfigChecks, InstallRecordComparesVersionThenBinaryThenGateway) {
  vb::home_test::TempHome home;
  home.write_config("gateway_url = \"" + home.origin() + "\"\n");
  const auto config = home.load_config();
  const std::string exe = vb::sync::apply::hooks::current_exe().value().string();
  const std::string version(vb::brand::get().version);
  EXPECT_EQ(
      doctor::auth::config_file::check_install_record(config),
      Check::warn("install record", "no install record — run `" + slug() +
                                        " install --apply` so host launchers can be checked against a known binary"));
  struct Case {
    std::string record;
    Check expected;
  };
  auto record = [](const std::string& binary, const std::string& v, const std::string& gateway) {
    return R"({"binary":")" + binary + R"(","binary_version":")" + v + R"(","installed_at":"2026-01-01T00:00:00Z")" +
           gateway + "}";
  };
  const Case cases[] = {
      {record(exe, "0.0.1", ""),
       Check::warn("install record", "hosts were wired to " + exe + " 0.0.1 but this process is " + version +
                                         " — re-run `" + slug() +
                                         " install --apply` so they launch the current binary")},
      {record("/old/bridge", version, ""),
       Check::warn("install record", "hosts launch /old/bridge but this process is " + exe)},
      {record(exe, version, R"(,"gateway_url":"https://other.example")"),
       Check::warn(
           "install record",
           "hosts were wired for gateway https://other.example but the configured gateway is " + home.origin())},
      {record(exe, version, R"(,"gateway_url":null,"extra":1)"),
       Check::ok("install record", "hosts launch " + exe + " (" + version + ")")},
  };
  fs::create_directories(home.metadata_dir());
  for (const auto& c : cases) {
    spit(home.metadata_dir() / "version.json", c.record);
    EXPECT_EQ(doctor::auth::config_file::check_install_record(config), c.expected) << c.record;
  }
  spit(home.metadata_dir() / "version.json", R"({"binary":"x"})");
  auto broken = doctor::auth::config_file::check_install_record(config);
  EXPECT_EQ(broken.status, Status::Fail);
  EXPECT_TRUE(broken.detail.starts_with("parse " + (home.metadata_dir() / "version.json").string() + ": "))
      << broken.detail;
}

TEST(DoctorSecretChecks, LoopbackSecretAndCredentialStore) {
  vb::home_test::TempHome home;
  const std::string path = vb::proxy::secret::secret_path().value().string();
  auto absent = doctor::auth::secrets::check_loopback_secret();
  EXPECT_EQ(absent.status, Status::Warn);
  EXPECT_TRUE(absent.detail.starts_with(path + " not present — proxy will mint it on first start; ")) << absent.detail;
  ASSERT_TRUE(vb::proxy::secret::proxy_init());
  EXPECT_EQ(doctor::auth::secrets::check_loopback_secret(), Check::ok("loopback secret", path + " present"));
  // The file named once, whether or not the load error names it itself.
  spit(path, "  \n");
  EXPECT_EQ(doctor::auth::secrets::check_loopback_secret(),
            Check::fail("loopback secret", path + ": loopback secret is empty; re-apply enrollment"));
}

// Only the store's kind matters to the check.
class KindOnlyStore final : public vb::auth::plugin_oauth::secret_store::SecretStore {
 public:
  using Backend = vb::auth::plugin_oauth::secret_store::Backend;
  using StoreError = vb::auth::plugin_oauth::secret_store::StoreError;
  explicit KindOnlyStore(Backend kind) : kind_(kind) {}
  Backend backend() const override { return kind_; }
  std::expected<std::string, StoreError> get(std::string_view, std::string_view) override {
    return std::unexpected(StoreError{});
  }
  std::expected<void, StoreError> set(std::string_view, std::string_view, std::string_view) override { return {}; }
  std::expected<void, StoreError> remove(std::string_view, std::string_view) override { return {}; }

 private:
  Backend kind_;
};

TEST(DoctorSecretChecks, CredentialStoreNamesTheStoreInUse) {
  using Backend = KindOnlyStore::Backend;
  struct Case {
    Backend kind;
    Status status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {Backend::SecretService, Status::Ok,
       "OS credential store available for the OAuth client secret (the session's Secret Service)"},
      {Backend::File, Status::Ok, "the bridge's own file store"},
      {Backend::Memory, Status::Warn, "held in the proxy's memory"},
      {Backend::None, Status::Warn, "no configuration folder"},
  };
  for (const auto& c : cases) {
    const auto check = doctor::auth::gateway::check_credential_store(KindOnlyStore(c.kind));
    SCOPED_TRACE(check.detail);
    EXPECT_EQ(check.label, "credential store");
    EXPECT_EQ(check.status, c.status);
    EXPECT_NE(check.detail.find(c.says), std::string::npos);
    // Only the Secret Service is the operating system's store.
    EXPECT_EQ(check.detail.starts_with("OS credential store"), c.kind == Backend::SecretService);
  }
  vb::fsutil_test::TempDir dir;
  EXPECT_EQ(doctor::auth::gateway::check_credential_store(
                vb::auth::plugin_oauth::secret_store::FileSecretStore(dir.path() / "secrets")),
            doctor::auth::gateway::check_credential_store(KindOnlyStore(Backend::File)));
}

TEST(DoctorClaudeCodeChecks, SettingsFileTable) {
  vb::fsutil_test::TempDir dir;
  const std::string origin = "http://127.0.0.1:48217";
  struct Case {
    std::string text;
    Status status;
    std::string reason;
  };
  const Case cases[] = {
      {"[1]", Status::Fail, ": invalid settings JSON"},
      {R"({"forceLoginMethod":"claudeai","env":{"ANTHROPIC_BASE_URL":")" + origin + R"("},"apiKeyHelper":"h"})",
       Status::Fail, ": forced login policy can block gateway authentication; contact your administrator"},
      {R"({"env":{}})", Status::Warn, ": no persistent gateway routing; use --settings for a per-session profile"},
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:1"}})", Status::Fail,
       ": routing differs from this bridge; re-enrol if this file should use the gateway"},
      {R"({"env":{"ANTHROPIC_BASE_URL":")" + origin + R"("},"apiKeyHelper":""})", Status::Fail,
       ": missing credential helper; run install --host claude-code"},
      {R"({"env":{"ANTHROPIC_BASE_URL":")" + origin + R"("},"apiKeyHelper":"/bin/helper"})", Status::Ok,
       ": proxy routing and helper configured"},
  };
  const fs::path file = dir / "settings.json";
  for (const auto& c : cases) {
    spit(file, c.text);
    EXPECT_EQ(doctor::claude_code::check_file(file, origin),
              (Check{"claude code settings", c.status, file.string() + c.reason}))
        << c.text;
  }
  // The user's settings without routing, where the managed settings route Claude Code: nothing to warn about.
  spit(file, R"({"env":{},"enabledPlugins":{}})");
  EXPECT_EQ(
      doctor::claude_code::check_file(file, origin, true),
      Check::ok("claude code settings",
                file.string() + ": no gateway routing of its own; the other settings Claude Code reads route it"));
  spit(file, R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:1"}})");
  EXPECT_EQ(doctor::claude_code::check_file(file, origin, true).status, Status::Fail);
}

TEST(DoctorClaudeCodeChecks, EffectiveRoutingAndEnvironment) {
  vb::fsutil_test::TempDir dir;
  namespace routing = vb::integration::claude_code_routing;
  const fs::path managed = dir / "managed.json", user = dir / "user.json";
  const std::vector<fs::path> paths{managed, user};
  const std::string paths_text = managed.string() + ", " + user.string();
  const routing::Expected want{"/bin/helper --host claude-code", "http://127.0.0.1:48217"};

  auto none = doctor::claude_code::check_effective_routing(paths, want);
  EXPECT_EQ(none.status, Status::Fail);
  EXPECT_TRUE(none.detail.starts_with("Claude Code will ask for a login: none of " + paths_text + " sets both"))
      << none.detail;
  spit(managed, R"({"apiKeyHelper":"/bin/helper --host claude-code"})");
  spit(user, R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:48217"}})");
  EXPECT_EQ(doctor::claude_code::check_effective_routing(paths, want),
            Check::ok("claude code routing", "gateway routing and helper set in " + paths_text));
  EXPECT_EQ(doctor::claude_code::check_effective_routing(paths, std::nullopt).status, Status::Fail);
  spit(user, R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9"}})");
  auto stale = doctor::claude_code::check_effective_routing(paths, want);
  EXPECT_TRUE(stale.detail.starts_with("Claude Code will ask for a login: the ANTHROPIC_BASE_URL in " + paths_text))
      << stale.detail;
  spit(managed, R"({"apiKeyHelper":"/old/helper"})");
  EXPECT_TRUE(doctor::claude_code::check_effective_routing(paths, want).detail.find("the apiKeyHelper in") !=
              std::string::npos);

  EXPECT_EQ(doctor::claude_code::check_config_dir_override("").detail.substr(0, 19), "CLAUDE_CONFIG_DIR= ");
  ScopedEnv key("ANTHROPIC_API_KEY", std::nullopt);
  ScopedEnv token("ANTHROPIC_AUTH_TOKEN", std::nullopt);
  EXPECT_FALSE(doctor::claude_code::check_env_credentials());
  {
    ScopedEnv empty("ANTHROPIC_AUTH_TOKEN", "");
    auto c = doctor::claude_code::check_env_credentials();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->detail.starts_with("ANTHROPIC_AUTH_TOKEN set in this environment")) << c->detail;
    ScopedEnv both("ANTHROPIC_API_KEY", "secret-value");
    c = doctor::claude_code::check_env_credentials();
    EXPECT_TRUE(c->detail.starts_with("ANTHROPIC_API_KEY and ANTHROPIC_AUTH_TOKEN set")) << c->detail;
    EXPECT_EQ(c->detail.find("secret-value"), std::string::npos);
  }
}

// A Claude Code plugins folder with marketplaces the bridge recorded.
struct Plugins {
  vb::fsutil_test::TempDir dir;
  fs::path root() const { return dir.path(); }
  fs::path market(const std::string& id) const { return root() / "marketplaces" / id; }
  void record(const std::vector<std::string>& ids) const {
    vb::integration::claude_code_cli::marketplace::Owned owned;
    owned.marketplaces = ids;
    ASSERT_TRUE(vb::integration::claude_code_cli::marketplace::sidecar::write(root(), owned));
  }
  void manifest(const std::string& id, const std::string& text) const {
    fs::create_directories(market(id) / ".claude-plugin");
    spit(market(id) / ".claude-plugin" / "marketplace.json", text);
  }
  fs::path plugin(const std::string& id, const std::string& name) const {
    const fs::path p = market(id) / "plugins" / name;
    fs::create_directories(p);
    return p;
  }
};

TEST(DoctorMarketplaceChecks, ManifestsAndNodePackagesFoldIntoOneLine) {
  Plugins plugins;
  EXPECT_EQ(doctor::marketplace::check_marketplace_in(plugins.root(), false).status, Status::Warn);
  EXPECT_EQ(doctor::marketplace::check_marketplace_in(plugins.root(), true),
            Check::warn("org marketplace",
                        "no marketplace recorded under " + plugins.root().string() + " — run `" + slug() + " sync`"));
  plugins.record({"org-a", "org-b"});
  plugins.manifest("org-a", R"({"plugins":[{"name":"x"},{"name":"y"}]})");
  plugins.manifest("org-b", R"({"plugins":[]})");
  const fs::path b_manifest = plugins.market("org-b") / ".claude-plugin" / "marketplace.json";
  EXPECT_EQ(
      doctor::marketplace::check_marketplace_in(plugins.root(), true),
      Check::warn("org marketplace", "org-a: 2 plugin(s) registered with the Claude Code CLI; " + b_manifest.string() +
                                         " lists no plugins — check the manifest your gateway serves, then re-run `" +
                                         slug() + " sync`"));

  // A bun lock file on a machine whose search path has no bun.
  const fs::path p = plugins.plugin("org-a", "tooling");
  spit(p / "package.json", "{}");
  spit(p / "bun.lock", "{}");
  spit(plugins.plugin("org-a", "plain") / "package.json", "{}");
  plugins.manifest("org-b", "{not json");
  ScopedEnv path("PATH", plugins.root().string());
  auto c = doctor::marketplace::check_marketplace_in(plugins.root(), true);
  EXPECT_EQ(c.status, Status::Fail);
  EXPECT_NE(c.detail.find(b_manifest.string() + " is unreadable or not valid JSON ("), std::string::npos) << c.detail;
  EXPECT_TRUE(
      c.detail.ends_with("; org-a: Node packages cannot be installed — tooling needs bun for its bun.lock — "
                         "install the tool and re-run sync"))
      << c.detail;
}

TEST(DoctorMarketplaceChecks, AMarketplaceSkippedForTheUsersOwnIsNamed) {
  Plugins plugins;
  spit(plugins.root() / ".veltranquist-marketplaces.json", R"({"marketplaces":[],"skipped":["m"]})");
  EXPECT_EQ(doctor::marketplace::check_marketplace_in(plugins.root(), true),
            Check::warn("org marketplace",
                        "m: the user's own marketplace of this id is kept, so the organisation's is "
                        "not installed — rename the user's marketplace and re-run `" +
                            slug() + " sync` to receive it"));
}

TEST(DoctorHookChecks, UrlsAndStalePorts) {
  Plugins plugins;
  plugins.record({"org-a"});
  const fs::path hooks = plugins.plugin("org-a", "gov") / "hooks";
  fs::create_directories(hooks);
  spit(hooks / "hooks.json", R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"http","url":"http://127.0.0.1:48230/h"},
      {"url":"http://127.0.0.1:48230/i"},{"url":"https://gw.example/x"},{"url":7}]}]},"url":"http://localhost:48217/j"})");
  fs::create_directories(plugins.plugin("org-a", "broken") / "hooks");
  spit(plugins.plugin("org-a", "broken") / "hooks" / "hooks.json", "{");
  const auto files = doctor::hooks::hook_files(plugins.root(), {"org-a", "org-missing"});
  ASSERT_EQ(files.size(), 2u);
  const auto urls = doctor::hooks::hook_urls_in(files);
  EXPECT_EQ(urls.size(), 4u);
  EXPECT_EQ(doctor::hooks::stale_ports(urls, 48217), (std::vector<std::uint16_t>{48230}));
  EXPECT_TRUE(doctor::hooks::stale_ports({"https://gw.example/x"}, 48217).empty());
}

TEST(DoctorFileChecks, ModesWorkingFoldersAndOrgPlugins) {
  vb::home_test::TempHome home;
  const fs::path f = home.dir.path() / "private";
  spit(f, "x");
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(doctor::filesystem::mode_text(f), "0o100600 (-rw-------)");
  EXPECT_TRUE(doctor::filesystem::mode_text(home.dir.path() / "absent").starts_with("<"));

  EXPECT_EQ(doctor::filesystem::check_private_files().status, Status::Ok);
  auto working = doctor::filesystem::check_bridge_working_dir();
  EXPECT_EQ(working.status, Status::Ok) << working.detail;
  EXPECT_TRUE(fs::is_directory(home.metadata_dir()));
  EXPECT_FALSE(fs::exists(home.metadata_dir() / ".qj-bridge-writeprobe"));

  const fs::path org = home.dir.path() / "org-plugins";
  ScopedEnv org_var(vb::brand::get().env("ORG_PLUGINS_SYSTEM"), org.string());
  EXPECT_EQ(doctor::filesystem::check_org_plugins_writable(),
            Check::warn("org-plugins writable", org.string() + " not present — run `" + slug() + " install --apply`"));
  fs::create_directories(org);
  EXPECT_EQ(doctor::filesystem::check_org_plugins_writable(),
            Check::ok("org-plugins writable", org.string() + " is writable by the current user"));
  EXPECT_TRUE(fs::is_empty(org));
}

// The token file is where login writes it, beside no redirected configuration file.
TEST(DoctorFileChecks, TheTokenFileIsLookedForWhereLoginWritesIt) {
  vb::home_test::TempHome home;
  const fs::path elsewhere = home.dir.path() / "elsewhere" / "bridge.toml";
  fs::create_directories(elsewhere.parent_path());
  spit(elsewhere, "");
  ScopedEnv redirected(vb::brand::get().env("CONFIG"), elsewhere.string());
  fs::create_directories(home.config_dir());
  // A link to nothing exists but cannot be opened, even by root.
  fs::create_symlink(home.dir.path() / "gone", home.pat_file());
  const auto check = doctor::filesystem::check_private_files();
  EXPECT_EQ(check.status, Status::Fail) << check.detail;
  EXPECT_TRUE(check.detail.starts_with(home.pat_file().string() + " (")) << check.detail;
}

TEST(DoctorCoworkChecks, EnabledInstallableAndPersonalSession) {
  vb::home_test::TempHome home;
  const fs::path org = home.dir.path() / "org-plugins";
  ScopedEnv org_var(vb::brand::get().env("ORG_PLUGINS_SYSTEM"), org.string());
  const fs::path root = home.dir.path() / "config" / "Claude-3p" / "local-agent-mode-sessions";
  namespace cw = doctor::cowork;
  EXPECT_EQ(cw::check_personal_session_sentinel(),
            Check::warn("personal-session sentinel", root.string() + " not present — open Cowork at least once"));
  EXPECT_EQ(
      cw::check_cowork_enable(),
      Check::warn("cowork enable", "no active Cowork session detected — open Claude Cowork at least once before sync"));
  const fs::path session = root / "acct-1" / "org-1";
  fs::create_directories(session / "cowork_plugins");
  auto sentinel = cw::check_personal_session_sentinel();
  EXPECT_EQ(sentinel->status, Status::Fail);
  EXPECT_TRUE(sentinel->detail.starts_with("1 Cowork org dir(s) under " + root.string())) << sentinel->detail;

  const fs::path settings = session / "cowork_settings.json";
  EXPECT_EQ(cw::check_cowork_enable(),
            Check::warn("cowork enable", "no synced plugin dirs found — run `" + slug() + " sync`"));
  for (auto id : {"beta", "alpha", ".trash"}) fs::create_directories(org / id / ".claude-plugin");
  EXPECT_EQ(cw::synced_plugin_ids(org), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(cw::check_cowork_enable(),
            Check::warn("cowork enable", settings.string() + " not yet written — run `" + slug() + " sync`"));
  spit(settings, R"({"enabledPlugins":{"alpha@org-provisioned":true,"beta@org-provisioned":"true"}})");
  EXPECT_EQ(cw::check_cowork_enable(),
            Check::fail("cowork enable", "beta@org-provisioned not set in " + settings.string() +
                                             " — Cowork will not load those synced plugins"));
  spit(settings, "not json");
  EXPECT_TRUE(cw::check_cowork_enable()->detail.starts_with("alpha@org-provisioned, beta@org-provisioned not set"));
  spit(settings, R"({"enabledPlugins":{"alpha@org-provisioned":true,"beta@org-provisioned":true}})");
  EXPECT_EQ(cw::check_cowork_enable(), Check::ok("cowork enable", "2 plugin(s) enabled in " + settings.string()));

  // Only the first problem, in plugin-id order.
  const fs::path a = org / "alpha" / ".claude-plugin" / "plugin.json",
                 b = org / "beta" / ".claude-plugin" / "plugin.json";
  EXPECT_EQ(cw::check_plugin_installation_preference(),
            Check::fail("plugin auto-install", a.string() + " not present"));
  spit(a, R"({"name":"alpha","installationPreference":"available"})");
  spit(b, R"({"name":"beta"})");
  EXPECT_TRUE(cw::check_plugin_installation_preference()->detail.starts_with(a.string() +
                                                                             ": installationPreference=available"));
  spit(a, R"({"installationPreference":"auto_install"})");
  EXPECT_TRUE(cw::check_plugin_installation_preference()->detail.starts_with(b.string() +
                                                                             ": installationPreference is missing"));
  spit(b, R"({"installationPreference":"later"})");
  EXPECT_EQ(cw::check_plugin_installation_preference()->detail,
            b.string() + ": installationPreference=later is not one of required|auto_install|available");
  spit(b, "{");
  EXPECT_EQ(cw::check_plugin_installation_preference()->detail, b.string() + ": invalid JSON");
  spit(b, R"({"installationPreference":"required"})");
  EXPECT_EQ(cw::check_plugin_installation_preference(),
            Check::ok("plugin auto-install", "2 plugin(s) carry installationPreference=required|auto_install"));

  fs::create_directories(root / "acct-1" / "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(cw::check_personal_session_sentinel()->status, Status::Ok);
}

TEST(DoctorDesktopChecks, FleetSettingsAgainstTheInstalledVersion) {
  namespace dp = doctor::desktop_policy;
  namespace model = veltranquist_models::bridge::desktop_policy;
  // a and d have a minimum version; b has none; c is a default the bridge writes.
  const auto catalog = model::read_catalog(R"({"schema_version":1,"settings":[
    {"key":"a","type":"boolean","min_version":"1.5.0","disposition":"operator-configurable"},
    {"key":"b","type":"boolean","disposition":"operator-configurable"},
    {"key":"c","type":"boolean","min_version":"2.0","disposition":"default","default":true},
    {"key":"d","type":"boolean","min_version":"9.0","disposition":"operator-configurable"}]})");
  ASSERT_TRUE(catalog) << catalog.error().message();
  const dp::OperatorSettings named{{"a", model::JsonValue(boost::json::value(true))},
                                   {"b", model::JsonValue(boost::json::value(false))}};
  const vb::install::mdm::MdmError refused =
      vb::install::mdm::MdmError::InvalidConfig{"desktop_policy", "signed manifest has no gateway-bound signing key"};
  const std::string unknown =
      "Could not determine the installed version; verify the fleet settings in Desktop's configuration window.";
  struct Case {
    const char* name;
    bool profile;
    std::optional<vb::install::mdm::MdmError> policy_error;
    std::optional<std::string> version;
    bool catalog_readable;
    std::optional<Check> want;
  } cases[] = {
      {"no bridge profile: no line", false, std::nullopt, "1.0", true, std::nullopt},
      {"unreadable policy", true, refused, "1.0", true,
       Check::fail("Desktop fleet policy",
                   "invalid policy configuration: desktop_policy: signed manifest has no "
                   "gateway-bound signing key")},
      {"version unknown", true, std::nullopt, std::nullopt, true, Check::warn("Desktop version", unknown)},
      {"catalogue unreadable: no line", true, std::nullopt, "1.0", false, std::nullopt},
      {"too old for a named setting and a default", true, std::nullopt, "1.4", true,
       Check::warn("Desktop version", "1.4 does not support: a, c. Update Desktop before testing these settings.")},
      {"too old for the default only", true, std::nullopt, "1.6.2", true,
       Check::warn("Desktop version", "1.6.2 does not support: c. Update Desktop before testing these settings.")},
      {"new enough", true, std::nullopt, "2.0.1", true,
       Check::ok("Desktop version", "2.0.1 supports the configured fleet settings.")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    dp::Sources sources{
        .profile_installed =
            [&] {
              asked.push_back("profile");
              return c.profile;
            },
        .operator_policy = [&]() -> vb::install::mdm::MdmResult<dp::OperatorSettings> {
          asked.push_back("policy");
          if (c.policy_error) return std::unexpected(*c.policy_error);
          return named;
        },
        .installed_version =
            [&] {
              asked.push_back("version");
              return c.version;
            },
        .catalog = [&]() -> std::expected<dp::DesktopSettingsCatalog, dp::CatalogReadError> {
          if (!c.catalog_readable) return std::unexpected(dp::CatalogReadError{"broken"});
          return *catalog;
        },
    };
    EXPECT_EQ(dp::check_settings_with(sources), c.want) << c.name;
    if (!c.profile) {
      EXPECT_EQ(asked, std::vector<std::string>{"profile"}) << c.name;
    }
    if (c.policy_error) {
      EXPECT_EQ(asked.back(), "policy") << c.name << ": the version is not asked after a refusal";
    }
  }
}

TEST(DoctorOpenCodeChecks, VersionAndRoundTripTexts) {
  namespace oc = doctor::opencode;
  using veltranquist_models::semver::Version;
  const oc::client::ClientProbeError timed_out{oc::client::ClientProbeError::Kind::TimedOut, "", 0};
  const struct {
    oc::client::VersionProbe probe;
    std::optional<Check> want;
  } versions[] = {
      {oc::client::NotFound{}, std::nullopt},
      {timed_out, Check::warn("opencode version", "`opencode --version` could not be read: timed out")},
      {oc::client::ClientVersion{Version(2, 0, 30)}, Check::ok("opencode version", "2.0.30 (V2 config, >= 2.0.30)")},
      {oc::client::ClientVersion{Version(2, 0, 29)},
       Check::fail("opencode version", "2.0.29 is older than 2.0.30; upgrade OpenCode to read the bridge's config")},
  };
  for (const auto& v : versions) EXPECT_EQ(oc::check_client_version(v.probe), v.want) << v.probe.index();

  const oc::round_trip::Losses losses{
      {oc::round_trip::Loss::Kind::Provider, "/u/opencode.json", 0, {}},
      {oc::round_trip::Loss::Kind::Policy, "/u/opencode.json", 2, {"allow", "read", "*"}}};
  const struct {
    oc::round_trip::RoundTrip result;
    std::optional<Check> want;
  } trips[] = {
      {oc::round_trip::OpenCodeNotFound{}, std::nullopt},
      {oc::round_trip::NothingToCompare{}, std::nullopt},
      {timed_out, Check::warn("opencode config round-trip", "`opencode debug config` could not be read: timed out")},
      {oc::round_trip::Verified{},
       Check::ok("opencode config round-trip", "the loaded config keeps the provider and every policy, in order")},
      {losses, Check::fail("opencode config round-trip",
                           losses[0].text() + "; " + losses[1].text() +
                               "; OpenCode drops a malformed entry without a message. If an `opencode serve` service "
                               "is running it may hold an older config: quit OpenCode and re-run doctor")},
  };
  for (const auto& t : trips) EXPECT_EQ(oc::check_round_trip(t.result), t.want) << t.result.index();
}

TEST(DoctorOpenCodeChecks, WhichChecksRun) {
  namespace oc = doctor::opencode;
  using veltranquist_models::HostKind;
  using veltranquist_models::semver::Version;
  const std::string provider =
      "managed by MDM (/etc/opencode/opencode.json); the bridge writes only its token file and content";
  struct Case {
    const char* name;
    std::optional<std::vector<HostKind>> enabled;
    bool managed;
    Version version;
    std::vector<std::string> want;  // "{label}: {status}"
    std::vector<std::string> ran;
    std::vector<std::string> skipped = {};
  } cases[] = {
      {"no last sync: the provider line at most", std::nullopt, true, Version(2, 1, 0), {"opencode provider: 0"}, {}},
      {"OpenCode not enabled", std::vector<HostKind>{HostKind::ClaudeCode}, false, Version(2, 1, 0), {}, {}},
      {"too old: no round trip",
       std::vector<HostKind>{HostKind::OpenCodeCli},
       false,
       Version(2, 0, 29),
       {"opencode version: 2"},
       {"version"}},
      {"new enough: the round trip too",
       std::vector<HostKind>{HostKind::Hermes, HostKind::OpenCode},
       true,
       Version(2, 0, 31),
       {"opencode provider: 0", "opencode version: 0", "opencode config round-trip: 0"},
       {"version", "round trip"}},
      {"a managed file skipped for the user's own: the clash line",
       std::vector<HostKind>{HostKind::OpenCode},
       false,
       Version(2, 0, 31),
       {"opencode name clashes: 1", "opencode version: 0", "opencode config round-trip: 0"},
       {"version", "round trip"},
       {"agents/review.md", "plugins/p-tool.ts"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    oc::Probes probes{
        .managed_provider_source = [&]() -> std::optional<fs::path> {
          if (c.managed) return fs::path("/etc/opencode/opencode.json");
          return std::nullopt;
        },
        .client_version = [&]() -> oc::client::VersionProbe {
          ran.push_back("version");
          return oc::client::ClientVersion{c.version};
        },
        .round_trip = [&]() -> oc::round_trip::RoundTrip {
          ran.push_back("round trip");
          return oc::round_trip::Verified{};
        },
        .skipped_files = [&] { return c.skipped; },
    };
    const auto lines = oc::checks_with(c.enabled, probes);
    std::vector<std::string> got;
    for (const auto& l : lines) got.push_back(std::string(l.label) + ": " + std::to_string(static_cast<int>(l.status)));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(ran, c.ran) << c.name;
    if (c.managed) {
      EXPECT_EQ(lines.at(0).detail, provider) << c.name;
    }
    if (!c.skipped.empty()) {
      EXPECT_EQ(lines.at(0).detail,
                "the user's own agents/review.md, plugins/p-tool.ts kept; the organisation's files of those names are "
                "not installed — rename the user's and re-run sync to receive them");
    }
  }
}

// The labels of a doctor report, in order.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}
bool has_line(const std::string& out, const std::string& tag, const std::string& label, const std::string& detail) {
  std::string l = label;
  if (l.size() < 28) l.append(28 - l.size(), ' ');
  return out.find("[" + tag + "] " + l + " " + detail + "\n") != std::string::npos;
}

TEST(DoctorCommand, UnloadableConfigurationIsTheOnlyLine) {
  vb::home_test::TempHome home;
  home.write_config("gateway_url = = \n");
  auto o = vb::cli_test::run({"doctor"});
  EXPECT_EQ(o.status, 11);
  EXPECT_TRUE(o.out.starts_with("[FAIL] config                       ")) << o.out;
  EXPECT_TRUE(o.out.ends_with("\n\nsummary: 0 ok, 0 warn, 1 fail\n")) << o.out;
  EXPECT_EQ(lines_of(o.out).size(), 3u);
  EXPECT_EQ(vb::cli_test::run({"doctor", "--verbose"}).status, 64);
}

TEST(DoctorCommand, CredentialAndGatewayLines) {
  vb::home_test::TempHome home;
  home.write_config("gateway_url = \"" + home.origin() + "\"\n");
  home.gw().on("GET", "/health", Reply::text(200, "ok"));
  auto none = vb::cli_test::run({"doctor"});
  EXPECT_EQ(none.status, 11);
  EXPECT_TRUE(has_line(none.out, "OK  ", "gateway reachable", home.origin() + " responds on /health")) << none.out;
  EXPECT_TRUE(
      has_line(none.out, "FAIL", "authenticated whoami", "skipped: no bearer token available (see `mint JWT` above)"));
  EXPECT_NE(none.out.find("[FAIL] mint JWT                     "), std::string::npos);
  // The fixed order of the lines that always appear.
  std::vector<std::string> order = {
      "config file",      "credential source",   "cached token scope",     "install record",
      "mint JWT",         "gateway reachable",   "authenticated whoami",   "loopback secret",
      "inference proxy",  "claude code routing", "manifest pubkey pinned", "bridge version",
      "org marketplace",  "private files",       "bridge working dir",     "org-plugins writable",
      "credential store", "hook token mint"};
  std::size_t at = 0;
  for (const auto& label : order) {
    auto found = none.out.find("] " + label + " ", at);
    ASSERT_NE(found, std::string::npos) << label << "\n" << none.out;
    at = found;
  }

  ScopedEnv pat(vb::brand::get().env("PAT"), kPat);
  home.gw().on(
      "POST", "/v1/auth/bridge/pat",
      Reply::text(200, R"({"token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEifQ.","ttl":3600})", "application/json"));
  home.gw().once("GET", "/v1/bridge/whoami", Reply::text(401, R"({"message":"revoked"})", "application/json"));
  auto revoked = vb::cli_test::run({"doctor"});
  EXPECT_TRUE(has_line(revoked.out, "OK  ", "mint JWT",
                       "auth chain produced a bearer token — see `authenticated whoami` below for whether the gateway "
                       "actually accepts it"));
  EXPECT_NE(revoked.out.find(" returned 401 — the PAT is invalid or revoked; mint a new one and re-run `" + slug() +
                             " login`\n"),
            std::string::npos)
      << revoked.out;
  home.gw().once("GET", "/v1/bridge/whoami", Reply::text(500, "boom"));
  EXPECT_NE(vb::cli_test::run({"doctor"}).out.find("] authenticated whoami         whoami failed: "),
            std::string::npos);
  home.gw().on("GET", "/v1/bridge/whoami",
               Reply::text(200, R"({"user_id":"u-1","email":"a@b.example","roles":[],"seat":{"tier":"pro"}})",
                           "application/json"));
  auto ok = vb::cli_test::run({"doctor"});
  EXPECT_TRUE(has_line(ok.out, "OK  ", "authenticated whoami", "GET /v1/bridge/whoami returned identity")) << ok.out;
  EXPECT_EQ(ok.out.find(kPat), std::string::npos);
}

}  // namespace
