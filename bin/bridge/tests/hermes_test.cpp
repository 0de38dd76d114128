// Hermes: the host writer's edits of config.yaml (managed MCP servers, the
// skills folder, the sidecar), the profile's install, probe and removal, and a
// user's own Hermes home through sync, disable, re-enable and uninstall.
#include <gtest/gtest.h>

#include <veltranquist_bridge/context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/enrol/failure.hpp>
#include <veltranquist_bridge/integration/hermes/config_yaml.hpp>
#include <veltranquist_bridge/integration/hermes/host.hpp>
#include <veltranquist_bridge/integration/hermes/profile.hpp>
#include <veltranquist_bridge/integration/hermes/sync.hpp>
#include <veltranquist_bridge/integration/uninstall.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>

#include "fsutil_test_support.hpp"
#include "home_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace hermes = veltranquist_bridge::integration::hermes;
namespace ft = veltranquist_bridge::fsutil_test;
namespace hw = veltranquist_bridge::host_writer_test;
using hermes::HermesSync;
using hw::manifest_of;
using hw::server;
using hw::skill;
using veltranquist_bridge::host_sync::ApplyError;
using veltranquist_bridge::install::profile_inputs::HostProfileInputs;
using veltranquist_bridge::integration::host_app::ProfileRemoval;

namespace {

// Gives each test a Hermes home of its own under a temporary directory, with HERMES_HOME pointing
// at it. Member order matters: members are built in the order declared, so `tmp` must come before
// `home`, and `home` before `env`, `config` and `sidecar`, whose initialisers use it. Destruction
// runs the other way, so the environment override ends while the directory still exists.
class HermesHome : public ::testing::Test {
 protected:
  ft::TempDir tmp;
  std::filesystem::path home = tmp.path() / "hermes";
  ft::ScopedEnv env{"HERMES_HOME", home.string()};
  std::filesystem::path config = home / "config.yaml";
  std::filesystem::path sidecar = home / ".veltranquist-mcp.json";
  veltranquist_bridge::proxy::LoopbackEndpoint loopback = hw::loopback(48219);

  // Makes the directory but no config.yaml, so a test that writes none starts from the state of a
  // user without a config file.
  void SetUp() override { std::filesystem::create_directories(home); }
};

// Chosen so that careless rewriting shows. The top-level keys are not in alphabetical order, a
// comment comes first, both sections the writer edits already hold an entry of the user's, and
// `'yes'` is quoted because PyYAML would read the bare word as a boolean.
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

// Walks one home through a first sync, a repeated sync and a sync of an empty manifest. The three
// steps share the same files, so the later checks depend on what the earlier ones left on disk.
TEST_F(HermesHome, ManagedServersAndSkillsJoinTheUsersConfigAndLeaveAgain) {
  ft::spit(config, kUserConfig);
  // The display name becomes a key that can stand in a YAML path and a URL: "Foo Bar!" is expected
  // as `foo-bar`, in lower case, with the space as a dash and the exclamation mark dropped.
  const auto manifest = manifest_of({skill("review")}, {server("Foo Bar!")});
  auto applied = HermesSync::apply_in(home, manifest, loopback);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->warnings.empty());

  auto doc = veltranquist_models::yaml::parse(ft::slurp(config)).value();
  const auto* root = doc.as_mapping();
  // Collects the top-level keys in file order. The comparison is between vectors, so a writer that
  // sorted the keys or moved an edited section to the end would fail even with all the values
  // right.
  std::vector<std::string> keys;
  for (const auto& e : *root) keys.push_back(*e.key.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "mcp_servers", "skills", "alpha"}));
  EXPECT_EQ(*hermes::read_dotted(doc, "mcp_servers.foo-bar.url")->as_string(), "http://127.0.0.1:48219/mcp/foo-bar");
  const std::string bearer = *hermes::read_dotted(doc, "mcp_servers.foo-bar.headers.Authorization")->as_string();
  // The header must equal the bearer the endpoint itself gives for the Hermes host, so the agent
  // and the loopback proxy agree on the token.
  EXPECT_EQ(bearer, *loopback.host_bearer(veltranquist_models::HostKind::Hermes));
  // "Bearer " is 7 characters, so the whole header is 7 + 43 = 50 characters long. The PyYAML test
  // further down prints the same 50.
  EXPECT_EQ(bearer.size(), std::string("Bearer ").size() + 43);
  EXPECT_EQ(*hermes::read_dotted(doc, "mcp_servers.foo-bar.transport")->as_string(), "streamable");
  EXPECT_NE(hermes::read_dotted(doc, "mcp_servers.mine"), nullptr);
  const auto& dirs = *hermes::read_dotted(doc, "skills.external_dirs")->as_sequence();
  // The user's `/opt/skills` stays at index 0 and the bridge's folder is appended at index 1. The
  // ASSERT guards the indexing on the next line, which would run past the end of a shorter list.
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(*dirs[1].as_string(), (home / "skills").string());
  EXPECT_EQ(*root->find("alpha")->as_string(), "yes");
  // The sidecar is the writer's record of which keys under `mcp_servers` are its own. It holds
  // slugs, not display names, and leaves out the user's `mine`; later syncs use it to decide what
  // they may rewrite or remove.
  EXPECT_EQ(ft::slurp(sidecar), "{\n  \"slugs\": [\n    \"foo-bar\"\n  ]\n}");
  // The file now holds a bearer token, so no one but its owner may read it.
  EXPECT_EQ(ft::mode_of(config), 0600u);
  EXPECT_TRUE(std::filesystem::exists(home / "skills" / "review" / "SKILL.md"));

  // Unchanged manifest and port: config.yaml is not written again.
  const auto before = hw::stamp_of(config);
  ASSERT_TRUE(HermesSync::apply_in(home, manifest, loopback));
  EXPECT_EQ(hw::stamp_of(config), before);

  // Nothing managed left: the bridge's entries, skills and sidecar go.
  ASSERT_TRUE(HermesSync::apply_in(home, manifest_of({}), loopback));
  // Assigning the new tree replaces the one that `root` and `dirs` were taken from. Anything
  // needed after this line has to be looked up in `doc` again.
  doc = veltranquist_models::yaml::parse(ft::slurp(config)).value();
  EXPECT_EQ(hermes::read_dotted(doc, "mcp_servers.foo-bar"), nullptr);
  EXPECT_NE(hermes::read_dotted(doc, "mcp_servers.mine"), nullptr);
  // The list falls from two folders to the user's one. The key itself stays, because the user had
  // it before the first sync.
  EXPECT_EQ(hermes::read_dotted(doc, "skills.external_dirs")->as_sequence()->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(sidecar));
  EXPECT_FALSE(std::filesystem::exists(home / "skills" / "review"));
}

// Each edit of config.yaml reads the whole file back; one per server made a
// manifest of a few thousand servers take minutes to come and to go.
// Many servers go in and out in one edit each way (yaml_read_bench has the
// speed), and the user's own text comes back whole.
TEST_F(HermesHome, HundredsOfServersComeAndGoTogether) {
  ft::spit(config, kUserConfig);
  // Names the helper's return type through `decltype`, so the test does not have to spell it out.
  // The operand is not evaluated, so no server is made here.
  std::vector<decltype(server(""))> servers;
  for (int i = 0; i < 500; ++i) servers.push_back(server("org-" + std::to_string(i)));
  ASSERT_TRUE(HermesSync::apply_in(home, manifest_of({}, servers), loopback));
  auto doc = veltranquist_models::yaml::parse(ft::slurp(config)).value();
  // 500 managed servers plus the user's `mine` make 501.
  EXPECT_EQ(hermes::read_dotted(doc, "mcp_servers")->as_mapping()->size(), 501u);
  EXPECT_NE(hermes::read_dotted(doc, "mcp_servers.org-499.url"), nullptr);

  // Keeps `org-0` and drops the other 499 from the manifest, so a single sync must remove 499
  // entries while one managed server and the user's own remain: two in all.
  servers.resize(1);
  ASSERT_TRUE(HermesSync::apply_in(home, manifest_of({}, servers), loopback));
  doc = veltranquist_models::yaml::parse(ft::slurp(config)).value();
  EXPECT_EQ(hermes::read_dotted(doc, "mcp_servers")->as_mapping()->size(), 2u);
  EXPECT_NE(hermes::read_dotted(doc, "mcp_servers.org-0"), nullptr);

  ASSERT_TRUE(HermesSync::apply_in(home, manifest_of({}), loopback));
  // Compares text, not parsed values: comments, quoting and key order must all be as they were
  // before the 500 servers came.
  EXPECT_EQ(ft::slurp(config), kUserConfig);
}

// The writer reads config.yaml and then its MCP sidecar; a sidecar that is a
// pipe holds it between the two while the user edits config.yaml.
TEST_F(HermesHome, AUsersEditMadeWhileTheBridgeEditsTheFileIsKept) {
  ft::spit(config, kUserConfig);
  // Opening a pipe for reading waits for a writer, and opening it for writing waits for a reader.
  // That makes the sidecar a meeting point: neither side gets past its open until the other
  // arrives, so the test needs no sleep to hit the moment between the two reads.
  ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0);
  // Plays the user. Its steps have a fixed order: wait for the bridge at the pipe, edit
  // config.yaml, put an ordinary sidecar in the pipe's place, and only then feed the pipe. Until
  // the last step the bridge is held in its read, so the edit is on disk before it can go on.
  std::thread user([&] {
    const int fd = ::open(sidecar.c_str(), O_WRONLY);  // the writer has read config.yaml
    ft::spit(config, kUserConfig + "added_by_user: true\n");
    ft::spit(home / "sidecar.tmp", "{\"slugs\": []}");
    // The rename changes what the path names, while `fd` still refers to the old pipe. The waiting
    // reader can therefore be served through `fd`, and a later read of the sidecar finds a regular
    // file instead of blocking on a pipe with no writer.
    std::filesystem::rename(home / "sidecar.tmp", sidecar);
    // Checked after the rename, so the pipe is gone from its path even if the open failed. An
    // ASSERT inside the lambda returns from the lambda alone; the test body goes on to its own
    // checks.
    ASSERT_GE(fd, 0);
    const std::string empty = "{\"slugs\": []}";
    // Gives the held reader a valid sidecar with no recorded servers. The close that follows marks
    // the end of the input, which a reader that reads to the end waits for.
    ASSERT_EQ(::write(fd, empty.data(), empty.size()), static_cast<ssize_t>(empty.size()));
    ::close(fd);
  });
  auto applied = HermesSync::apply_in(home, manifest_of({}, {server("Foo Bar!")}), loopback);
  // Must come before the first ASSERT in the body. A failed ASSERT returns at once, and destroying
  // a thread that has not been joined ends the whole process.
  user.join();
  ASSERT_TRUE(applied) << applied.error().message();
  auto doc = veltranquist_models::yaml::parse(ft::slurp(config)).value();
  // This line was added after the writer had read config.yaml. Had the writer saved an edit of the
  // text it first read, the line would be lost; finding it next to `foo-bar` shows that the edit
  // was made on the newer text.
  ASSERT_NE(hermes::read_dotted(doc, "added_by_user"), nullptr) << ft::slurp(config);
  EXPECT_NE(hermes::read_dotted(doc, "mcp_servers.foo-bar.url"), nullptr);
  EXPECT_NE(hermes::read_dotted(doc, "mcp_servers.mine"), nullptr);
  EXPECT_EQ(ft::slurp(sidecar), "{\n  \"slugs\": [\n    \"foo-bar\"\n  ]\n}");
}

// Ownership is decided by the sidecar, not by the name. There is no sidecar here, so the existing
// `foo-bar` counts as the user's even though the manifest has a server with that slug.
TEST_F(HermesHome, AUsersServerUnderAManagedKeyIsLeftToTheUser) {
  ft::spit(config, "mcp_servers:\n  foo-bar:\n    url: http://users.example/mcp\n");
  auto applied = HermesSync::apply_in(home, manifest_of({}, {server("Foo Bar!"), server("other")}), loopback);
  ASSERT_TRUE(applied) << applied.error().message();
  // The clash is a warning and not an error: the sync as a whole succeeds and `other` is still
  // written. The message names the slug, so the user can tell which server was passed over.
  ASSERT_EQ(applied->warnings.size(), 1u);
  EXPECT_NE(applied->warnings[0].message.find("`foo-bar`"), std::string::npos);
  auto doc = veltranquist_models::yaml::parse(ft::slurp(config)).value();
  EXPECT_EQ(*hermes::read_dotted(doc, "mcp_servers.foo-bar.url")->as_string(), "http://users.example/mcp");
  // Leaving `foo-bar` out of the record is what protects it later. If it were listed, the clear
  // below would take the user's entry out as one of the bridge's.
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
  // `error` is the start of the expected message, and an empty one means that the sync must
  // succeed. The first two cases have the wrong kind of value at the root and at `mcp_servers`,
  // the third is a user's entry under a managed slug, and the last does not parse.
  const std::vector<Case> cases = {
      {"- a\n- b\n",
       config.string() + ": `<root>` is not a mapping, expected a mapping; not rewriting a foreign value"},
      {"mcp_servers: text\n",
       "config.yaml: `mcp_servers` is a string, expected a mapping; not rewriting a foreign value"},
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
    // Compared as a prefix because the parse error goes on with details from the YAML reader that
    // the table does not fix.
    EXPECT_TRUE(applied.error().message().starts_with(c.error)) << applied.error().message();
    EXPECT_EQ(ft::slurp(config), c.text);
  }
  // Drops whatever record the accepted case above may have left, so the next sync starts without
  // known servers. Removing a file that is not there is no error for this call.
  std::filesystem::remove(sidecar);
  ft::spit(config, "skills: text\n");
  ASSERT_TRUE(HermesSync::apply_in(home, manifest_of({skill("s")}), loopback));
  // A plain string under `skills` is replaced by a mapping with the bridge's folder, unlike the
  // string under `mcp_servers` above, which is refused.
  EXPECT_EQ(ft::slurp(config), "skills:\n  external_dirs:\n  - " + (home / "skills").string() + "\n");

  // A sidecar that does not read stops the writer before config.yaml changes.
  ft::spit(config, "mcp_servers:\n  foo-bar: {}\n");
  ft::spit(sidecar, "{broken");
  // Without a readable record the writer cannot tell its own `foo-bar` from a user's, so it must
  // fail even though the manifest asks for nothing to be added.
  EXPECT_FALSE(HermesSync::apply_in(home, manifest_of({}), loopback));
  EXPECT_EQ(ft::slurp(config), "mcp_servers:\n  foo-bar: {}\n");
}

// A server the bridge recorded is the bridge's to rewrite whatever the entry
// now holds: its key is taken out and written afresh, never refused.
TEST_F(HermesHome, ARecordedServerIsWrittenAfreshWhateverItsEntryHolds) {
  // Four broken states of the same entry: no value, a string in place of the mapping, `headers` as
  // a string, and `Authorization` as a list. A writer that set the fields one at a time inside the
  // old entry would meet a value of the wrong kind in each.
  const std::vector<std::string> entries = {
      "mcp_servers:\n  foo-bar:\n",
      "mcp_servers:\n  foo-bar: text\n",
      "mcp_servers:\n  foo-bar:\n    url: http://old.example/mcp\n    headers: none\n",
      "mcp_servers:\n  foo-bar:\n    url: http://old.example/mcp\n    headers:\n      Authorization: [1]\n",
  };
  const auto manifest = manifest_of({}, {server("Foo Bar!")});
  for (const auto& text : entries) {
    ft::spit(config, text);
    // Records `foo-bar` as the bridge's before the sync. This line is the difference from the test
    // of a user's own server, where the same key is left alone.
    ft::spit(sidecar, "{\n  \"slugs\": [\n    \"foo-bar\"\n  ]\n}");
    auto applied = HermesSync::apply_in(home, manifest, loopback);
    ASSERT_TRUE(applied) << text << applied.error().message();
    auto doc = veltranquist_models::yaml::parse(ft::slurp(config)).value();
    EXPECT_EQ(*hermes::read_dotted(doc, "mcp_servers.foo-bar.url")->as_string(), "http://127.0.0.1:48219/mcp/foo-bar")
        << text;
    const auto* bearer = hermes::read_dotted(doc, "mcp_servers.foo-bar.headers.Authorization");
    ASSERT_NE(bearer, nullptr) << text;
    EXPECT_EQ(*bearer->as_string(), *loopback.host_bearer(veltranquist_models::HostKind::Hermes)) << text;
    EXPECT_EQ(*hermes::read_dotted(doc, "mcp_servers.foo-bar.transport")->as_string(), "streamable") << text;
    EXPECT_EQ(ft::slurp(sidecar), "{\n  \"slugs\": [\n    \"foo-bar\"\n  ]\n}") << text;
  }
}

// Covers both ways of having nothing to do: a clear with no config.yaml must not create one, and a
// sync of an empty manifest must leave an existing file's stamp as it was.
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
  // A non-zero status means that Python or PyYAML is missing. With `CI` set that fails the test,
  // so the check cannot drop out there unnoticed; on other machines the test is skipped.
  if (std::system("python3 -c 'import yaml' 2>/dev/null") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "python3 with PyYAML is missing; run scripts/setup.sh";
    GTEST_SKIP() << "python3 with PyYAML is missing";
  }
  // Adds two values whose type depends on how they are written: the quoted date must stay a
  // string, and the bare `on` is a boolean to PyYAML. The last line of the expected output shows
  // them as `'2024-01-02'` and `True`.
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
  // The two spaces after "Bearer" are right: the slice `[:7]` keeps the header's own space, and
  // `print` puts another between its arguments. `sorted` places `foo-bar` before the user's
  // `mine`.
  EXPECT_EQ(ft::slurp(out),
            "http://127.0.0.1:48219/mcp/foo-bar\nBearer  50\nstreamable\n['foo-bar', 'mine']\n"
            "['/opt/skills', '" +
                (home / "skills").string() + "']\n'yes' '2024-01-02' True 1\n");
}

HostProfileInputs inputs(std::vector<std::string> models = {"m1", "m2"},
                         std::optional<std::string> default_model = "m2") {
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
  // The rules in order: without models no default is written, even if one is wanted; a listed
  // model is taken as it is; `m2[1m]` matches `m2` once the bracketed suffix is dropped; an
  // unknown model, or none wanted, gives the first in the list.
  const std::vector<Case> cases = {
      {{}, "m1", std::nullopt},      {{"m1", "m2"}, "m2", "m2"},         {{"m1", "m2"}, "m2[1m]", "m2"},
      {{"m1", "m2"}, "other", "m1"}, {{"m1", "m2"}, std::nullopt, "m1"},
  };
  for (const auto& c : cases) {
    auto doc = hermes::render_profile(inputs(c.models, c.wanted));
    ASSERT_TRUE(doc);
    const auto* model = hermes::read_dotted(*doc, "model.default");
    // A missing key and a wrong value must both show up as a plain comparison, so the lookup
    // becomes an empty optional instead of a null pointer being followed.
    EXPECT_EQ(model ? std::optional<std::string>(*model->as_string()) : std::nullopt, c.shown);
  }
  // The desired entries are what an installed profile is compared with. They are flat `key=value`
  // pairs, with the `.env:` prefix marking the one that lives in the key file instead of
  // config.yaml.
  auto desired = hermes::HermesHost::instance().desired(inputs());
  ASSERT_TRUE(desired) << desired.error().message();
  std::vector<std::string> keys;
  for (const auto& e : desired->entries()) keys.push_back(e.key + "=" + e.value);
  // The API key appears as its fingerprint and not as its text, so a comparison or a printed
  // difference does not carry the secret. The order of the entries is part of the check as well.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "model.default=m2", "model.provider=veltranquist-gateway",
                      "providers.veltranquist-gateway.api_mode=chat_completions",
                      "providers.veltranquist-gateway.base_url=https://gw.example/v1",
                      "providers.veltranquist-gateway.key_env=OPENAI_API_KEY",
                      ".env:OPENAI_API_KEY=" + veltranquist_bridge::proxy::secret::fingerprint("vqh_token_value")}));
  // The role says what kind of setting has drifted, so that a changed URL, a changed model and a
  // changed key can be told apart.
  EXPECT_EQ(desired->role_of("providers.veltranquist-gateway.base_url"),
            veltranquist_bridge::drift::EntryRole::GatewayUrl);
  EXPECT_EQ(desired->role_of("model.default"), veltranquist_bridge::drift::EntryRole::Models);
  EXPECT_EQ(desired->role_of(".env:OPENAI_API_KEY"), veltranquist_bridge::drift::EntryRole::Credential);
}

// Follows a profile through two installs, a read back, a removal and a second removal, then
// repeats the install and removal in a home with neither file. The files carry over from step to
// step, so the steps cannot be reordered.
TEST_F(HermesHome, ProfileInstallsOnceRemovesOnceAndProbesCurrent) {
  const auto& host = hermes::HermesHost::instance();
  ft::spit(config, "providers:\n  mine:\n    base_url: http://mine\nmodel:\n  provider: mine\n");
  // The indent before the key is deliberate. The install writes the line without it, and removal
  // must bring back the user's line with it, which works only if the whole old line was kept and
  // not just its value.
  ft::spit(home / ".env", "  OPENAI_API_KEY=old\nOTHER=1\n");
  std::string first;
  // The second pass must produce the same config.yaml as the first. A successful install also uses
  // up the generated file, so each pass has to generate a new one.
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
  // An empty difference means that everything desired was found, the key's fingerprint included.
  // `shown` is a separate map and leaves the key entry out, as the check after this one states.
  EXPECT_TRUE(veltranquist_bridge::drift::diff(*desired, readout.compared).empty());
  EXPECT_EQ(readout.shown.count(".env:OPENAI_API_KEY"), 0u);

  // Removal puts back the user's provider and API key line as they were.
  auto removed = host.remove_profile();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, ProfileRemoval(ProfileRemoval::Removed{config.string()}));
  EXPECT_EQ(ft::slurp(config), "providers:\n  mine:\n    base_url: http://mine\nmodel:\n  provider: mine\n");
  EXPECT_EQ(ft::slurp(home / ".env"), "  OPENAI_API_KEY=old\nOTHER=1\n");
  EXPECT_FALSE(std::filesystem::exists(home / ".veltranquist-profile.json"));
  // The first removal deleted the note, so a second one finds no profile to undo and reports that
  // instead of failing.
  EXPECT_EQ(*host.remove_profile(), ProfileRemoval(ProfileRemoval::NothingToRemove{}));

  // Installed into an empty home, removal leaves nothing; the key file that
  // held only the bridge's key goes.
  std::filesystem::remove(config);
  // Both files must be gone for this half of the test. What matters is whether files that the
  // install itself created are deleted on removal, not left behind empty.
  std::filesystem::remove(home / ".env");
  auto generated = host.generate_profile(inputs());
  ASSERT_TRUE(generated);
  ASSERT_TRUE(host.install_profile(generated->path));
  ASSERT_TRUE(host.remove_profile());
  EXPECT_FALSE(std::filesystem::exists(config));
  EXPECT_FALSE(std::filesystem::exists(home / ".env"));
}

// A profile never installed: removal changes nothing of the user's, not even
// a model or a key line that look like a profile's.
TEST_F(HermesHome, RemovingAProfileNeverInstalledChangesNothing) {
  // The text has a provider, a default model and an empty `providers` mapping, all places an
  // install writes to. The whole file is compared afterwards, so tidying away the empty mapping or
  // the comment would count as a change.
  const std::string text = "model:\n  provider: openrouter   # mine\n  default: anthropic/claude\nproviders: {}\n";
  ft::spit(config, text);
  ft::spit(home / ".env", "OPENAI_API_KEY=sk-users-own\n");
  auto removed = hermes::HermesHost::instance().remove_profile();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, ProfileRemoval(ProfileRemoval::NothingToRemove{}));
  EXPECT_EQ(ft::slurp(config), text);
  EXPECT_EQ(ft::slurp(home / ".env"), "OPENAI_API_KEY=sk-users-own\n");
}

// A key line the user adds after the install is the user's: removal takes
// out only the line of the key the bridge wrote.
TEST_F(HermesHome, AKeyLineTheUserAddsAfterTheInstallStaysOnRemoval) {
  const auto& host = hermes::HermesHost::instance();
  ft::spit(home / ".env", "OTHER=1\n");
  auto generated = host.generate_profile(inputs());
  ASSERT_TRUE(generated);
  ASSERT_TRUE(host.install_profile(generated->path));
  // The file now has two lines with the same variable name, one from the bridge and one from the
  // user. Removal has to go by the value it wrote; going by the name would take both.
  ft::spit(home / ".env", ft::slurp(home / ".env") + "OPENAI_API_KEY=sk-added-later\n");
  ASSERT_TRUE(host.remove_profile());
  EXPECT_EQ(ft::slurp(home / ".env"), "OTHER=1\nOPENAI_API_KEY=sk-added-later\n");
}

// The user's model values are noted before the install replaces them and come
// back on removal; a value the user changed after the install is the user's.
TEST_F(HermesHome, TheUsersModelValuesComeBackUnlessTheUserChangedThemSince) {
  const auto& host = hermes::HermesHost::instance();
  // `reinstall` comes last and has a default, so the cases that do not need it can leave it out of
  // their initialisers.
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> models;
    std::function<void(std::string&)> user_edit;  // after the install
    std::string after;                            // after removal
    bool reinstall = false;                       // installed once more after the user's edit
  };
  const auto none = [](std::string&) {};
  // The expected text keeps quoting, the `!!str` tag, comments and flow style, so what is put back
  // must be the user's source text and not a value written out anew. The edits replace 11
  // characters because `default: m1` is that long; they count on the install writing the model in
  // that form.
  const std::vector<Case> cases = {
      {"both replaced",
       "model:\n  provider: 'openrouter'  # quoted\n  default: !!str 1.10\n",
       {"m1"},
       none,
       "model:\n  provider: 'openrouter'  # quoted\n  default: !!str 1.10\n"},
      {"no models: the user's default is taken out and put back",
       "model: {provider: mine, default: x}\n",
       {},
       none,
       "model: {provider: mine, default: x}\n"},
      {"no model at all", "a: 1\n", {"m1"}, none, "a: 1\n"},
      {"a model that is no mapping",
       "model: gpt-4   # old form\nz: 1\n",
       {"m1"},
       none,
       "model: gpt-4   # old form\nz: 1\n"},
      {"the user changed the default since",
       "model:\n  default: mine\n",
       {"m1"},
       [](std::string& t) { t.replace(t.find("default: m1"), 11, "default: newer"); },
       "model:\n  default: newer\n"},
      {"the user changed the default since and the profile was installed again",
       "model:\n  default: mine\n",
       {"m1"},
       [](std::string& t) { t.replace(t.find("default: m1"), 11, "default: newer"); },
       "model:\n  default: newer\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ft::spit(config, c.before);
    for (int i = 0; i < 2; ++i) {  // a second install keeps the user's values noted by the first
      // No default model is asked for, so the profile takes the first in the list: `m1` where
      // there is one, and no default at all for the case without models.
      auto generated = host.generate_profile(inputs(c.models, std::nullopt));
      ASSERT_TRUE(generated);
      ASSERT_TRUE(host.install_profile(generated->path)) << ft::slurp(config);
    }
    auto doc = veltranquist_models::yaml::parse(ft::slurp(config)).value();
    EXPECT_EQ(*hermes::read_dotted(doc, "model.provider")->as_string(), "veltranquist-gateway");
    // With no models the profile must have no `model.default`, not even the user's `x`, which
    // would otherwise be sent to a gateway that does not list it. Removal brings it back.
    EXPECT_EQ(hermes::read_dotted(doc, "model.default") != nullptr, !c.models.empty());
    std::string text = ft::slurp(config);
    c.user_edit(text);
    ft::spit(config, text);
    // Installing over the user's edit has to note `newer` in place of the earlier `mine`. Keeping
    // the first note would restore a value the user had already given up.
    if (c.reinstall) {
      auto generated = host.generate_profile(inputs(c.models, std::nullopt));
      ASSERT_TRUE(generated);
      ASSERT_TRUE(host.install_profile(generated->path));
    }
    ASSERT_TRUE(host.remove_profile());
    EXPECT_EQ(ft::slurp(config), c.after);
    EXPECT_FALSE(std::filesystem::exists(home / ".veltranquist-profile.json"));
  }
}

TEST_F(HermesHome, TheProbeSeesAnInstalledProfileAsCurrent) {
  const auto& host = hermes::HermesHost::instance();
  // This local hides the fixture's `env`, which still holds the HERMES_HOME override. The probe
  // therefore looks into the test's home, although its argument is a different object.
  const auto env = hw::probe_env();
  EXPECT_EQ(host.probe(env)->profile_state.code(), veltranquist_bridge::verdict::ProfileCode::Absent);
  const auto facts =
      std::get<std::shared_ptr<const veltranquist_bridge::install::profile_inputs::ProfileFacts>>(env.facts());
  // The profile is generated from the same facts the probe compares with. Inputs made up by the
  // test would differ from them and the result would be stale, not installed.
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
  // An unclosed list makes the file unreadable. The probe must report that in `probe_error`,
  // starting with the file's path, and still return a snapshot.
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
  // The root check has to come before any edit: a list has no place for `model` or `providers`,
  // and the text is compared afterwards to show that nothing was replaced.
  auto installed = host.install_profile(generated->path);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            config.string() + ": `<root>` is not a mapping, expected a mapping; not rewriting a foreign value");
  EXPECT_EQ(ft::slurp(config), "- one\n- two\n");
  // The successful installs above use up the generated file. The test deletes this one itself, so
  // a refused install cannot leave a file holding the API key behind.
  std::filesystem::remove(generated->path);
}

}  // namespace

namespace {

// The user's own Hermes home: every kind of entry the bridge writes (model, a
// provider, MCP servers, one named as a managed one, skills folders, the API
// key line), with comments, flow style and scalars a re-emitting writer retypes.
const std::string kUsersHome =
    "# Hermes settings, by hand\n"
    "model:\n"
    "  provider: openrouter   # my provider\n"
    "  default: anthropic/claude-sonnet-4\n"
    "providers:\n"
    "  openrouter: {base_url: 'https://openrouter.ai/api/v1', key_env: OPENROUTER_API_KEY}\n"
    "mcp_servers:\n"
    "  mine:\n"
    "    command: my-server\n"
    "    args: [--port, 0755]\n"
    "  foo-bar:\n"
    "    url: http://users.example/mcp   # same name as the organisation's\n"
    "skills:\n"
    "  external_dirs: [/opt/skills]\n"
    "when: 2024-01-02\n"
    "stamp: 2001-12-14t21:59:43.10-05:00\n"
    "duration: 1:30\n"
    "flag: yes\n"
    "mode: 0755\n"
    "mask: 0x1F\n"
    "nothing: ~\n"
    "version: 1.10\n";
// Holds one line the install must replace and one it must pass over. The names differ only in
// their middle part, so the match has to be on the whole variable name.
const std::string kUsersEnv = "OPENROUTER_API_KEY=sk-or-1\nOPENAI_API_KEY=sk-users-own\n";

// Reads config.yaml as Hermes does (PyYAML's safe_load) and prints what its
// documented keys hold, so each step can be compared as the agent sees it.
const char* kHermesView = R"(import sys, yaml
cfg = yaml.safe_load(open(sys.argv[1]))
m = cfg.get('model', {})
print('model', m.get('provider'), m.get('default'))
print('providers', sorted(cfg.get('providers', {})))
srv = cfg.get('mcp_servers', {})
for k in sorted(srv):
    v = srv[k]
    auth = v.get('headers', {}).get('Authorization', '')
    print('mcp', k, v.get('url') or v.get('command'), v.get('transport'), auth[:7])
print('skills', cfg['skills']['external_dirs'])
print('scalars', type(cfg['when']).__name__, type(cfg['stamp']).__name__, cfg['duration'], cfg['flag'],
      cfg['mode'], cfg['mask'], cfg['nothing'], cfg['version'])
)";

bool python_yaml_available() { return std::system("python3 -c 'import yaml' 2>/dev/null") == 0; }

// Takes one home through install, sync, repeated sync, disable, re-enable and uninstall, checking
// it in two ways: the text for what the user typed, and PyYAML's reading for what the agent gets.
// Each step starts from the files of the one before.
TEST_F(HermesHome, TheUsersEntriesSurviveEveryStepAndUninstallLeavesNothingOfTheBridge) {
  if (!python_yaml_available()) {
    if (std::getenv("CI") != nullptr) FAIL() << "python3 with PyYAML is missing; run scripts/setup.sh";
    GTEST_SKIP() << "python3 with PyYAML is missing";
  }
  ft::spit(config, kUsersHome);
  ft::spit(home / ".env", kUsersEnv);
  const auto script = tmp.path() / "view.py";
  ft::spit(script, kHermesView);
  // Runs the script on the current config.yaml and returns its output, overwriting the last one.
  // The status is checked with EXPECT because an ASSERT cannot be used in a function that returns
  // a value.
  const auto view = [&] {
    const auto out = tmp.path() / "view.txt";
    const int rc = std::system(("python3 " + script.string() + " " + config.string() + " > " + out.string()).c_str());
    EXPECT_EQ(rc, 0) << ft::slurp(config);
    return ft::slurp(out);
  };
  // Every user line outside the bridge's keys stays, in order, byte for byte.
  const auto users_lines_kept = [&](const std::string& text, std::vector<std::string> changed) {
    // Moves forward past each line found, so the next one is searched for after it. A line that
    // survived but moved above an earlier one is reported as lost.
    std::size_t at = 0;
    std::istringstream in(kUsersHome);
    for (std::string line; std::getline(in, line);) {
      // Lines that a step is meant to replace are passed over. The caller names them exactly, so
      // any other missing line fails.
      if (std::find(changed.begin(), changed.end(), line) != changed.end()) continue;
      const auto found = text.find(line + "\n", at);
      ASSERT_NE(found, std::string::npos) << "lost: " << line << "\n" << text;
      at = found + line.size() + 1;
    }
  };
  const std::string skills = (home / "skills").string();
  // What PyYAML makes of the user's bare scalars: `1:30` is base 60, so 1 × 60 + 30 = 90; `0755`
  // is octal, 7 × 64 + 5 × 8 + 5 = 493; `0x1F` is 31; `yes` is True; `1.10` is 1.1. A writer that
  // quoted or reformatted one of them could change this line.
  const std::string scalars = "scalars date datetime 90 True 493 31 None 1.1\n";
  // The space after `None` belongs there: a server without an Authorization header prints an empty
  // string as its last field, and `print` still puts a separator before it.
  const std::string users_view =
      "model openrouter anthropic/claude-sonnet-4\nproviders ['openrouter']\n"
      "mcp foo-bar http://users.example/mcp None \nmcp mine my-server None \nskills ['/opt/skills']\n" +
      scalars;
  // The first two lines are replaced by the profile and the third by the sync. Steps with only the
  // profile in place pass the first two, so the skills line must then be in its original form.
  const std::vector<std::string> model_lines = {"  provider: openrouter   # my provider",
                                                "  default: anthropic/claude-sonnet-4",
                                                "  external_dirs: [/opt/skills]"};

  const auto& host = hermes::HermesHost::instance();
  const auto manifest = manifest_of({skill("review")}, {server("Foo Bar!"), server("other")});

  // install --host hermes
  auto generated = host.generate_profile(inputs({"m1"}, "m1"));
  ASSERT_TRUE(generated);
  ASSERT_TRUE(host.install_profile(generated->path));
  users_lines_kept(ft::slurp(config), {model_lines[0], model_lines[1]});
  EXPECT_EQ(view(),
            "model veltranquist-gateway m1\nproviders ['openrouter', 'veltranquist-gateway']\n"
            "mcp foo-bar http://users.example/mcp None \nmcp mine my-server None \nskills ['/opt/skills']\n" +
                scalars);
  // sync, then a re-sync that changes nothing
  auto synced = HermesSync::apply_in(home, manifest, loopback);
  ASSERT_TRUE(synced) << synced.error().message();
  // The warning is expected again here even though the profile is now installed: installing a
  // profile does not make the user's `foo-bar` the bridge's.
  ASSERT_EQ(synced->warnings.size(), 1u);  // foo-bar is the user's
  const std::string after_sync = ft::slurp(config);
  ASSERT_TRUE(HermesSync::apply_in(home, manifest, loopback));
  EXPECT_EQ(ft::slurp(config), after_sync);
  users_lines_kept(after_sync, model_lines);
  const std::string managed_view =
      "model veltranquist-gateway m1\nproviders ['openrouter', 'veltranquist-gateway']\n"
      "mcp foo-bar http://users.example/mcp None \nmcp mine my-server None \n"
      "mcp other http://127.0.0.1:48219/mcp/other streamable Bearer \n"
      "skills ['/opt/skills', '" +
      skills + "']\n" + scalars;
  // `other` is the one managed server that got in. Its header is cut to 7 characters by the
  // script, so the expected text holds "Bearer " without the token.
  EXPECT_EQ(view(), managed_view);
  EXPECT_EQ(ft::slurp(home / ".env"), "OPENROUTER_API_KEY=sk-or-1\nOPENAI_API_KEY=vqh_token_value\n");

  // disable: the writer's entries go, the profile stays
  ASSERT_TRUE(HermesSync::clear_in(home, loopback));
  // Just the two model lines are excused, so the clear must have put `external_dirs:
  // [/opt/skills]` back in flow style, not merely removed the second folder from a rewritten list.
  users_lines_kept(ft::slurp(config), {model_lines[0], model_lines[1]});
  EXPECT_EQ(view(),
            "model veltranquist-gateway m1\nproviders ['openrouter', 'veltranquist-gateway']\n"
            "mcp foo-bar http://users.example/mcp None \nmcp mine my-server None \nskills ['/opt/skills']\n" +
                scalars);
  EXPECT_FALSE(std::filesystem::exists(sidecar));

  // re-enable: the same text as the first sync
  ASSERT_TRUE(HermesSync::apply_in(home, manifest, loopback));
  // Equal text shows that the clear left nothing that shifts the next sync, such as an extra blank
  // line or an empty section, so switching off and on does not make the file grow.
  EXPECT_EQ(ft::slurp(config), after_sync);

  // uninstall: every host cleared, in a home and system root of the test's own
  {
    // These overrides last until the end of the block. HERMES_HOME is left alone, so the uninstall
    // works on the same Hermes home as the steps before, while other hosts are looked for in
    // places of the test's own.
    veltranquist_bridge::home_test::TempHome machine{false};
    ft::ScopedEnv system_root{veltranquist_bridge::brand::get().env("SYSTEM_ROOT"), (tmp.path() / "sys").string()};
    ft::ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
    ft::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
    auto context = veltranquist_bridge::BridgeContext::start(veltranquist_bridge::ProxyMode::Attach);
    ASSERT_TRUE(context);
    for (const auto& w : veltranquist_bridge::integration::uninstall::clear_hosts(**context)) {
      // Leaving out the first letter matches both "Hermes" and "hermes". Warnings about other
      // hosts are let through, because this test has no say in their state.
      EXPECT_EQ(w.find("ermes"), std::string::npos) << w;
    }
  }
  EXPECT_EQ(ft::slurp(config), kUsersHome);
  EXPECT_EQ(view(), users_view);
  EXPECT_EQ(ft::slurp(home / ".env"), kUsersEnv);
  for (const char* leftover : {".veltranquist-mcp.json", ".veltranquist-profile.json", "skills/review"}) {
    EXPECT_FALSE(std::filesystem::exists(home / leftover)) << leftover;
  }
  const std::string bearer = *loopback.host_bearer(veltranquist_models::HostKind::Hermes);
  // `substr(7)` drops "Bearer " and leaves the token, so a copy of the token under another key or
  // in a comment would be found too.
  EXPECT_EQ(ft::slurp(config).find(bearer.substr(7)), std::string::npos);
}

}  // namespace

namespace {

// PyYAML's view of a synced file, the bridge's entries taken out again, must
// equal its view of the user's file: the user's values keep their types.
const char* kSameForHermes = R"(import sys, yaml
orig = yaml.safe_load(open(sys.argv[1])) or {}
new = yaml.safe_load(open(sys.argv[2]))
ours = sys.argv[3]
srv = new['mcp_servers']
assert srv['other']['url'].endswith('/mcp/other') and srv['other']['transport'] == 'streamable'
assert srv['other']['headers']['Authorization'].startswith('Bearer ')
del srv['other']
if not srv and 'mcp_servers' not in orig: del new['mcp_servers']
dirs = new['skills']['external_dirs']
assert dirs.count(ours) == 1
dirs.remove(ours)
if not dirs: del new['skills']['external_dirs']
if not new['skills']: del new['skills']
assert new == orig, (new, orig)
)";

// Runs one cycle of sync, repeated sync and clear over documents of different shapes. After the
// sync the values are compared through PyYAML; after the clear the text itself is compared.
TEST_F(HermesHome, SyncAndClearChangeOnlyTheBridgesEntriesOfAnyDocument) {
  if (!python_yaml_available()) {
    if (std::getenv("CI") != nullptr) FAIL() << "python3 with PyYAML is missing; run scripts/setup.sh";
    GTEST_SKIP() << "python3 with PyYAML is missing";
  }
  // Two fields use an empty string to mean "as the field before": `users` falls back to `text`,
  // and `cleared` falls back to the user's part. A case where those differ has to spell them out.
  struct Case {
    const char* name;
    std::string text;
    std::string users = {};    // the user's own part of `text`; empty: all of it
    std::string cleared = {};  // after the clear; empty: the user's part
  };
  // In the last case the user's `mcp_servers: {}` does not come back. Once the bridge's only
  // server is taken out the section is empty, and it goes with its key, which leaves `z: 1`. The
  // case before it starts with an `other` entry that the sidecar claims for the bridge, so that
  // entry is no part of the user's text.
  const std::vector<Case> cases = {
      {"no file content", ""},
      {"comments only", "# nothing here yet\n"},
      {"scalars others retype",
       "when: 2024-01-02\nstamp: 2001-12-14 21:59:43.10 -5\nd: 1:30\nf: yes\nm: 0755\nx: 0x1F\nn: ~\nv: 1.10\n"
       "s: !!str 0755\nq: \"yes\"\n"},
      {"flow mcp_servers and skills", "mcp_servers: {mine: {command: x}}   # flow\nskills: {external_dirs: [/a]}\n"},
      {"block styles with comments",
       "mcp_servers:\n  # first\n  mine:\n    command: x\n    env: {A: '1'}\n\n# skills\nskills:\n  external_dirs:\n"
       "    - /a   # mine\n  other_key: true\n"},
      {"anchors and aliases elsewhere", "base: &b {k: v}\nuse: *b\nmcp_servers:\n  mine: *b\n"},
      {"CRLF and no final line break", "a: 1\r\nmcp_servers:\r\n  mine: {command: x}"},
      {"the bridge's server already there",
       "mcp_servers:\n  mine: {command: x}\n  other:\n    url: http://127.0.0.1:1/mcp/other\n",
       "mcp_servers:\n  mine: {command: x}\n"},
      {"an empty mapping the bridge fills", "mcp_servers: {}\nz: 1\n", "", "z: 1\n"},
  };
  const auto script = tmp.path() / "same.py";
  ft::spit(script, kSameForHermes);
  // A separate copy of the user's part, because the sync overwrites config.yaml and the script
  // needs both versions at once.
  const auto users = tmp.path() / "users.yaml";
  const auto manifest = manifest_of({skill("review")}, {server("other")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string own = c.users.empty() ? c.text : c.users;
    // A record left from the previous case would turn an `other` entry into the bridge's. It is
    // written again just for the case that has such an entry from the start.
    std::filesystem::remove(sidecar);
    if (!c.users.empty()) ft::spit(sidecar, "{\"slugs\": [\"other\"]}");
    ft::spit(config, c.text);
    ft::spit(users, own);
    ASSERT_TRUE(HermesSync::apply_in(home, manifest, loopback));
    const std::string synced = ft::slurp(config);
    const std::string check =
        "python3 " + script.string() + " " + users.string() + " " + config.string() + " " + (home / "skills").string();
    // A failed `assert` in the script ends Python with a non-zero status. The arguments are the
    // user's document, the synced one and the bridge's skills folder, in the order the script
    // reads them.
    EXPECT_EQ(std::system(check.c_str()), 0) << synced;
    ASSERT_TRUE(HermesSync::apply_in(home, manifest, loopback));
    EXPECT_EQ(ft::slurp(config), synced);
    ASSERT_TRUE(HermesSync::clear_in(home, loopback));
    const std::string expected = c.cleared.empty() ? own : c.cleared;
    // When nothing of substance is expected, the file itself must be gone, not left empty. This is
    // the path for the case that starts without content.
    if (hermes::is_blank(expected)) {
      EXPECT_FALSE(std::filesystem::exists(config)) << ft::slurp(config);
    } else {
      EXPECT_EQ(ft::slurp(config), expected);
    }
  }
}

}  // namespace

namespace {

// An install stopped after each of its writes (the note, ".env", "config.yaml"
// in that order) leaves files from which removal, or the next install and its
// removal, give back exactly the user's files.
TEST_F(HermesHome, AnInstallStoppedAfterAnyWriteStillGivesBackTheUsersFiles) {
  // The provider line has a comment and the key is the user's own, so a removal that worked from
  // values alone, or lost the note, would not give back the same bytes.
  const std::string users_config = "model:\n  provider: openrouter  # mine\n  default: x/y\nz: 1\n";
  const std::string users_env = "OPENAI_API_KEY=sk-users-own\n";
  const auto& host = hermes::HermesHost::instance();
  // The files a complete install leaves, taken from a scratch copy of the home.
  ft::spit(config, users_config);
  ft::spit(home / ".env", users_env);
  auto generated = host.generate_profile(inputs({"m1"}, "m1"));
  ASSERT_TRUE(generated);
  ASSERT_TRUE(host.install_profile(generated->path));
  // These three texts are the material for the stops below: a half-finished install is built by
  // writing some of them next to the user's originals.
  const std::string note = ft::slurp(home / ".veltranquist-profile.json");
  const std::string ours_env = ft::slurp(home / ".env");
  const std::string ours_config = ft::slurp(config);

  // `env` and `config` are the contents on disk at the moment of the stop. The note has no field,
  // because it is written first and so is present at every stop.
  struct Stop {
    const char* after;
    std::string env;
    std::string config;
  };
  // Each row moves one more file from the user's version to the bridge's, following the order of
  // the writes. Changing that order in the install makes these rows describe states that no longer
  // occur.
  const std::vector<Stop> stops = {
      {"the note", users_env, users_config},
      {".env", ours_env, users_config},
      {"config.yaml", ours_env, ours_config},
  };
  for (const auto& stop : stops) {
    // Three stops, each with and without a second install, make six runs. All three files are
    // written afresh at the start of a run, so none depends on the one before.
    for (const bool reinstall : {false, true}) {
      SCOPED_TRACE(std::string(stop.after) + (reinstall ? ", then installed again" : ""));
      ft::spit(home / ".veltranquist-profile.json", note);
      ft::spit(home / ".env", stop.env);
      ft::spit(config, stop.config);
      if (reinstall) {
        // The second install meets a note that is already there and files that may hold the
        // bridge's own values. It must not note those as the user's, or removal would put back the
        // gateway's model and key.
        auto again = host.generate_profile(inputs({"m1"}, "m1"));
        ASSERT_TRUE(again);
        ASSERT_TRUE(host.install_profile(again->path));
        EXPECT_EQ(ft::slurp(config), ours_config);
      }
      ASSERT_TRUE(host.remove_profile());
      EXPECT_EQ(ft::slurp(config), users_config);
      EXPECT_EQ(ft::slurp(home / ".env"), users_env);
      EXPECT_FALSE(std::filesystem::exists(home / ".veltranquist-profile.json"));
    }
  }
}

}  // namespace
