// Hermes: the host writer's edits of config.yaml (managed MCP servers, the
// skills folder, the sidecar) and the profile's install, probe and removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/hermes/config_yaml.hpp>
#include <veltranquist_bridge/integration/hermes/host.hpp>
#include <veltranquist_bridge/integration/hermes/profile.hpp>
#include <veltranquist_bridge/integration/hermes/sync.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>

#include "fsutil_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace hermes = veltranquist_bridge::integration::hermes;
namespace ft = veltranquist_bridge::fsutil_test;
namespace hw = veltranquist_bridge::host_writer_test;
using hermes::HermesSync;
using hw::manifest_of;
using hw::server;
using hw::skill;
using veltranquist_bridge::host_sync::ApplyError;
using veltranquist_bridge::integration::host_app::ProfileRemoval;
using veltranquist_bridge::install::profile_inputs::HostProfileInputs;

namespace {

class HermesHome : public ::testing::Test {
 protected:
  ft::TempDir tmp;
  std::filesystem::path home = tmp.path() / "hermes";
  ft::ScopedEnv env{"HERMES_HOME", home.string()};
  std::filesystem::path config = home / "config.yaml";
  std::filesystem::path sidecar = home / ".veltranquist-mcp.json";
  veltranquist_bridge::proxy::LoopbackEndpoint loopback = hw::loopback(48219);

  void SetUp() override { std::filesystem::create_directories(home); }
};

const std::string kUserConfig =
    "# the user's own notes\n"
    "zeta: 1\n"
    "mcp_servers:\n"
    "  mine:\n"
    "    command: my-server\n"
    "skills:\n"
    "  external_dirs:\n"
    "  - /opt/skills\n"
    "alpha: 'yes'\n";

TEST_F(HermesHome, PathsFollowHermesHome) {
  EXPECT_EQ(hermes::hermes_home(), home);
  EXPECT_EQ(hermes::skills_dir(), home / "skills");
  EXPECT_EQ(hermes::config_yaml_path(), config);
}

TEST_F(HermesHome, ManagedServersAndSkillsJoinTheUsersConfigAndLeaveAgain) {
  ft::spit(config, kUserConfig);
  const auto manifest = manifest_of({skill("review")}, {server("Foo Bar!")});
  auto applied = HermesSync::apply_in(home, manifest, loopback);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->warnings.empty());

  auto doc = veltranquist_models::yaml::parse(ft::slurp(config)).value();
  const auto* root = doc.as_mapping();
  std::vector<std::string> keys;
  for (const auto& e : *root) keys.push_back(*e.key.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "mcp_servers", "skills", "alpha"}));
  EXPECT_EQ(*hermes::read_dotted(doc, "mcp_servers.foo-bar.url")->as_string(), "http://127.0.0.1:48219/mcp/foo-bar");
  const std::string bearer = *hermes::read_dotted(doc, "mcp_servers.foo-bar.headers.Authorization")->as_string();
  EXPECT_EQ(bearer, *loopback.host_bearer(veltranquist_models::HostKind::Hermes));
  EXPECT_EQ(bearer.size(), std::string("Bearer ").size() + 43);
  EXPECT_EQ(*hermes::read_dotted(doc, "mcp_servers.foo-bar.transport")->as_string(), "streamable");
  EXPECT_NE(hermes::read_dotted(doc, "mcp_servers.mine"), nullptr);
  const auto& dirs = *hermes::read_dotted(doc, "skills.external_dirs")->as_sequence();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(*dirs[1].as_string(), (home / "skills").string());
  EXPECT_EQ(*root->find("alpha")->as_string(), "yes");
  EXPECT_EQ(ft::slurp(sidecar), "{\n  \"slugs\": [\n    \"foo-bar\"\n  ]\n}");
  EXPECT_EQ(ft::mode_of(config), 0600u);
  EXPECT_TRUE(std::filesystem::exists(home / "skills" / "review" / "SKILL.md"));

  // Unchanged manifest and port: config.yaml is not written again.
  const auto before = hw::stamp_of(config);
  ASSERT_TRUE(HermesSync::apply_in(home, manifest, loopback));
  EXPECT_EQ(hw::stamp_of(config), before);

  // Nothing managed left: the bridge's entries, skills and sidecar go.
  ASSERT_TRUE(HermesSync::apply_in(home, manifest_of({}), loopback));
  doc = veltranquist_models::yaml::parse(ft::slurp(config)).value();
  EXPECT_EQ(hermes::read_dotted(doc, "mcp_servers.foo-bar"), nullptr);
  EXPECT_NE(hermes::read_dotted(doc, "mcp_servers.mine"), nullptr);
  EXPECT_EQ(hermes::read_dotted(doc, "skills.external_dirs")->as_sequence()->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(sidecar));
  EXPECT_FALSE(std::filesystem::exists(home / "skills" / "review"));
}

TEST_F(HermesHome, AUsersServerUnderAManagedKeyIsLeftToTheUser) {
  ft::spit(config, "mcp_servers:\n  foo-bar:\n    url: http://users.example/mcp\n");
  auto applied = HermesSync::apply_in(home, manifest_of({}, {server("Foo Bar!"), server("other")}), loopback);
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_EQ(applied->warnings.size(), 1u);
  EXPECT_NE(applied->warnings[0].message.find("`foo-bar`"), std::string::npos);
  auto doc = veltranquist_models::yaml::parse(ft::slurp(config)).value();
  EXPECT_EQ(*hermes::read_dotted(doc, "mcp_servers.foo-bar.url")->as_string(), "http://users.example/mcp");
  EXPECT_EQ(ft::slurp(sidecar), "{\n  \"slugs\": [\n    \"other\"\n  ]\n}");
  // A clear keeps it too.
  ASSERT_TRUE(HermesSync::clear_in(home, loopback));
  doc = veltranquist_models::yaml::parse(ft::slurp(config)).value();
  EXPECT_NE(hermes::read_dotted(doc, "mcp_servers.foo-bar"), nullptr);
  EXPECT_EQ(hermes::read_dotted(doc, "mcp_servers.other"), nullptr);
}

TEST_F(HermesHome, FilesTheBridgeCannotEditStayAsTheyAre) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"- a\n- b\n", config.string() + ": `<root>` is not a mapping, expected a mapping; not rewriting a foreign value"},
      {"mcp_servers: text\n", "config.yaml: `mcp_servers` is a string, expected a mapping; not rewriting a foreign value"},
      {"mcp_servers:\n  foo-bar: [1]\n", ""},  // the user's key: left alone, no error
      {"a: [1\n", "io error in hermes config.yaml: parse: "},
  };
  for (const auto& c : cases) {
    ft::spit(config, c.text);
    auto applied = HermesSync::apply_in(home, manifest_of({}, {server("Foo Bar!")}), loopback);
    if (c.error.empty()) {
      EXPECT_TRUE(applied) << c.text;
      continue;
    }
    ASSERT_FALSE(applied) << c.text;
    EXPECT_TRUE(applied.error().message().starts_with(c.error)) << applied.error().message();
    EXPECT_EQ(ft::slurp(config), c.text);
  }
  std::filesystem::remove(sidecar);
  ft::spit(config, "skills: text\n");
  ASSERT_TRUE(HermesSync::apply_in(home, manifest_of({skill("s")}), loopback));
  EXPECT_EQ(ft::slurp(config), "skills:\n  external_dirs:\n  - " + (home / "skills").string() + "\n");

  // A sidecar that does not read stops the writer before config.yaml changes.
  ft::spit(config, "mcp_servers:\n  foo-bar: {}\n");
  ft::spit(sidecar, "{broken");
  EXPECT_FALSE(HermesSync::apply_in(home, manifest_of({}), loopback));
  EXPECT_EQ(ft::slurp(config), "mcp_servers:\n  foo-bar: {}\n");
}

TEST_F(HermesHome, NothingToRemoveWritesNothing) {
  ASSERT_TRUE(HermesSync::clear_in(home, loopback));
  EXPECT_FALSE(std::filesystem::exists(config));
  ft::spit(config, "a: 1\n");
  const auto before = hw::stamp_of(config);
  ASSERT_TRUE(HermesSync::apply_in(home, manifest_of({}), loopback));
  EXPECT_EQ(hw::stamp_of(config), before);
}

// Hermes' own release (PyPI hermes-agent) cannot be installed on these
// machines, so the written file is read the way Hermes reads it: PyYAML's
// safe_load, then its documented keys.
TEST_F(HermesHome, PyYamlReadsTheManagedServersAsHermesDoes) {
  if (std::system("python3 -c 'import yaml' 2>/dev/null") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "python3 with PyYAML is missing; run scripts/setup.sh";
    GTEST_SKIP() << "python3 with PyYAML is missing";
  }
  ft::spit(config, kUserConfig + "when: '2024-01-02'\nflag: on\n");
  ASSERT_TRUE(HermesSync::apply_in(home, manifest_of({skill("review")}, {server("Foo Bar!")}), loopback));
  const auto script = tmp.path() / "read.py";
  ft::spit(script,
           "import sys, yaml\n"
           "cfg = yaml.safe_load(open(sys.argv[1]))\n"
           "srv = cfg['mcp_servers']['foo-bar']\n"
           "print(srv['url'])\n"
           "print(srv['headers']['Authorization'][:7], len(srv['headers']['Authorization']))\n"
           "print(srv.get('transport'))\n"
           "print(sorted(cfg['mcp_servers']))\n"
           "print(cfg['skills']['external_dirs'])\n"
           "print(repr(cfg['alpha']), repr(cfg['when']), repr(cfg['flag']), cfg['zeta'])\n");
  const auto out = tmp.path() / "out.txt";
  ASSERT_EQ(std::system(("python3 " + script.string() + " " + config.string() + " > " + out.string()).c_str()), 0);
  EXPECT_EQ(ft::slurp(out), "http://127.0.0.1:48219/mcp/foo-bar\nBearer  50\nstreamable\n['foo-bar', 'mine']\n"
                            "['/opt/skills', '" + (home / "skills").string() + "']\n'yes' '2024-01-02' True 1\n");
}

HostProfileInputs inputs(std::vector<std::string> models = {"m1", "m2"}, std::optional<std::string> default_model = "m2") {
  HostProfileInputs in;
  in.base_url = "https://gw.example//";
  in.api_key = "vqh_token_value";
  in.models = std::move(models);
  in.default_model = std::move(default_model);
  return in;
}

TEST(HermesProfile, DefaultModelAndDesiredEntries) {
  struct Case {
    std::vector<std::string> models;
    std::optional<std::string> wanted;
    std::optional<std::string> shown;
  };
  const std::vector<Case> cases = {
      {{}, "m1", std::nullopt},
      {{"m1", "m2"}, "m2", "m2"},
      {{"m1", "m2"}, "m2[1m]", "m2"},
      {{"m1", "m2"}, "other", "m1"},
      {{"m1", "m2"}, std::nullopt, "m1"},
  };
  for (const auto& c : cases) {
    auto doc = hermes::render_profile(inputs(c.models, c.wanted));
    ASSERT_TRUE(doc);
    const auto* model = hermes::read_dotted(*doc, "model.default");
    EXPECT_EQ(model ? std::optional<std::string>(*model->as_string()) : std::nullopt, c.shown);
  }
  auto desired = hermes::HermesHost::instance().desired(inputs());
  ASSERT_TRUE(desired) << desired.error().message();
  std::vector<std::string> keys;
  for (const auto& e : desired->entries()) keys.push_back(e.key + "=" + e.value);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "model.default=m2", "model.provider=veltranquist-gateway",
                      "providers.veltranquist-gateway.api_mode=chat_completions",
                      "providers.veltranquist-gateway.base_url=https://gw.example/v1",
                      "providers.veltranquist-gateway.key_env=OPENAI_API_KEY",
                      ".env:OPENAI_API_KEY=" + veltranquist_bridge::proxy::secret::fingerprint("vqh_token_value")}));
  EXPECT_EQ(desired->role_of("providers.veltranquist-gateway.base_url"), veltranquist_bridge::drift::EntryRole::GatewayUrl);
  EXPECT_EQ(desired->role_of("model.default"), veltranquist_bridge::drift::EntryRole::Models);
  EXPECT_EQ(desired->role_of(".env:OPENAI_API_KEY"), veltranquist_bridge::drift::EntryRole::Credential);
}

TEST_F(HermesHome, ProfileInstallsOnceRemovesOnceAndProbesCurrent) {
  const auto& host = hermes::HermesHost::instance();
  ft::spit(config, "providers:\n  mine:\n    base_url: http://mine\nmodel:\n  provider: mine\n");
  ft::spit(home / ".env", "  OPENAI_API_KEY=old\nOTHER=1\n");
  std::string first;
  for (int i = 0; i < 2; ++i) {
    auto generated = host.generate_profile(inputs());
    ASSERT_TRUE(generated) << generated.error().message();
    ASSERT_TRUE(host.install_profile(generated->path)) << i;
    EXPECT_FALSE(std::filesystem::exists(generated->path));
    if (i == 0) first = ft::slurp(config);
  }
  EXPECT_EQ(ft::slurp(config), first);
  EXPECT_EQ(ft::slurp(home / ".env"), "OPENAI_API_KEY=vqh_token_value\nOTHER=1\n");
  EXPECT_EQ(ft::mode_of(home / ".env"), 0600u);
  EXPECT_EQ(ft::mode_of(config), 0600u);

  const auto readout = hermes::read_installed(home);
  EXPECT_EQ(readout.source, config.string());
  auto desired = host.desired(inputs());
  ASSERT_TRUE(desired);
  EXPECT_TRUE(veltranquist_bridge::drift::diff(*desired, readout.compared).empty());
  EXPECT_EQ(readout.shown.count(".env:OPENAI_API_KEY"), 0u);

  auto removed = host.remove_profile();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, ProfileRemoval(ProfileRemoval::Removed{config.string()}));
  EXPECT_EQ(ft::slurp(config), "providers:\n  mine:\n    base_url: http://mine\n");
  EXPECT_EQ(ft::slurp(home / ".env"), "OTHER=1\n");
  EXPECT_EQ(*host.remove_profile(), ProfileRemoval(ProfileRemoval::NothingToRemove{}));

  ft::spit(home / ".env", "OPENAI_API_KEY=x\n");
  ASSERT_TRUE(host.remove_profile());
  EXPECT_FALSE(std::filesystem::exists(home / ".env"));
}

TEST_F(HermesHome, TheProbeSeesAnInstalledProfileAsCurrent) {
  const auto& host = hermes::HermesHost::instance();
  const auto env = hw::probe_env();
  EXPECT_EQ(host.probe(env)->profile_state.code(), veltranquist_bridge::verdict::ProfileCode::Absent);
  const auto facts = std::get<std::shared_ptr<const veltranquist_bridge::install::profile_inputs::ProfileFacts>>(env.facts());
  auto generated = host.generate_profile(facts->inputs_for(veltranquist_models::HostKind::Hermes));
  ASSERT_TRUE(generated);
  ASSERT_TRUE(host.install_profile(generated->path));
  auto snap = host.probe(env);
  EXPECT_EQ(snap->profile_state.code(), veltranquist_bridge::verdict::ProfileCode::Installed);
  EXPECT_EQ(snap->profile_source, config.string());
  EXPECT_EQ(snap->profile_keys.at("model.provider"), "veltranquist-gateway");
  // Another key in .env is drift of the credential.
  ft::spit(home / ".env", "OPENAI_API_KEY=someone-else\n");
  EXPECT_EQ(host.probe(env)->profile_state.code(), veltranquist_bridge::verdict::ProfileCode::Stale);
  ft::spit(config, "a: [1\n");
  snap = host.probe(env);
  ASSERT_TRUE(snap->probe_error);
  EXPECT_TRUE(snap->probe_error->starts_with(config.string() + ": "));
}

TEST_F(HermesHome, ProfileInstallRefusesAListAtTheRoot) {
  ft::spit(config, "- one\n- two\n");
  const auto& host = hermes::HermesHost::instance();
  auto generated = host.generate_profile(inputs());
  ASSERT_TRUE(generated);
  auto installed = host.install_profile(generated->path);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            config.string() + ": `<root>` is not a mapping, expected a mapping; not rewriting a foreign value");
  EXPECT_EQ(ft::slurp(config), "- one\n- two\n");
  std::filesystem::remove(generated->path);
}

}  // namespace
