// Claude Desktop's policy as files: the managed-preferences property lists and
// the configuration profile, their installation under one administrator prompt
// below a redirected system root, and the sync run's policy writer.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <veltranquist_bridge/config/store/plist.hpp>
#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/install/mdm/desktop_prefs.hpp>
#include <veltranquist_bridge/install/mdm/payload.hpp>
#include <veltranquist_bridge/install/mdm/sync.hpp>
#include <veltranquist_bridge/install/mdm/tool_catalog.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge_testing/install/fake_elevation.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

#include "home_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace pl = vb::install::mdm::payload;
namespace dpf = vb::install::mdm::desktop_prefs;
namespace msync = vb::install::mdm::sync;
namespace tc = vb::install::mdm::tool_catalog;
namespace el = vb::install::elevation;
namespace plist = vb::config::store::plist;
namespace fs = std::filesystem;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::install::mdm::MdmError;
using vb::testing::HoldsError;
using vb::testing::IsOk;

namespace {

// Must be a key the trust check accepts: with the text "not a key" in its place,
// bridge_policy_values refuses with MdmError::Trust.
const std::string kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// Plain http passes the gateway check here only because the host is a loopback address.
constexpr std::string_view kGateway = "http://127.0.0.1:48217";

// A home, a system root and the user "alice" for the managed preferences.
struct DesktopHome {
  // The order of the members matters: root is built from home and platform from root, and members
  // are initialised in the order they are declared.
  vb::home_test::TempHome home{false};
  // Lives as long as the fixture, so the policy built by a test and the one it is compared with
  // both see the variable unset.
  ScopedEnv egress{vb::brand::get().env("EGRESS_ALLOWED_HOSTS"), std::nullopt};
  fs::path root = home.dir.path() / "sys";
  // The system is fixed to macOS and the user name comes from a function, so the result depends
  // neither on the machine nor on the account that runs the tests. Tests for Linux overwrite the
  // os member before their first call.
  dpf::PrefsPlatform platform{vb::SystemRoot{root}, [] { return std::optional<std::string>("alice"); },
                              vb::install::schedule::Os::MacOs};
  pl::MdmContext context{vb::host_writer_test::loopback(), {}, {}, std::nullopt};

  // Three targets lie below this folder: the machine-wide file, alice's copy in a folder of her
  // own, and the bridge's separate domain, which is written only with a signing key.
  fs::path prefs() const { return root / "Library/Managed Preferences"; }
  fs::path machine() const { return prefs() / "com.anthropic.claudefordesktop.plist"; }
  fs::path user() const { return prefs() / "alice/com.anthropic.claudefordesktop.plist"; }
  fs::path bridge() const { return prefs() / "io.veltranquist.veltranquist.plist"; }
};

// For values that are known to be dictionaries. The reference points into the parsed document,
// which has to outlive it.
const plist::Dict& dict_of(const plist::Value& v) { return *v.get<plist::Dict>(); }

// A line counts once its newline is seen, so "a\nb\n" gives two lines. The tests rely on the count
// to tell how many targets a script touches.
std::vector<std::string> lines_of(const std::string& script) {
  std::vector<std::string> out;
  std::string line;
  for (char c : script) {
    if (c == '\n') {
      // Hands over the finished line and leaves an empty one behind for the next.
      out.push_back(std::exchange(line, {}));
    } else {
      line += c;
    }
  }
  return out;
}

// Builds each document from the same context and parses it again, so what is checked is what a
// reader of property lists would see and not only the text.
TEST(PolicyPayloads, PropertyListsAndTheProfile) {
  DesktopHome h;
  auto prefs = pl::build_prefs_plist(h.context);
  ASSERT_THAT(prefs, IsOk());
  EXPECT_TRUE(prefs->starts_with(plist::kDocumentHeader));
  auto parsed = plist::parse(*prefs);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*dict_of(*parsed).at("inferenceProvider").get<std::string>(), "gateway");
  EXPECT_EQ(*dict_of(*parsed).at("disableEssentialTelemetry").get<std::string>(), "true");

  // Once without and once with a signing key: the key adds a second payload for the bridge's own
  // domain and leaves the Desktop one in place.
  for (const auto& key : {std::optional<std::string>(), std::optional<std::string>(kKey)}) {
    auto profile = pl::build_mobileconfig(h.context, key);
    ASSERT_THAT(profile, IsOk());
    // JSON values are stored escaped, so their opening brace is followed by &quot;. A leftover
    // such as {gateway} ahead of them would be found first, and the two positions would differ.
    EXPECT_EQ(profile->find('{'), profile->find("{&quot;"));  // no placeholder left
    auto doc = plist::parse(*profile);
    ASSERT_TRUE(doc) << doc.error().message();
    const auto& payloads = *dict_of(*doc).at("PayloadContent").get<plist::Array>();
    ASSERT_EQ(payloads.size(), key ? 2u : 1u);
    const auto& inner = dict_of(payloads[0]);
    EXPECT_EQ(*inner.at("PayloadType").get<std::string>(), "com.anthropic.claudefordesktop");
    EXPECT_EQ(*inner.at("PayloadUUID").get<std::string>(), pl::payload_uuid(pl::kInferencePayloadIdentifier));
    EXPECT_EQ(*inner.at("inferenceGatewayBaseUrl").get<std::string>(), "http://127.0.0.1:48217");
    EXPECT_EQ(*dict_of(*doc).at("PayloadUUID").get<std::string>(), pl::payload_uuid(pl::kProfileIdentifier));
    // The profile and the payload inside it derive their ids from different identifiers and must
    // not share one.
    EXPECT_NE(pl::payload_uuid(pl::kProfileIdentifier), pl::payload_uuid(pl::kInferencePayloadIdentifier));
    if (!key) {
      EXPECT_EQ(profile->find("manifestTrust"), std::string::npos);
      continue;
    }
    const auto& bridge = dict_of(payloads[1]);
    EXPECT_EQ(*bridge.at("PayloadType").get<std::string>(), "io.veltranquist.veltranquist");
    // The trust setting is JSON text within a property list string, so it takes a second parse.
    // Its source says "policy", which marks the key as coming from managed settings.
    const auto trust = boost::json::parse(*bridge.at("manifestTrust").get<std::string>()).as_object();
    EXPECT_EQ(trust.at("key").as_string(), kKey);
    EXPECT_EQ(trust.at("source").as_string(), "policy");
  }

  auto bridge = pl::build_bridge_prefs_plist(kKey);
  ASSERT_THAT(bridge, IsOk());
  auto pinned = plist::parse(*bridge);
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_NE(dict_of(*pinned).at("manifestTrust").get<std::string>()->find(kKey), std::string::npos);
  // A malformed key is refused, while no key at all is a normal case that yields an empty list.
  EXPECT_THAT(pl::bridge_policy_values(std::string("not a key"), "https://gw.example"), HoldsError<MdmError::Trust>());
  EXPECT_EQ(*pl::bridge_policy_values(std::nullopt, "https://gw.example"), std::vector<pl::RegValue>{});
}

TEST(DesktopPrefs, GatewayUrlsThatMayReachDesktop) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:48217", true}, {"http://127.9.0.3/x", true}, {"http://localhost:1", true},
      {"http://[::1]:80", true},        {"https://gw.example", true}, {"http://gw.example", false},
      {"ftp://127.0.0.1", false},       {"http://128.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dpf::check_gateway_url(c.url).has_value(), c.ok) << c.url;
  auto insecure = dpf::check_gateway_url("http://gw.example");
  EXPECT_EQ(insecure.error().message(),
            "gateway url http://gw.example uses http:// for a non-loopback host; Bridge rejects this. Use https:// or "
            "http://127.0.0.1:<port>.");
  // Text that is no URL has its own error, apart from the InsecureGateway that a plain http
  // address of another host gets from the installation.
  EXPECT_THAT(dpf::check_gateway_url("not a url"), HoldsError<MdmError::GatewayUrl>());
}

// Four installations over the same files: all new, unchanged, one file stale, and one target
// added. The number and length of the elevated scripts show that only differing files are written.
TEST(DesktopPrefs, OnePromptForWhatChangesAndNoneWhenNothingDoes) {
  DesktopHome h;
  // Takes the place of the administrator prompt while it lives. It records each request and,
  // unless told otherwise, puts the files in place below the redirected root, which the slurp
  // calls rely on.
  el::FakeElevation elevation;
  auto first = dpf::install_desktop_prefs(h.context, kGateway, std::nullopt, h.platform);
  ASSERT_THAT(first, IsOk());
  const auto requests = elevation.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].prompt,
            "Bridge needs administrator privileges to install the Claude Desktop managed preferences.");
  const auto script = lines_of(requests[0].script);
  // One line to stop on errors, a mkdir and an install for each of the two targets, and the
  // restart.
  ASSERT_EQ(script.size(), 6u);
  // Ends the script at the first failing command, so a failed copy is neither followed by the
  // restart nor hidden by its exit status.
  EXPECT_EQ(script[0], "set -e");
  EXPECT_EQ(script[1], "mkdir -p " + el::shell_quote(h.prefs().string()));
  EXPECT_TRUE(script[2].starts_with("/usr/bin/install -m 0644 '")) << script[2];
  // The new content is staged in a file first and copied from there. The target needs quoting,
  // since the name "Managed Preferences" contains a space.
  EXPECT_TRUE(script[2].ends_with("/claude.plist' " + el::shell_quote(h.machine().string()))) << script[2];
  EXPECT_EQ(script[3], "mkdir -p " + el::shell_quote((h.prefs() / "alice").string()));
  // cfprefsd caches preferences, so it is restarted after the copies; doing so before them could
  // leave the old values cached.
  EXPECT_EQ(script[5], "/usr/bin/killall cfprefsd");
  const std::string body = *pl::build_prefs_plist(h.context);
  EXPECT_EQ(slurp(h.machine()), body);
  EXPECT_EQ(slurp(h.user()), body);
  ASSERT_EQ(first->files.size(), 4u);  // two targets, then the helper's script and settings
  EXPECT_EQ(first->files[0].path, h.machine());
  EXPECT_EQ(first->files[1].path, h.user());
  // The report names the real system path, while the entries in files carry the redirected one.
  EXPECT_EQ(first->lines[0], "verified: /Library/Managed Preferences/com.anthropic.claudefordesktop.plist");
  EXPECT_EQ(first->lines[1], "verified: /Library/Managed Preferences/alice/com.anthropic.claudefordesktop.plist");
  EXPECT_EQ(first->lines[2], "inferenceGatewayBaseUrl: http://127.0.0.1:48217  (local proxy)");
  EXPECT_EQ(first->lines[4], "restarted cfprefsd (managed prefs picked up on next app launch)");
  EXPECT_TRUE(first->lines.back().starts_with("Claude Code (terminal): "));

  // Unchanged: no prompt, no restart line, the files untouched.
  const auto stamp = vb::host_writer_test::stamp_of(h.machine());
  auto second = dpf::install_desktop_prefs(h.context, kGateway, std::nullopt, h.platform);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(elevation.requests().size(), 1u);
  EXPECT_EQ(vb::host_writer_test::stamp_of(h.machine()), stamp);
  // The one line missing is the restart; the verified lines are still reported, since the files
  // are checked even when nothing was written.
  EXPECT_EQ(second->lines.size(), first->lines.size() - 1);
  // Index 4 held the restart line in the first report, so the line after it has moved up.
  EXPECT_EQ(second->lines[4], "Verify: defaults read /Library/Managed\\ Preferences/com.anthropic.claudefordesktop");

  // Only the per-user file differs: only its two lines and the restart.
  spit(h.user(), "stale");
  ASSERT_THAT(dpf::install_desktop_prefs(h.context, kGateway, std::nullopt, h.platform), IsOk());
  ASSERT_EQ(elevation.requests().size(), 2u);
  const auto only_user = lines_of(elevation.requests()[1].script);
  // The error setting, mkdir, install and restart. The machine-wide file already matches and is
  // left out.
  ASSERT_EQ(only_user.size(), 4u);
  EXPECT_EQ(only_user[1], "mkdir -p " + el::shell_quote((h.prefs() / "alice").string()));
  EXPECT_EQ(slurp(h.user()), body);

  // With a signing key, the bridge's own domain is a third target, verified too.
  auto pinned = dpf::install_desktop_prefs(h.context, kGateway, kKey, h.platform);
  ASSERT_THAT(pinned, IsOk());
  // Again four lines: both Desktop files are up to date, so only the bridge's file is written.
  EXPECT_EQ(lines_of(elevation.requests()[2].script).size(), 4u);
  // The report still lists the unchanged targets, which puts the bridge's file third.
  EXPECT_EQ(pinned->files[2].path, h.bridge());
  EXPECT_EQ(slurp(h.bridge()), *pl::build_bridge_prefs_plist(kKey));
}

// Linux has no preferences daemon: the script, run by a real shell, reaches
// its end once the files are in place, and the report says nothing of a restart.
TEST(DesktopPrefs, OnLinuxTheScriptEndsWithTheFilesAndRestartsNoDaemon) {
  DesktopHome h;
  h.platform.os = vb::install::schedule::Os::Linux;
  std::vector<std::string> scripts;
  // Runs the script for real but without privileges. That works because each target lies below the
  // temporary system root.
  el::ScopedPrivilegedRunner shell(
      [&](std::string_view script, std::string_view) -> std::expected<void, el::ElevationError> {
        scripts.emplace_back(script);
        auto ran = vb::config::store::tools::system_tool_runner()->run("/bin/sh", {"-c", std::string(script)});
        if (!ran) return std::unexpected(el::ElevationError::Spawn{ran.error()});
        // A script whose last command failed would end with its status here and fail the
        // installation, so success shows that the script got through to its end.
        if (ran->status != 0) return std::unexpected(el::ElevationError::CommandFailed{ran->status, ran->err});
        return {};
      });
  auto applied = dpf::install_desktop_prefs(h.context, kGateway, std::nullopt, h.platform);
  ASSERT_THAT(applied, IsOk());
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].find("cfprefsd"), std::string::npos) << scripts[0];
  EXPECT_EQ(slurp(h.user()), *pl::build_prefs_plist(h.context));
  for (const auto& line : applied->lines) EXPECT_EQ(line.find("cfprefsd"), std::string::npos) << line;
}

// Each refusal has to come before anything is written, and a bad user name or gateway even before
// the administrator is asked.
TEST(DesktopPrefs, RefusalsWriteNothing) {
  DesktopHome h;
  {
    el::FakeElevation refuse(
        [](const auto&) { return std::optional<el::ElevationError>(el::ElevationError::UserCancelled{}); });
    auto refused = dpf::install_desktop_prefs(h.context, kGateway, std::nullopt, h.platform);
    ASSERT_THAT(refused, HoldsError<MdmError::Elevation>());
    EXPECT_EQ(refused.error().message(), "user cancelled the administrator authorization prompt");
    // Even the folder is missing, because creating it is part of the elevated script and not a
    // step before the prompt.
    EXPECT_FALSE(fs::exists(h.prefs()));
  }
  const struct {
    // The name becomes one folder below the managed preferences. ".." would lead out of them,
    // "a/b" would go a level deeper, and an empty name would point at the machine-wide file.
    std::optional<std::string> name;
    std::string text;
  } users[] = {
      {"..", "USER cannot identify a managed-preferences directory: \"..\""},
      {"a/b", "USER cannot identify a managed-preferences directory: \"a/b\""},
      {"", "USER cannot identify a managed-preferences directory: \"\""},
      {std::nullopt,
       "USER cannot identify a managed-preferences directory: the user database has no name for this user"},
  };
  for (const auto& u : users) {
    el::FakeElevation elevation;
    dpf::PrefsPlatform platform{h.platform.root, [&] { return u.name; }};
    auto refused = dpf::install_desktop_prefs(h.context, kGateway, std::nullopt, platform);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), u.text);
    // The name is judged before the prompt, so nobody is asked to approve an installation that
    // cannot go ahead.
    EXPECT_TRUE(elevation.requests().empty());
  }
  el::FakeElevation elevation;
  EXPECT_THAT(dpf::install_desktop_prefs(h.context, "http://gw.example", std::nullopt, h.platform),
              HoldsError<MdmError::InsecureGateway>());
  EXPECT_TRUE(elevation.requests().empty());
}

// Approval is not proof: after the script the targets are read back. This runner agrees but copies
// nothing, so the check of the first target fails and the report embedded in the message is still
// empty.
TEST(DesktopPrefs, AChangeThatDidNotLandIsPartial) {
  DesktopHome h;
  el::FakeElevation approves_only(nullptr, false);
  auto r = dpf::install_desktop_prefs(h.context, kGateway, std::nullopt, h.platform);
  ASSERT_THAT(r, HoldsError<MdmError::Partial>());
  EXPECT_TRUE(r.error().message().starts_with(
      "policy partially completed MdmApplication { lines: [], policies: [], files: [] }; verify policy " +
      h.machine().string() + ": "))
      << r.error().message();
}

// The writer in a sync run, with the proxy's probe and the profile refresh scripted.
struct WriterRun {
  DesktopHome h;
  // Declared after the home, so the context starts with the temporary home already in place.
  std::shared_ptr<vb::BridgeContext> bridge = vb::BridgeContext::start(vb::ProxyMode::Attach).value();
  // One log shared by the scripted profile refresh, probe and prompt; its order is what the tests
  // compare.
  std::vector<std::string> events;
  // An empty optional means approved. The function captures this, so a WriterRun has to stay where
  // it was built.
  el::FakeElevation elevation{[this](const auto&) {
    events.push_back("install");
    return std::optional<el::ElevationError>();
  }};
  std::vector<vb::proxy::mcp_probe::McpServerAuth> probes{vb::host_writer_test::probed("gh", true, {"read", "write"})};
  std::optional<std::string> profile_error;

  WriterRun() {
    fs::create_directories(h.home.metadata_dir());
    spit(h.home.metadata_dir() / "mcp-servers.json", "{}");  // the managed servers file exists
  }

  // Each source notes its step in events and then answers from the fixture's fields, so a test can
  // change probes or profile_error between two runs.
  msync::WriterSources sources() {
    msync::WriterSources s;
    s.refresh_profile =
        [this](const vb::host_sync::ApplyContext&) -> vb::host_sync::Task<std::expected<void, std::string>> {
      events.push_back("profile");
      if (profile_error) co_return std::unexpected(*profile_error);
      co_return std::expected<void, std::string>{};
    };
    s.probe_all = [this](const vb::proxy::LoopbackEndpoint&, const vb::mcp_registry::McpRegistry&)
        -> vb::host_sync::Task<std::vector<vb::proxy::mcp_probe::McpServerAuth>> {
      events.push_back("probe");
      co_return probes;
    };
    // Copied on each call, so a test has to set h.platform.os before apply for it to count.
    s.platform = h.platform;
    return s;
  }

  // Plays one sync run to its end. What the context is built from is local to this function and
  // stays alive, since block_on returns only when the task is done.
  vb::host_sync::ApplyResult apply(vb::mcp_registry::McpRegistry registry) {
    const vb::host_sync::SignedManifest manifest;
    const std::map<std::string, std::vector<std::string>> servers;
    const fs::path plugins = h.home.dir.path() / "plugins";
    const vb::host_sync::ApplyContext ctx{
        *bridge, manifest,           plugins,
        servers, h.context.endpoint, std::make_shared<const vb::mcp_registry::McpRegistry>(std::move(registry))};
    // Has to be a named local: a coroutine lambda reaches its captures through the lambda object,
    // so the sources must outlive the task.
    const auto s = sources();
    return vb::runtime::block_on(bridge->runtime(), msync::refresh_tool_catalog(ctx, s));
  }
};

// A wildcard makes the server's entry depend on the catalogue: without recorded names it cannot be
// written.
vb::mcp_registry::McpRegistry wildcard_registry() {
  vb::mcp_registry::McpUpstream gh;
  gh.url = "https://mcp.example/gh";
  gh.tool_policy = {{"*", vb::mcp_registry::ToolPolicy::allow}};
  return {{"gh", gh}};
}

// The order is the point: the profile is refreshed first, then the probe fills the catalogue, and
// only then is the policy built, because the wildcard needs the names just recorded.
TEST(DesktopPolicyWriter, ThePolicyIsWrittenAfterTheCatalogueRefresh) {
  WriterRun run;
  auto first = run.apply(wildcard_registry());
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(run.events, (std::vector<std::string>{"profile", "probe", "install"}));
  EXPECT_EQ(*tc::read(), (tc::Catalog{{"gh", {"read", "write"}}}));
  const std::string written = slurp(run.h.machine());
  EXPECT_NE(written.find("<key>managedMcpServers</key>"), std::string::npos);
  // This name occurs only in the probe's answer, so finding it shows that the policy was built
  // from the fresh catalogue.
  EXPECT_NE(written.find("<key>write</key>"), std::string::npos);
  EXPECT_TRUE(first->warnings.empty());

  // Unchanged: no prompt and no write.
  const auto stamp = vb::host_writer_test::stamp_of(run.h.machine());
  ASSERT_THAT(run.apply(wildcard_registry()), IsOk());
  EXPECT_EQ(run.elevation.requests().size(), 1u);
  EXPECT_EQ(vb::host_writer_test::stamp_of(run.h.machine()), stamp);

  // A server gone from the manifest leaves the catalogue.
  run.events.clear();
  // With no servers the managed list changes from one entry to none, so the policy differs and is
  // installed again.
  ASSERT_THAT(run.apply({}), IsOk());
  EXPECT_EQ(run.events, (std::vector<std::string>{"profile", "install"}));  // no probe without servers
  EXPECT_EQ(*tc::read(), (tc::Catalog{{"gh", {"read", "write"}}}));         // untouched without servers
}

// A catalogue failure costs the servers that depend on it but not the run. The file is deleted, a
// warning is returned, and the policy goes out without the one wildcard server; as nothing else is
// left, the whole key is missing.
TEST(DesktopPolicyWriter, ACatalogueThatCannotBeKeptIsDeletedAndWildcardsWithheld) {
  WriterRun run;
  // The path depends on the temporary home, so it is asked for only after the fixture exists.
  const fs::path file = *tc::catalog_path();
  spit(file, "{broken");
  auto r = run.apply(wildcard_registry());
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].kind, vb::host_sync::HostWarningKind::ToolCatalog);
  EXPECT_TRUE(r->warnings[0].message.starts_with("tool catalog not refreshed (" + file.string() + ": "));
  EXPECT_EQ(slurp(run.h.machine()).find("managedMcpServers"), std::string::npos);

  // The next good run writes a fresh catalogue and the server.
  ASSERT_THAT(run.apply(wildcard_registry()), IsOk());
  EXPECT_EQ(*tc::read(), (tc::Catalog{{"gh", {"read", "write"}}}));
  EXPECT_NE(slurp(run.h.machine()).find("managedMcpServers"), std::string::npos);
}

// On Linux the presence of a policy file decides. Without one, the run probes and keeps the
// catalogue but neither refreshes the profile nor asks for approval.
TEST(DesktopPolicyWriter, OnLinuxWithoutAPolicyOnlyTheCatalogueIsKept) {
  WriterRun run;
  // Set before the first apply, which copies the platform into its sources.
  run.h.platform.os = vb::install::schedule::Os::Linux;
  auto r = run.apply(wildcard_registry());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(run.events, std::vector<std::string>{"probe"});
  EXPECT_EQ(*tc::read(), (tc::Catalog{{"gh", {"read", "write"}}}));
  EXPECT_FALSE(fs::exists(run.h.prefs()));
  EXPECT_TRUE(run.elevation.requests().empty());

  // A server gone from the manifest leaves it here too.
  vb::mcp_registry::McpUpstream other;
  other.url = "https://mcp.example/other";
  other.tool_policy = {{"*", vb::mcp_registry::ToolPolicy::allow}};
  run.probes = {vb::host_writer_test::probed("other", true, {"look"})};
  // The registry is not empty this time, so the catalogue is cut down to its servers and "gh"
  // goes. With an empty registry it would have been left alone, as in the test before last.
  ASSERT_THAT(run.apply({{"other", other}}), IsOk());
  EXPECT_EQ(*tc::read(), (tc::Catalog{{"other", {"look"}}}));

  // Where an administrator installed the policy, the run keeps it up as elsewhere.
  fs::create_directories(run.h.prefs());
  // The file's presence is what counts. Its content differs from the policy about to be built, so
  // the run replaces it.
  spit(run.h.machine(), "<plist/>");
  run.probes = {vb::host_writer_test::probed("gh", true, {"read", "write"})};
  run.events.clear();
  ASSERT_THAT(run.apply(wildcard_registry()), IsOk());
  EXPECT_EQ(run.events, (std::vector<std::string>{"profile", "probe", "install"}));
  EXPECT_NE(slurp(run.h.machine()).find("<key>managedMcpServers</key>"), std::string::npos);
}

// The first failing step ends the run, and its message says which one it was.
TEST(DesktopPolicyWriter, FailuresNameTheirStep) {
  WriterRun run;
  run.profile_error = "signed out";
  auto stale = run.apply(wildcard_registry());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "refresh the bridge profile: signed out");
  // Nothing was probed or installed, so no policy is built on a profile that could not be
  // refreshed.
  EXPECT_EQ(run.events, std::vector<std::string>{"profile"});

  run.profile_error.reset();
  // Takes over from the approving runner inside the fixture for as long as it lives, so it has to
  // be declared after it.
  el::FakeElevation refuse(
      [](const auto&) { return std::optional<el::ElevationError>(el::ElevationError::UserCancelled{}); });
  auto refused = run.apply({});
  // A cancelled prompt has a kind of its own in the sync run, with the installer's text kept at
  // the end of the message.
  ASSERT_THAT(refused, HoldsError<vb::host_sync::ApplyError::ElevationRequired>());
  EXPECT_EQ(refused.error().message(),
            "mdm refresh needs administrator approval: user cancelled the administrator authorization prompt");
}

}  // namespace
