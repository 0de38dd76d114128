// The credential setup operations on a temporary home: the token checks, the
// configuration written through the locked edit (comments kept), the state
// forgotten on a gateway change, sign-out racing another locked edit, clean.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <vq_test_gateway/bridge_content.hpp>

#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace setup = veltranquist_bridge::auth::setup;
namespace oauth = veltranquist_bridge::auth::plugin_oauth;
using vb::fsutil_test::mode_of;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
namespace fs = std::filesystem;

// A well-formed PAT of exactly `n` bytes.
std::string pat_of(std::size_t n) {
  // The fixed start is 12 bytes long, so `pat_of(39)` appends 27 letters. An `n` below 12 would
  // cut into the prefix and the token would no longer be well formed. The tests use 39 as the
  // longest refused length and 40 as the shortest accepted one.
  std::string t = "vqb_pat_abc.";
  t.resize(n, 's');
  return t;
}

// The setup operations are handed no path; they find the files of `home` by themselves, so it has
// to stay alive around each call. Secrets go to an in-memory store, which logout and clean receive
// as an argument.
struct SetupEnv {
  vb::home_test::TempHome home{false};
  oauth::secret_store::MemorySecretStore secrets;

  fs::path state(std::string_view name) const { return home.metadata_dir() / std::string(name); }
  // The content is a bare "{}" because the tests look only at whether these files are still there.
  // They are the state that belongs to one gateway: a login to another host, a logout and a clean
  // each have to drop it.
  void seed_gateway_state() const {
    fs::create_directories(home.metadata_dir());
    for (auto name : {"mcp-servers.json", "last-sync.json", "user.json"}) spit(state(name), "{}");
  }
  std::string config_text() const { return slurp(home.config_file()); }
};

TEST(SetupLogin, TokenChecksRunInOrderAndWriteNothingOnRefusal) {
  SetupEnv env;
  struct Case {
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {"vqa_pat_abc.xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "token must start with `vqb_pat_`"},
      {"vqb_pat_" + std::string(42, 'x'), "token must contain a `.` separator (vqb_pat_<prefix>.<secret>)"},
      {pat_of(39), "token looks too short \u2014 did the copy get truncated?"},
      {"  " + pat_of(39) + "\n", "token looks too short \u2014 did the copy get truncated?"},
  };
  // The last case measures the length after trimming: with its two spaces and newline the input
  // has 42 bytes and would pass a limit of 40, but the token inside has 39. The message must also
  // be exact, so a token refused by the wrong check fails here.
  for (const auto& c : cases) {
    auto r = setup::login(c.token, std::nullopt);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(r.error().is<setup::SetupError::Token>());
  }
  // Not even the folder is created, so the checks run before the first write.
  EXPECT_FALSE(fs::exists(env.home.config_dir()));
}

TEST(SetupLogin, WritesTheTrimmedTokenAndThePatConfigurationKeepingComments) {
  SetupEnv env;
  env.home.write_config(
      "# my settings\ngateway_url = \"https://gw.example\" # ours\n\n[session]\nenabled = true\n\n"
      "[claude]\nauth_scheme = \"bearer\" # kept\n");
  // This is the shortest token accepted. The surrounding spaces and newline are there to be
  // trimmed: the file must hold exactly these 40 bytes.
  const std::string token = pat_of(40);
  auto r = setup::login("  " + token + "\n", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pat_file, env.home.pat_file());
  EXPECT_EQ(slurp(env.home.pat_file()), token);
  EXPECT_EQ(mode_of(env.home.pat_file()), 0600u);
  EXPECT_EQ(mode_of(env.home.config_file()), 0600u);
  const std::string text = env.config_text();
  // No gateway was passed, so the configured one stays, together with its comments. The
  // `[session]` table has to go, because a PAT and a session are alternatives and login switches
  // to the PAT.
  EXPECT_NE(text.find("# my settings\ngateway_url = \"https://gw.example\" # ours\n"), std::string::npos) << text;
  EXPECT_NE(text.find("auth_scheme = \"bearer\" # kept"), std::string::npos) << text;
  EXPECT_EQ(text.find("[session]"), std::string::npos) << text;
  auto config = env.home.load_config();
  ASSERT_TRUE(config.pat && config.pat->file);
  EXPECT_EQ(*config.pat->file, env.home.pat_file().string());
  EXPECT_FALSE(config.session);
}

TEST(SetupLogin, WithoutAnyConfigurationTheBrandDefaultIsWritten) {
  SetupEnv env;
  ASSERT_TRUE(setup::login(pat_of(40), std::nullopt));
  EXPECT_EQ(env.home.load_config().gateway(), vb::brand::get().default_gateway_url);
}

TEST(SetupLogin, AnotherGatewayHostForgetsTheSyncedStateTheSameOriginKeepsIt) {
  SetupEnv env;
  env.home.write_config("gateway_url = \"https://gw.example\"\n");
  env.seed_gateway_state();
  // Port 443 is the default for https and a path is not part of an origin, so this address has the
  // same origin as the configured one and the synced files stay. The next login names another
  // host, and they go.
  ASSERT_TRUE(setup::login(pat_of(40), "https://gw.example:443/tenant/"));
  for (auto name : {"mcp-servers.json", "last-sync.json", "user.json"})
    EXPECT_TRUE(fs::exists(env.state(name))) << name;
  ASSERT_TRUE(setup::login(pat_of(40), "https://other.example"));
  for (auto name : {"mcp-servers.json", "last-sync.json", "user.json"})
    EXPECT_FALSE(fs::exists(env.state(name))) << name;
  EXPECT_EQ(env.home.load_config().gateway(), "https://other.example");
}

TEST(SetupLogin, BrokenConfigurationsAreRefusedByName) {
  SetupEnv env;
  env.home.write_config("gateway_url = = \n");
  // The doubled "=" is a syntax error, found while reading. The number written next is valid TOML
  // of the wrong type, and that message has to name the file and the key.
  auto broken = setup::login(pat_of(40), std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<setup::SetupError::ConfigRead>()) << broken.error().message();
  env.home.write_config("gateway_url = 5\n");
  auto number = setup::session_setup(std::nullopt);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), env.home.config_file().string() + ": gateway_url must be a nonempty string");
  // A value of blanks is trimmed to nothing and refused as empty. The file still holds the number
  // 5 here, yet the argument is what gets reported.
  auto empty = setup::set_gateway_url(" \t");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "gateway_url is empty");
}

TEST(SetupLogin, AGatewayTheConfigurationCouldNotLoadIsRefusedBeforeAnythingIsWritten) {
  SetupEnv env;
  // The exact text, comment included, is kept for comparison after the three refused calls below.
  const std::string before = "gateway_url = \"https://gw.example\" # mine\n";
  env.home.write_config(before);
  // The message quotes the value without its outer blanks, so trimming comes before validation.
  auto set = setup::set_gateway_url(" not a url ");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is<setup::SetupError::InvalidGateway>()) << set.error().message();
  EXPECT_EQ(set.error().message(),
            "gateway URL not a url is not valid: ValidatedUrl: must have a scheme (e.g., 'https://')");
  auto login = setup::login(pat_of(40), "http://");
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().is<setup::SetupError::InvalidGateway>()) << login.error().message();
  EXPECT_FALSE(fs::exists(env.home.pat_file())) << "a refused sign-in stores no token";
  // Unlike the first value, this one does have a scheme; having one is not enough to be accepted
  // as a gateway.
  auto session = setup::session_setup("javascript:alert(1)");
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().is<setup::SetupError::InvalidGateway>()) << session.error().message();
  EXPECT_EQ(env.config_text(), before);
  EXPECT_EQ(env.home.load_config().gateway(), "https://gw.example");
}

TEST(SetupSession, EachSetupIsANewGenerationInPlaceOfThePat) {
  SetupEnv env;
  ASSERT_TRUE(setup::login(pat_of(40), "https://gw.example"));
  // Without an argument the gateway of the earlier login is kept. The `[pat]` table leaves the
  // configuration but the token file stays on disk.
  ASSERT_TRUE(setup::session_setup(std::nullopt));
  const auto first = env.home.load_config();
  ASSERT_TRUE(first.session_enabled());
  EXPECT_FALSE(first.pat);
  EXPECT_EQ(first.gateway(), "https://gw.example");
  EXPECT_TRUE(fs::exists(env.home.pat_file()));
  ASSERT_TRUE(setup::session_setup(std::nullopt));
  // Nothing but the generation tells the second setup from the first, so it must change on each
  // call, even with the same gateway.
  EXPECT_NE(env.home.load_config().session->generation, first.session->generation);
  // Setting the gateway while a session is configured ends the session and brings the PAT table
  // back, with no token passed; the file is still there from the login. The address is trimmed and
  // its path kept.
  ASSERT_TRUE(setup::set_gateway_url(" https://gw.example/v2 "));
  const auto back = env.home.load_config();
  EXPECT_FALSE(back.session);
  ASSERT_TRUE(back.pat);
  EXPECT_EQ(back.gateway(), "https://gw.example/v2");
}

TEST(SetupLogout, KeepsTheGatewayAndRemovesCredentialsCacheAndState) {
  SetupEnv env;
  env.home.write_config("gateway_url = \"https://gw.example\" # keep me\n");
  ASSERT_TRUE(setup::login(pat_of(40), std::nullopt));
  env.seed_gateway_state();
  // No bearer was minted in this test, so the cache file is put there by hand to give logout
  // something to remove.
  const auto cache = vb::auth::cache::cache_path().value();
  fs::create_directories(cache.parent_path());
  spit(cache, "{}");
  auto r = setup::logout(env.secrets);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(env.home.pat_file()));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(env.state("last-sync.json")));
  // The text equals the one written before login, so logout takes out what login added and leaves
  // the user's line and comment alone.
  EXPECT_EQ(env.config_text(), "gateway_url = \"https://gw.example\" # keep me\n");

  // Only credential tables left: the file goes.
  env.home.write_config("[pat]\nfile = \"x\"\n\n[session]\nenabled = true\n");
  ASSERT_TRUE(setup::logout(env.secrets));
  EXPECT_FALSE(fs::exists(env.home.config_file()));
}

// "remove {pat}: remove {pat}: Is a directory" named the file twice.
TEST(SetupLogout, ATokenFileThatCannotBeRemovedIsNamedOnce) {
  SetupEnv env;
  ASSERT_TRUE(setup::login(pat_of(40), "https://gw.example"));
  const auto pat = env.home.pat_file();
  fs::remove(pat);
  // A folder with something in it stands where the token file was. A plain file removal fails on
  // it for any user, root included, which a permission change would not achieve.
  fs::create_directories(pat / "inside");
  auto r = setup::logout(env.secrets);
  ASSERT_FALSE(r);
  const std::string head = "remove " + pat.string() + ": ";
  EXPECT_TRUE(r.error().message().starts_with(head)) << r.error().message();
  // The search starts at position 1, past the copy at the front, so a hit would be a second
  // mention.
  EXPECT_EQ(r.error().message().find(head, 1), std::string::npos) << r.error().message();
}

TEST(SetupLogout, ACorruptOAuthClientRecordIsDiscardedWithAWarning) {
  SetupEnv env;
  ASSERT_TRUE(setup::login(pat_of(40), "https://gw.example"));
  const auto record = oauth::creds_path().value();
  fs::create_directories(record.parent_path());
  // The record cannot be parsed, yet it must not block signing out: logout succeeds, warns once,
  // deletes the record and still drops the PAT.
  spit(record, "{not json");
  vb::obs::capture::Capture capture;
  auto r = setup::logout(env.secrets);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(capture.with_message("discarding unreadable OAuth client credentials").size(), 1u);
  EXPECT_FALSE(env.home.load_config().pat);
}

// Another process pins a signing key through the locked edit while logout
// edits the same file; whichever runs second must see the other's change.
TEST(SetupLogout, APinWrittenByAnotherProcessAtTheSameMomentIsNeverLost) {
  SetupEnv env;
  // Which process takes the lock first is up to the scheduler, so one round proves little. Each of
  // the 60 rounds starts from a freshly written file and tries the race again.
  for (int i = 0; i < 60; ++i) {
    env.home.write_config("gateway_url = \"https://gw.example\"\n[pat]\nfile = \"p\"\n");
    spit(env.home.pat_file(), pat_of(40));
    const std::string key = vq_test_gateway::bridge::Signer().public_key();
    // The pipe is a starting gate. The child blocks in `read` until the parent writes a byte just
    // before its own logout, so the two edits begin close together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char byte = 0;
      ::close(go[1]);
      // The exit codes keep two failures apart: 2 means the start byte never came, 1 that the pin
      // was not written. The child closed its write end first, so a parent that dies gives it end
      // of file rather than an endless wait. `_exit` skips destructors and exit handlers, so the
      // child's copy of the test environment is not torn down.
      if (::read(go[0], &byte, 1) != 1) ::_exit(2);
      ::_exit(vb::config::trust::persist_pinned_pubkey("https://gw.example", key) ? 0 : 1);
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    auto out = setup::logout(env.secrets);
    int status = 0;
    // The child is reaped before logout's result is asserted. An early return would leave it
    // behind, and its edit must be finished before the file is read below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i << ": pin writer failed, status " << status;
    const std::string text = env.config_text();
    // Whichever edit ran last, the file must show both: the pin is there, the `[pat]` table is
    // gone, and the gateway is kept. An edit based on text read outside the lock would undo one of
    // them.
    ASSERT_NE(text.find("key = \"" + key + "\""), std::string::npos) << i << ":\n" << text;
    ASSERT_EQ(text.find("[pat]"), std::string::npos) << i << ":\n" << text;
    ASSERT_NE(text.find("gateway_url = \"https://gw.example\""), std::string::npos) << i << ":\n" << text;
  }
}

TEST(SetupClean, FreshMachineReportsNothingAndAFullOneEverything) {
  SetupEnv env;
  auto fresh = setup::clean(env.secrets);
  ASSERT_TRUE(fresh) << fresh.error().message();
  // The flags tell what was found before cleaning. An empty home is a success with nothing found,
  // not an error.
  EXPECT_FALSE(fresh->pat_existed || fresh->config_existed || fresh->oauth_existed);

  ASSERT_TRUE(setup::login(pat_of(40), "https://gw.example"));
  ASSERT_TRUE(oauth::store_creds(env.secrets,
                                 {"client-1", "secret", "https://gw.example/token", {"hook"}, "https://gw.example"}));
  env.seed_gateway_state();
  // This file is not among the seeded gateway state, so its removal shows that clean goes further
  // than forgetting one gateway.
  spit(env.state("first-run.json"), "{}");
  auto full = setup::clean(env.secrets);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(full->pat_existed && full->config_existed && full->oauth_existed);
  EXPECT_FALSE(fs::exists(env.home.config_file()));
  EXPECT_FALSE(fs::exists(env.state("first-run.json")));
  EXPECT_FALSE(fs::exists(env.state("user.json")));
  EXPECT_FALSE(oauth::load_creds(env.secrets).value());
  // The client record and the secret live in two places. An empty store shows that no secret stays
  // behind without its record.
  EXPECT_EQ(env.secrets.size(), 0u);

  auto status = setup::status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->config_exists || status->pat_exists || status->oauth_exists);
}

}  // namespace
