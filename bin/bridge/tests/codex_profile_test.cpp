// The Codex configuration profile: its TOML document, the configuration
// profile around it, the sources the probe reads, and handing it to the system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/config/store/plist.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/codex/hosts.hpp>
#include <veltranquist_bridge/integration/codex/profile.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>

#include "fsutil_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace codex = veltranquist_bridge::integration::codex;
namespace ft = veltranquist_bridge::fsutil_test;
namespace vb = veltranquist_bridge;
using vb::install::profile_inputs::HostProfileInputs;
using vb::integration::host_app::ProfileRemoval;

namespace {

// Default arguments describe a complete setup, and tests override only what they examine. The
// tenant is 36 characters long, as a UUID in text form is, and that length comes back in the
// probe's "<present, 36 chars>".
HostProfileInputs inputs(std::string base = "https://gw.example", std::vector<std::string> models = {"gpt-5", "o3"},
                         std::optional<std::string> tenant = std::string(36, 't')) {
  HostProfileInputs in;
  in.base_url = std::move(base);
  in.api_key = "token";
  in.models = std::move(models);
  in.organization_uuid = std::move(tenant);
  return in;
}

// Flattens the desired profile into key and value text. If building it fails, the failure is
// recorded and an empty map comes back, so a later at() throws instead of reading a wrong value.
std::map<std::string, std::string> desired_map(const HostProfileInputs& in) {
  auto desired = codex::profile::desired(in);
  // The message is evaluated only when the expectation fails, so error() is not touched on a
  // profile that was built.
  EXPECT_TRUE(desired) << desired.error().message();
  std::map<std::string, std::string> out;
  if (desired) {
    for (const auto& e : desired->entries()) out.emplace(e.key, e.value);
  }
  return out;
}

// Pins the flattened keys, then repeats with the optional inputs empty to see which keys go away,
// and finally checks the roles used when comparing profiles.
TEST(CodexProfile, TheDocumentRoutesCodexThroughTheGateway) {
  const auto keys = desired_map(inputs("https://gw.example///"));
  EXPECT_EQ(keys, desired_map(inputs("https://gw.example")));
  EXPECT_EQ(keys.at("model_provider"), "veltranquist");
  EXPECT_EQ(keys.at("model_providers.veltranquist.base_url"), "https://gw.example/v1");
  EXPECT_EQ(keys.at("otel.exporter.otlp-http.endpoint"), "https://gw.example/otel");
  EXPECT_EQ(keys.at("model_providers.veltranquist.wire_api"), "responses");
  // Numbers and booleans are compared as text here because entries carry their values as strings.
  EXPECT_EQ(keys.at("model_providers.veltranquist.auth.timeout_ms"), "5000");
  EXPECT_EQ(keys.at("model_providers.veltranquist.auth.refresh_interval_ms"), "300000");
  EXPECT_EQ(keys.at("sandbox_workspace_write.network_access"), "true");
  EXPECT_EQ(keys.at("analytics.enabled"), "false");
  // An absolute path means that finding the helper does not depend on the PATH Codex runs with.
  EXPECT_TRUE(std::filesystem::path(keys.at("model_providers.veltranquist.auth.command")).is_absolute());
  EXPECT_NE(keys.at("model_providers.veltranquist.auth.args").find("credential-helper"), std::string::npos);
  // The total catches a key that is added or lost without being named above.
  EXPECT_EQ(keys.size(), 17u);

  // The tenant here is present but empty, not nullopt, and must still count as no tenant. With no
  // models either, two optional keys drop out: 17 - 2 = 15.
  const auto bare = desired_map(inputs("https://gw.example", {}, std::string()));
  EXPECT_EQ(bare.count("model_providers.veltranquist.models"), 0u);
  EXPECT_EQ(bare.count(std::string(codex::profile::kTenantKey)), 0u);
  EXPECT_EQ(bare.size(), 15u);

  auto desired = codex::profile::desired(inputs());
  ASSERT_TRUE(desired);
  EXPECT_EQ(desired->role_of("model_providers.veltranquist.base_url"), vb::drift::EntryRole::GatewayUrl);
  EXPECT_EQ(desired->role_of("model_providers.veltranquist.models"), vb::drift::EntryRole::Models);
  // A key without a special role gives nullopt, so callers have to handle the absence.
  EXPECT_EQ(desired->role_of("approval_policy"), std::nullopt);
}

// Generates twice from equal inputs: the profile's UUID must differ each time while the Codex
// document inside stays identical. The document is then decoded and compared with the plain
// rendering.
TEST(CodexProfile, GeneratedProfilesCarryTheDocumentTheProbeExpects) {
  auto first = codex::profile::generate_profile(inputs());
  auto second = codex::profile::generate_profile(inputs());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->profile_uuid, second->profile_uuid);
  // Walks down from the plist root to the first entry of PayloadContent and returns its Base64
  // text undecoded, checking the profile's identifier on the way.
  const auto payload = [](const std::string& path) {
    auto root = vb::config::store::plist::parse(ft::slurp(path)).value();
    const auto& dict = *root.get<vb::config::store::plist::Dict>();
    EXPECT_EQ(*dict.at("PayloadIdentifier").get<std::string>(), "io.veltranquist.bridge.codex-cli");
    const auto& content = *dict.at("PayloadContent").get<vb::config::store::plist::Array>();
    return *content.at(0).get<vb::config::store::plist::Dict>()->at("config_toml_base64").get<std::string>();
  };
  const std::string encoded = payload(first->path);
  EXPECT_EQ(encoded, payload(second->path));
  const auto bytes = vb::base64::decode_standard(encoded).value();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), codex::profile::render_config_toml(inputs()).value());
  // The reported size is that of the whole profile file, not of the TOML inside it.
  EXPECT_EQ(first->bytes, ft::slurp(first->path).size());
  // The generated files outlive the call, so the test has to remove them itself.
  std::filesystem::remove(first->path);
  std::filesystem::remove(second->path);
}

// Sources are added one at a time under one private root, and each step keeps the earlier ones in
// place, so a later source has to win over what is already there.
TEST(CodexProbe, SourcesAreReadInOrder) {
  ft::TempDir root;
  const vb::SystemRoot sys{root.path()};
  // Built empty instead of from the process, so a USER or CODEX_SYSTEM_CONFIG set where the tests
  // run has no effect.
  vb::environment::Environment env;
  const std::string toml = codex::profile::render_config_toml(inputs()).value();

  // Nothing anywhere: no profile, no error.
  auto readout = codex::hosts::read_profile_sources(sys, env);
  EXPECT_FALSE(readout.source);
  EXPECT_FALSE(readout.error);

  std::filesystem::create_directories(root / "etc/codex");
  // An unclosed array makes the file unreadable as TOML. The readout must still name it as the
  // source and start the error with its path, so the user can tell which file to mend.
  ft::spit(root / "etc/codex/config.toml", "model_provider = [broken\n");
  readout = codex::hosts::read_profile_sources(sys, env);
  EXPECT_EQ(readout.source, (root / "etc/codex/config.toml").string());
  ASSERT_TRUE(readout.error);
  EXPECT_TRUE(readout.error->starts_with((root / "etc/codex/config.toml").string() + ": "));

  // A missing CODEX_SYSTEM_CONFIG means no profile, whatever /etc holds.
  env.codex_system_config = (root / "missing.toml").string();
  readout = codex::hosts::read_profile_sources(sys, env);
  // The broken file under /etc is still there; falling back to it would set the source again.
  EXPECT_FALSE(readout.source);

  // Managed preferences come first; the user's before the machine's, and a
  // user file whose Base64 does not decode is skipped.
  const auto prefs = root / "Library/Managed Preferences";
  std::filesystem::create_directories(prefs / "alice");
  // Builds the smallest preferences file the probe can use: one dictionary with the encoded
  // configuration under one key.
  const auto plist_with = [](const std::string& encoded) {
    vb::config::store::plist::Dict d;
    d.emplace("config_toml_base64", vb::config::store::plist::Value(encoded));
    return vb::config::store::plist::write(vb::config::store::plist::Value(std::move(d)));
  };
  ft::spit(prefs / "com.openai.codex.plist", plist_with(vb::base64::encode_standard(toml)));
  // The user's file would come first, but "!!not base64" cannot be decoded, so the machine's file
  // below must be taken and no error reported.
  ft::spit(prefs / "alice" / "com.openai.codex.plist", plist_with("!!not base64"));
  // Names the per-user folder to look in; without it alice's file would not be considered.
  env.user = "alice";
  readout = codex::hosts::read_profile_sources(sys, env);
  EXPECT_EQ(readout.source, (prefs / "com.openai.codex.plist").string());
  EXPECT_FALSE(readout.error);
  // Two views of one value: shown hides the tenant behind its length, while compared keeps the
  // real text so that a changed tenant can still be detected.
  EXPECT_EQ(readout.shown.at(std::string(codex::profile::kTenantKey)), "<present, 36 chars>");
  EXPECT_EQ(readout.compared.at(std::string(codex::profile::kTenantKey)), std::string(36, 't'));
  auto desired = codex::profile::desired(inputs());
  // An empty diff means that the document survives rendering, Base64, the plist and reading back
  // without any desired key changing.
  EXPECT_TRUE(vb::drift::diff(*desired, readout.compared).empty());
}

// The length shown must count characters and not bytes. In the second case the two accented
// letters take two bytes each in UTF-8, so 9 characters fill 11 bytes and a byte count would show
// 11.
TEST(CodexProbe, TheTenantIsShownByItsLengthInCharacters) {
  struct Case {
    std::string tenant;
    std::string shown;
  } cases[] = {
      {"0123456789abcdef", "<present, 16 chars>"},
      // Nine characters in eleven bytes.
      {"acm\xC3\xA9-\xC3\xBCnit", "<present, 9 chars>"},
      {"", "<present, 0 chars>"},
  };
  for (const auto& c : cases) {
    // The tenant sits in the provider's header table, so a document holding only that table is
    // enough for reading this key.
    const std::string toml = "[model_providers.veltranquist.http_headers]\nx-tenant = \"" + c.tenant + "\"\n";
    const auto readout = codex::profile::read_profile_keys(toml, "managed_config.toml");
    ASSERT_FALSE(readout.error) << *readout.error;
    EXPECT_EQ(readout.shown.at(std::string(codex::profile::kTenantKey)), c.shown) << c.tenant;
    // The comparison value keeps the tenant as written, even when it is empty.
    EXPECT_EQ(readout.compared.at(std::string(codex::profile::kTenantKey)), c.tenant);
  }
}

// Probes before and after the file is written, then asks both hosts about it. Each must report the
// same source and state under its own host id.
TEST(CodexProbe, BothHostsSeeTheSystemConfigurationAsTheSharedProfile) {
  ft::TempDir tmp;
  const auto file = tmp.path() / "system.toml";
  // The variable names a file that does not exist yet, which is why the first probe must answer
  // Absent.
  ft::ScopedEnv system("CODEX_SYSTEM_CONFIG", file.string());
  // USER is cleared so that no user's managed preferences can come before the test file.
  ft::ScopedEnv user("USER", std::nullopt);
  const auto env = vb::host_writer_test::probe_env();
  const auto& cli = codex::hosts::CodexCliHost::instance();
  EXPECT_EQ(cli.probe(env)->profile_state.code(), vb::verdict::ProfileCode::Absent);
  // std::get throws unless the environment holds resolved profile facts, so a wrongly set up test
  // stops here.
  const auto facts = std::get<std::shared_ptr<const vb::install::profile_inputs::ProfileFacts>>(env.facts());
  // Rendered from the same facts the probe compares with; other inputs would show up as
  // differences and not as Installed.
  ft::spit(file,
           codex::profile::render_config_toml(facts->inputs_for(veltranquist_models::HostKind::CodexCli)).value());
  const std::vector<const vb::integration::HostApp*> hosts{&cli, &codex::hosts::CodexAppHost::instance()};
  for (const auto* host : hosts) {
    auto snap = host->probe(env);
    EXPECT_EQ(snap->profile_state.code(), vb::verdict::ProfileCode::Installed) << host->display_name();
    EXPECT_EQ(snap->profile_source, file.string());
    EXPECT_EQ(snap->host_id, host->id());
  }
}

// Stands in for running programs: it notes each command and gives one fixed answer, so nothing is
// opened on the machine and the tests can inspect what would have been run.
class FakeRunner : public vb::user_alert::CommandRunner {
 public:
  explicit FakeRunner(std::expected<vb::user_alert::ExitStatus, std::error_code> answer) : answer_(answer) {}
  std::expected<vb::user_alert::ExitStatus, std::error_code> run(const vb::user_alert::Command& c) override {
    // Recorded before answering, so refused and failed commands are counted too.
    calls.push_back(c);
    return answer_;
  }
  std::vector<vb::user_alert::Command> calls;

 private:
  std::expected<vb::user_alert::ExitStatus, std::error_code> answer_;
};

// Covers three answers from the system: success, a program that ran and refused, and a program
// that could not be started at all.
TEST(CodexInstall, TheProfileIsHandedToTheSystemAndAFailureIsReported) {
  ft::TempDir root;
  const vb::SystemRoot sys{root.path()};
  FakeRunner ok(vb::user_alert::ExitStatus{0, 0, false});
  ASSERT_TRUE(codex::hosts::hand_to_system("/p/codex-bridge.mobileconfig", sys, ok));
  // Stops the test before calls[0] is read from an empty list.
  ASSERT_FALSE(ok.calls.empty());
  // The program is looked up under the given system root. With -g, macOS opens the file without
  // bringing the application to the front.
  EXPECT_EQ(ok.calls[0].program, (root / "usr/bin/open").string());
  EXPECT_EQ(ok.calls[0].args, (std::vector<std::string>{"-g", "/p/codex-bridge.mobileconfig"}));

  FakeRunner refused(vb::user_alert::ExitStatus{1, 0, false});
  auto r = codex::hosts::hand_to_system("/p/x.mobileconfig", sys, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not open the configuration profile");
  // One refusal ends the attempt, with no further command tried.
  EXPECT_EQ(refused.calls.size(), 1u);

  // An error code in place of an exit status means that the command never ran; it must be a
  // failure as well.
  FakeRunner missing(std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_FALSE(codex::hosts::hand_to_system("/p/x.mobileconfig", sys, missing));

  // On Linux the managed layer is a file of the bridge's, which it removes itself; under
  // the tests' private system root there is none.
  EXPECT_EQ(*codex::hosts::CodexCliHost::instance().remove_profile(),
            ProfileRemoval(ProfileRemoval::NothingToRemove{}));
}

// Follows the managed file through its life: installed from a generated profile, found by the
// probe, removed, and left alone when its content is somebody else's.
TEST(CodexInstall, OnLinuxTheManagedConfigGoesWhereCodexReadsIt) {
  ft::TempDir root;
  const vb::SystemRoot sys{root.path()};
  auto profile = codex::profile::generate_profile(inputs());
  ASSERT_TRUE(profile);
  ASSERT_TRUE(codex::hosts::install_managed_config(profile->path, sys));
  const auto target = root.path() / "etc/codex/managed_config.toml";
  // The target holds the decoded TOML, not the profile that carried it.
  EXPECT_EQ(ft::slurp(target), codex::profile::render_config_toml(inputs()).value());
  // The probe reads it back as the managed layer.
  auto env = *vb::environment::current();
  // Clears what current() took from the test's surroundings, leaving the private root to decide
  // which source is found.
  env.user.reset();
  env.codex_system_config.reset();
  EXPECT_EQ(codex::hosts::read_profile_sources(sys, env).source, target.string());

  // Uninstall takes the bridge's managed layer out again, and leaves one that is not the bridge's.
  EXPECT_EQ(*codex::hosts::remove_managed_config(sys), ProfileRemoval(ProfileRemoval::Removed{target.string()}));
  EXPECT_FALSE(std::filesystem::exists(target));
  // Removing twice is harmless: the second call succeeds and says that there was nothing to
  // remove.
  EXPECT_EQ(*codex::hosts::remove_managed_config(sys), ProfileRemoval(ProfileRemoval::NothingToRemove{}));
  // A managed file with another provider. Removal answers NothingToRemove, just as for no file, so
  // the check that it still exists is what shows it was kept.
  ft::spit(target, "model_provider = \"corp\"\n[model_providers.corp]\nbase_url = \"https://llm.corp.example\"\n");
  EXPECT_EQ(*codex::hosts::remove_managed_config(sys), ProfileRemoval(ProfileRemoval::NothingToRemove{}));
  EXPECT_TRUE(std::filesystem::exists(target));

  // A well-formed plist whose dictionary is empty, so the failure is about the missing
  // configuration and not about parsing.
  ft::spit(root.path() / "empty.mobileconfig", "<plist version=\"1.0\"><dict/></plist>");
  auto empty = codex::hosts::install_managed_config(root.path() / "empty.mobileconfig", sys);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("no Codex configuration in the profile"), std::string::npos);
  std::filesystem::remove(profile->path);

  // What the enrolment report and the agent's row say was done: no System Settings here.
  for (const vb::integration::HostApp* host :
       {static_cast<const vb::integration::HostApp*>(&codex::hosts::CodexAppHost::instance()),
        static_cast<const vb::integration::HostApp*>(&codex::hosts::CodexCliHost::instance())}) {
    // Both hosts share one managed file and therefore one label, and the label names the path on a
    // real system, not the one under the private root.
    EXPECT_EQ(host->install_action_label(), "written to Codex's managed configuration, /etc/codex/managed_config.toml");
  }
}

// Installs the same profile over three kinds of existing file: an administrator's, a blank one and
// the bridge's own. Only the first may stop it.
TEST(CodexInstall, AnAdministratorsManagedConfigIsNotReplaced) {
  ft::TempDir root;
  const vb::SystemRoot sys{root.path()};
  auto profile = codex::profile::generate_profile(inputs());
  ASSERT_TRUE(profile);
  const auto target = root.path() / "etc/codex/managed_config.toml";
  const std::string corp =
      "# corp policy\nmodel_provider = \"corp\"\n[mcp_servers.corp]\nurl = \"https://mcp.corp.example\"\n";
  std::filesystem::create_directories(target.parent_path());
  ft::spit(target, corp);
  auto refused = codex::hosts::install_managed_config(profile->path, sys);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("the bridge did not write; not replacing it"), std::string::npos);
  // The refusal must come before any write, so the file is compared in full, comment included.
  EXPECT_EQ(ft::slurp(target), corp);

  // A blank file holds nothing to lose, and the bridge's own is replaced as before.
  ft::spit(target, "\n");
  ASSERT_TRUE(codex::hosts::install_managed_config(profile->path, sys));
  // The target now holds what the line above wrote, so this second call tests replacing the
  // bridge's own file.
  ASSERT_TRUE(codex::hosts::install_managed_config(profile->path, sys));
  EXPECT_EQ(ft::slurp(target), codex::profile::render_config_toml(inputs()).value());
  std::filesystem::remove(profile->path);
}

}  // namespace
