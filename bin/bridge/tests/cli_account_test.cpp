// `login`, `logout`, `clean`, `status` and `whoami` as a user runs them:
// through the dispatcher, against the local test gateway, in a temporary home.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/auth/plugin_oauth/secret_store.hpp>
#include <veltranquist_bridge/cli/login/login.hpp>
#include <veltranquist_bridge/cli/login/pasted_code.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>

#include <vq_test_gateway/bridge_feedback.hpp>

#include <veltranquist_bridge/feedback/credentials.hpp>

#include "cli_run_support.hpp"
#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace cli = veltranquist_bridge::cli;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vq_test_gateway::Reply;
namespace fs = std::filesystem;

// A prefix, a dot and a secret of 32 characters, 45 characters in total. The tests derive a
// truncated token from it, so its length matters.
const std::string kPat = "vqb_pat_demo.0123456789abcdef0123456789abcdef";

using vb::cli_test::run;

// A temporary home whose gateway already answers the token exchange and whoami, the two requests
// that the account commands share. Tests add or replace routes through home.gw() afterwards.
struct AccountEnv {
  vb::home_test::TempHome home;
  AccountEnv() {
    home.gw().on(
        "POST", "/v1/auth/bridge/pat",
        Reply::text(200, R"({"token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEifQ.","ttl":3600})", "application/json"));
    home.gw().on("GET", "/v1/bridge/whoami",
                 Reply::text(200, R"({"user_id":"u-1","email":"a@b.example","roles":[],"seat":{"tier":"pro"}})",
                             "application/json"));
  }
  // Adds up the recorded requests whose method and target both match exactly. A target with a
  // query string would not be counted under its bare path.
  std::size_t count(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : home.gw().requests()) n += r.method == method && r.target == path;
    return n;
  }
};

TEST(LoginCommand, StoresTheTrimmedTokenAndReportsTheFollowUps) {
  AccountEnv env;
  // The feedback routes know the consumer u-1, the same id that whoami answers with, so the
  // enrolment that follows a login can succeed.
  vq_test_gateway::bridge::serve_feedback(env.home.gw(), {.consumer_id = "u-1"});
  // The comment line and the trailing comment are there to show that login edits the file in
  // place: the old text must come back unchanged, with the [pat] section added to it.
  env.home.write_config("# mine\ngateway_url = \"" + env.home.origin() + "\" # local\n");
  auto o = run({"login", "  " + kPat + "\n"});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(slurp(env.home.pat_file()), kPat);
  EXPECT_EQ(vb::fsutil_test::mode_of(env.home.pat_file()), 0600u);
  const std::string text = slurp(env.home.config_file());
  EXPECT_TRUE(text.starts_with("# mine\ngateway_url = \"" + env.home.origin() + "\" # local\n")) << text;
  EXPECT_NE(text.find("[pat]\nfile = \"" + env.home.pat_file().string() + "\""), std::string::npos) << text;
  const std::string slug(vb::brand::get().slug);
  // The complete output is compared, so the order of the lines counts as well. The last one
  // appears because no terminal is attached: the repair of host profiles is skipped and the user
  // is told which command does it.
  EXPECT_EQ(o.out,
            "Stored PAT for " + slug +
                " helper.\n"
                "  config: " +
                env.home.config_file().string() +
                "\n"
                "  secret: " +
                env.home.pat_file().string() +
                " (0600)\n"
                "Next: run `" +
                slug +
                "` to fetch a JWT.\n"
                "Device device-1 enrolled for installation feedback\n"
                "Not a terminal \u2014 skipping host-profile repair. Run `install --apply` to refresh any profile "
                "whose loopback secret has moved on.\n");
  // The device is enrolled for the signed-in user, labelled with the host name.
  EXPECT_EQ(env.count("GET", "/v1/bridge/whoami"), 1u);
  EXPECT_EQ(env.count("POST", "/v1/bridge/device"), 1u);
  // The enrolment is loaded back from disk by the gateway's origin, which shows that it was stored
  // and not merely printed.
  auto root = vb::config::paths::dirs::bridge_metadata_dir().value() / "feedback";
  auto enrolled = vb::feedback::Enrollment::load(root, env.home.origin());
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  EXPECT_EQ(enrolled->consumer_id.as_str(), "u-1");
}

// Standard input on a terminal for the scope of one test.
struct TerminalStdin {
  // Members are initialised before the constructor's body runs, so this copy still refers to the
  // real standard input when the body replaces it.
  int saved = ::dup(STDIN_FILENO);
  // The master side stays open as long as the object lives, because closing it would hang up the
  // terminal behind standard input. O_NOCTTY keeps it from becoming the controlling terminal of
  // the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  TerminalStdin() {
    ::grantpt(master);
    ::unlockpt(master);
    // The slave can be opened only after grantpt and unlockpt. Once it has been duplicated onto
    // standard input, the extra descriptor is no longer needed and is closed.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::dup2(slave, STDIN_FILENO);
    ::close(slave);
  }
  // Standard input is put back before the saved copy is closed; the other way round there would be
  // nothing left to restore it from.
  ~TerminalStdin() {
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(master);
  }
};

// The test walks through a whole life cycle: log in, enrol one host, replace the loopback secret,
// then log in again at a terminal and expect the host's token file to follow.
TEST(LoginCommand, AtATerminalProfilesWithAnOlderSecretAreRepaired) {
  AccountEnv env;
  vq_test_gateway::bridge::serve_feedback(env.home.gw(), {.consumer_id = "u-1"});
  env.home.write_config("gateway_url = \"" + env.home.origin() + "\"\n");
  env.home.gw().on("GET", "/v1/bridge/profile",
                   Reply::text(200, R"({"inference_gateway_base_url":"https://gw.example/v1","auth_scheme":"bearer"})",
                               "application/json"));
  ASSERT_EQ(run({"login", kPat}).status, 0);
  ASSERT_TRUE(vb::proxy::secret::proxy_init());  // as a proxy that has run once leaves it
  auto enrolled = run({"install", "--host", "opencode-cli"});
  ASSERT_NE(enrolled.out.find("[ok      ] OpenCode CLI"), std::string::npos) << enrolled.out;
  const fs::path token =
      env.home.dir.path() / "config" / "opencode" / (std::string(vb::brand::get().short_name) + ".token");
  ASSERT_TRUE(fs::exists(token)) << token;
  // Kept for comparison after the second login, because only a changed token shows that the repair
  // really rewrote the profile.
  const std::string written = slurp(token);
  // The secret moved on: the profile's token is from an earlier one.
  ASSERT_TRUE(vb::proxy::secret::reset());

  // The optional lets the test end the terminal right after the command, before the assertions
  // run. It is built in place because a temporary copied into it would restore and close the same
  // descriptors a second time.
  std::optional<TerminalStdin> terminal{std::in_place};
  auto o = run({"login", kPat});
  terminal.reset();
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out.find("Not a terminal"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("host profiles re-applied:\n"), std::string::npos) << o.out;
  EXPECT_NE(slurp(token), written);

  // Nothing stale: nothing printed about profiles.
  terminal.emplace();
  // The login before this one brought the profile up to date, so the same command at the same kind
  // of terminal has nothing to repair and stays silent about it.
  auto again = run({"login", kPat});
  terminal.reset();
  EXPECT_EQ(again.out.find("host profiles"), std::string::npos) << again.out;
}

TEST(LoginCommand, RefusedTokensAndStandardInput) {
  AccountEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string diag;
  };
  // A malformed token exits with 1 and missing input with 64. The forty x's are long enough but
  // have no dot, and the token cut to 39 characters has its dot but just 26 of the 32 secret
  // characters. In the third case a good token follows an empty line and is still not found, so
  // the first line is the one that counts.
  const Case cases[] = {
      {{"login", "vqb_pat_" + std::string(40, 'x')},
       "",
       1,
       "login failed: token must contain a `.` separator (vqb_pat_<prefix>.<secret>)"},
      {{"login", kPat.substr(0, 39)}, "", 1, "login failed: token looks too short \u2014 did the copy get truncated?"},
      {{"login", "--stdin"}, "\n" + kPat + "\n", 64, "login --stdin: stdin carried no PAT"},
      {{"login", "--stdin"}, "", 64, "login --stdin: stdin carried no PAT"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args, c.input);
    EXPECT_EQ(o.status, c.status) << c.diag;
    EXPECT_TRUE(o.said(c.diag)) << c.diag;
  }
  // Checked after the loop, so it covers the refused attempts together: none of them may leave a
  // token file behind.
  EXPECT_FALSE(fs::exists(env.home.pat_file()));

  // --stdin wins over a positional token and a code.
  auto o = run({"login", "--stdin", "--code", "c-1", "--gateway", env.home.origin(), "vqb_pat_ignored.x"},
               "  " + kPat + " \n");
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(slurp(env.home.pat_file()), kPat);
  // With no request to the exchange route, the code given next to --stdin was ignored and not used
  // up. An exchange code may work just once, so redeeming it in passing would cost the user the
  // code.
  EXPECT_EQ(env.count("POST", "/v1/auth/bridge/session-pat"), 0u);
}

// The command run with `fd` as the process's standard input, read through the
// console stream itself rather than a test buffer.
vb::cli_test::Outcome run_reading_fd(std::vector<std::string> args, int fd) {
  // The original standard input is kept so that it can be put back once the command has run. An
  // assertion that left the function in between would leave later tests reading from the wrong
  // descriptor, so there is none.
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fd, STDIN_FILENO);
  args.insert(args.begin(), "quenvar-bridge");
  vb::cli_test::Outcome o;
  {
    // The capture has to exist before the command runs, since its events are what diags is filled
    // from. Its scope closes before standard input is restored.
    vb::obs::capture::Capture capture;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.status = cli::run_launch(args, cli::Launch{false});
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    for (const auto& e : capture.events()) {
      // Warnings alone are copied, so a message logged at another level will not be found in
      // diags.
      if (e.level == vb::obs::Level::Warn) o.diags.push_back(e.message);
    }
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  // Error and end-of-file flags stay set on a stream even after the descriptor beneath it has been
  // replaced. Without clearing both the C and the C++ stream, later reads in the same process
  // would fail at once.
  std::clearerr(stdin);
  std::cin.clear();
  return o;
}

TEST(LoginCommand, StandardInputThatCannotBeReadIsAReadFailure) {
  AccountEnv env;
  // A directory can be opened for reading, but read() on it fails with EISDIR. That gives a
  // genuine read error, which an empty or closed input would not. The exit status is the same as
  // for empty input, so the message is what sets the two apart.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto o = run_reading_fd({"login", "--stdin"}, dir);
  ::close(dir);
  EXPECT_EQ(o.status, 64);
  EXPECT_TRUE(o.said("login --stdin: could not read the PAT from stdin: Is a directory"))
      << testing::PrintToString(o.diags);
  EXPECT_FALSE(fs::exists(env.home.pat_file()));
}

TEST(LoginCommand, ExchangeCodeIsRedeemedAtTheGateway) {
  AccountEnv env;
  // The gateway answers the exchange with a token, and login then has to store it just like one
  // given on the command line.
  env.home.gw().on("POST", "/v1/auth/bridge/session-pat",
                   Reply::text(200, R"({"pat":")" + kPat + R"("})", "application/json"));
  auto o = run({"login", "--code", " c-123 ", "--device-name", "build box", "--gateway", env.home.origin()});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(slurp(env.home.pat_file()), kPat);
  // The requests are copied once and searched in that copy, so that both iterators and the end
  // they are compared with belong to the same container.
  const auto requests = env.home.gw().requests();
  const auto exchange = std::find_if(requests.begin(), requests.end(),
                                     [](const auto& r) { return r.target == "/v1/auth/bridge/session-pat"; });
  ASSERT_NE(exchange, requests.end());
  // The spaces around the code are trimmed, so " c-123 " is sent as "c-123", while the space
  // inside the device name is kept.
  EXPECT_EQ(exchange->body, R"({"code":"c-123","device_name":"build box"})");
  EXPECT_TRUE(exchange->header("x-session-id").value_or("").starts_with("sess_"));

  // Replaces the earlier answer for the same route. The gateway's own message has to reach the
  // user, because the status alone would not tell that the code had been used before.
  env.home.gw().on("POST", "/v1/auth/bridge/session-pat", Reply::text(400, R"({"message":"code already used"})"));
  auto used = run({"login", "--code", "c-123", "--gateway", env.home.origin()});
  EXPECT_EQ(used.status, 1);
  EXPECT_TRUE(
      used.said("login: could not redeem the exchange code: gateway returned status 400 Bad Request from "
                "session-pat: code already used"));
}

TEST(LoginCommand, InteractiveSignInNeedsATerminal) {
  // With a real terminal attached the command would begin an interactive sign-in and wait for
  // someone, so the test is skipped there.
  if (::isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
  AccountEnv env;
  auto o = run({"login", "--gateway", env.home.origin()});
  EXPECT_EQ(o.status, 1);
  const std::string slug(vb::brand::get().slug);
  EXPECT_TRUE(
      o.said("login: single sign-on failed: signing in interactively needs a terminal. Unattended, redeem an "
             "administrator-issued code with `" +
             slug + " login --code <exchange-code>`, or pipe a PAT into `" + slug + " login --stdin`"));
  // The terminal is checked before anything is sent, so a run that cannot be completed leaves no
  // trace at the gateway.
  EXPECT_TRUE(env.home.gw().requests().empty());
}

TEST(LoginCommand, PlainHttpToAnotherMachineIsWarnedAbout) {
  struct Case {
    const char* url;
    bool warned;
  };
  for (const Case c :
       {Case{"http://gw.example", true}, Case{"HTTP://10.0.0.1:8080/x", true}, Case{"https://gw.example", false},
        Case{"http://127.0.0.1:9", false}, Case{"http://localhost", false}, Case{"http://[::1]:80", false}}) {
    EXPECT_EQ(cli::login::clear_text_warning(c.url).has_value(), c.warned) << c.url;
  }
  EXPECT_EQ(*cli::login::clear_text_warning("http://gw.example"),
            "gateway http://gw.example is plain http to another machine: the personal access token would travel in "
            "clear \u2014 use https");
}

// Terminal colour codes and surrounding space are removed first. What remains is taken as a URL, a
// command line or a bare code, and text of several words counts as a command, which is why "two
// words" gets the message about --code.
TEST(LoginPastedCode, BareCodesCommandsAndCallbackUrls) {
  namespace pc = cli::login::pasted_code;
  struct Case {
    std::string pasted;
    std::optional<std::string> code;
    std::string error;
  };
  const std::string command_error =
      "that looks like a command but carries no `--code` \u2014 paste just the code, or the whole command the page "
      "displayed";
  // In the callback URL the code ends at the fragment, so "code=abc#frag" gives abc. The last
  // input consists of blanks and escape sequences and has nothing left after cleaning. Its literal
  // is split before the c, since a hex escape would otherwise swallow that letter as a digit.
  const Case cases[] = {
      {"\x1b[1;32mabc-123\x1b[0m\r\n", "abc-123", ""},
      {"quenvar-bridge login --code abc-123 --gateway https://gw", "abc-123", ""},
      {"quenvar-bridge login --code=abc-123", "abc-123", ""},
      {"quenvar-bridge login --code=", std::nullopt, command_error},
      {"quenvar-bridge login --code", std::nullopt, command_error},
      {"https://gw.example/cb?state=s&code=abc#frag", "abc", ""},
      {"https://gw.example/cb?error=access_denied#x", std::nullopt, "the sign-in was not approved (access_denied#x)"},
      {"https://gw.example/cb?state=s", std::nullopt,
       "that URL carries no `code` parameter \u2014 paste the code the page displayed"},
      {"two words", std::nullopt, command_error},
      {" \t\x1b[0m\x1b"
       "c \n",
       std::nullopt, "nothing pasted"},
  };
  for (const auto& c : cases) {
    auto r = pc::extract_code(c.pasted);
    // A case without a code expects the failure branch, and there the error text must match in
    // full.
    if (c.code) {
      ASSERT_TRUE(r) << c.pasted << ": " << r.error().message();
      EXPECT_EQ(*r, *c.code) << c.pasted;
    } else {
      ASSERT_FALSE(r) << c.pasted;
      EXPECT_EQ(r.error().message(), c.error) << c.pasted;
    }
  }
  // The bell disappears and the escape takes the character after it along, so the x behind "]"
  // remains, and the tab is kept. The literal is broken after \x07 because the b that follows
  // would be read as part of the number.
  EXPECT_EQ(pc::strip_terminal_noise("a\x07"
                                     "b\x1b]x\tc"),
            "abx\tc");
}

TEST(WhoamiCommand, PrintsTheGatewaysAnswerKeepingUnknownKeys) {
  AccountEnv env;
  env.home.write_config("gateway_url = \"" + env.home.origin() + "\"\n");
  // Without a stored token the command gives up before asking the gateway, and status 5 tells this
  // apart from status 3, used below when the gateway fails.
  auto none = run({"whoami"});
  EXPECT_EQ(none.status, 5);
  EXPECT_TRUE(env.home.gw().requests().empty());

  ASSERT_EQ(run({"login", kPat}).status, 0);
  auto o = run({"whoami"});
  ASSERT_EQ(o.status, 0);
  // The seat object must be printed with its nesting, and the members keep the gateway's order, so
  // the answer is passed through and not rebuilt from known fields.
  EXPECT_EQ(o.out,
            "{\n  \"user_id\": \"u-1\",\n  \"email\": \"a@b.example\",\n  \"roles\": [],\n  \"seat\": {\n"
            "    \"tier\": \"pro\"\n  }\n}\n");

  env.home.gw().on("GET", "/v1/bridge/whoami", Reply::text(502, ""));
  auto down = run({"whoami"});
  EXPECT_EQ(down.status, 3);
  EXPECT_TRUE(down.said("whoami failed: gateway returned status 502 Bad Gateway from whoami: no response body"));
}

// The status rows of a home with nothing in it, up to the organisation plugins.
std::string fresh_status(vb::home_test::TempHome& home, const fs::path& org) {
  return "config file: " + home.config_file().string() +
         "\n  present: false\n"
         "secret file: " +
         home.pat_file().string() +
         "\n  present: false\n"
         "oauth client creds: " +
         vb::auth::plugin_oauth::creds_path()->string() +
         "\n  present: false\n"
         "org-plugins: " +
         org.string() +
         "\n  last sync: (never)\n  plugins: 0\n  skills: 0\n  agents: 0\n"
         "sync schedule: not installed\n"
         "cowork session: (not detected)\n";
}

// Adds an organisation plugin folder and the OAuth client store to the account setup. The base
// class builds the home first, then org is derived from it, and org_var exports that path, so org
// has to stay declared ahead of org_var.
struct CredentialsEnv : AccountEnv {
  fs::path org = home.dir.path() / "org-plugins";
  vb::fsutil_test::ScopedEnv org_var{vb::brand::get().env("ORG_PLUGINS_SYSTEM"), org.string()};
  vb::auth::plugin_oauth::SecretStore& secrets = *vb::auth::plugin_oauth::secret_store::default_store();
  fs::path state(std::string_view name) const { return home.metadata_dir() / std::string(name); }
  // A Cowork session folder of Claude Desktop that can take plugins.
  fs::path cowork_session(std::string_view org) const {
    // The parameter hides the member of the same name: here org is the folder name of a Cowork
    // organisation, not the plugin directory. The returned path is the session folder, the parent
    // of cowork_plugins.
    const fs::path dir =
        home.dir.path() / "config" / "Claude-3p" / "local-agent-mode-sessions" / "acct-1" / std::string(org);
    fs::create_directories(dir / "cowork_plugins");
    return dir;
  }
};

// The same home is taken from empty to fully set up, then given one Cowork session and then two.
// The steps build on one another, so their order cannot be changed freely.
TEST(StatusCommand, ShowsThePathsWhatIsSetUpAndTheOrganisationPlugins) {
  CredentialsEnv env;
  auto fresh = run({"status"});
  EXPECT_EQ(fresh.status, 0);
  EXPECT_EQ(fresh.out, fresh_status(env.home, env.org));

  env.home.write_config("gateway_url = \"" + env.home.origin() + "\"\n");
  ASSERT_EQ(run({"login", kPat}).status, 0);
  ASSERT_TRUE(vb::auth::plugin_oauth::store_creds(
      env.secrets, {"client-1", "s3cret", "https://gw.example/token", {"hooks", "mcp"}, env.home.origin()}));
  // Hidden entries and stray files are planted among the real ones. alpha and beta are the two
  // plugins, with .trash skipped. one and two are the skills, since .draft is hidden and notes.txt
  // is no folder. a.md and c.MD are the agents, so the extension is matched in either case and
  // .b.md is left out.
  for (auto dir :
       {"alpha/skills/one", "alpha/skills/two", "alpha/skills/.draft", "alpha/agents", "beta", ".trash/skills/x"})
    fs::create_directories(env.org / dir);
  for (auto file :
       {"alpha/agents/a.md", "alpha/agents/.b.md", "alpha/agents/c.MD", "alpha/skills/notes.txt", "loose.md"})
    spit(env.org / file, "x");
  fs::create_directories(env.home.metadata_dir());
  spit(env.state("last-sync.json"), "{}");
  spit(env.state("user.json"), R"({"email":"dev@quenvar.example","name":"Dev"})");

  // The number of requests is remembered so that the test can show that status works from local
  // files alone and also answers when the gateway is down.
  const auto asked = env.home.gw().requests().size();
  auto o = run({"status"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "config file: " + env.home.config_file().string() +
                       "\n  present: true\n"
                       "secret file: " +
                       env.home.pat_file().string() +
                       "\n  present: true\n"
                       "oauth client creds: " +
                       vb::auth::plugin_oauth::creds_path()->string() +
                       "\n  present: true\n"
                       "  client_id: client-1\n  token endpoint: https://gw.example/token\n  scopes: hooks mcp\n"
                       "org-plugins: " +
                       env.org.string() +
                       "\n"
                       "  last sync: " +
                       env.state("last-sync.json").string() +
                       "\n"
                       "  identity: dev@quenvar.example\n  plugins: 2\n  skills: 2\n  agents: 2\n"
                       "sync schedule: not installed\n"
                       "cowork session: (not detected)\n");
  EXPECT_EQ(env.home.gw().requests().size(), asked);

  // The one Cowork session, with the keys that enable the plugins in it.
  const fs::path session = env.cowork_session("org-1");
  const std::string cowork = "cowork session: " + session.string() + "\n";
  const std::string keys = "  enable key: alpha@org-provisioned\n  enable key: beta@org-provisioned\n";
  // One plugin gives one key, built from its folder name and a fixed suffix. These rows come last
  // in the output, so comparing the ending is enough.
  auto o2 = run({"status"});
  EXPECT_TRUE(o2.out.ends_with(cowork + "  cowork_settings.json: (not written)\n" + keys)) << o2.out;
  // An empty object is enough to turn the row from "not written" into the path of the file.
  spit(session / "cowork_settings.json", "{}");
  EXPECT_TRUE(run({"status"})
                  .out.ends_with(cowork + "  cowork_settings.json: " + (session / "cowork_settings.json").string() +
                                 "\n" + keys));
  // Two sessions and nothing to choose between them: the reason, and no guess.
  env.cowork_session("org-2");
  auto two = run({"status"});
  EXPECT_EQ(two.status, 0);
  EXPECT_NE(two.out.find("\ncowork session: unresolved: several Cowork org sessions are usable"), std::string::npos)
      << two.out;
  EXPECT_EQ(two.out.find("enable key"), std::string::npos) << two.out;

  // A user record that is not JSON only loses its row.
  spit(env.state("user.json"), "{not json");
  auto broken = run({"status"});
  EXPECT_EQ(broken.status, 0);
  EXPECT_EQ(broken.out.find("identity"), std::string::npos) << broken.out;
  // clean also clears the stored OAuth client, so the credentials this test put into the default
  // secret store do not stay there.
  ASSERT_EQ(run({"clean"}).status, 0);
}

// The hand-written comment and the gateway line must survive, and with the [pat] section gone the
// file has to equal its state before the login byte for byte.
TEST(LogoutCommand, KeepsTheGatewayAndRemovesThePatTheCacheAndItsSection) {
  CredentialsEnv env;
  env.home.write_config("# mine\ngateway_url = \"" + env.home.origin() + "\"\n");
  ASSERT_EQ(run({"login", kPat}).status, 0);
  ASSERT_EQ(run({"whoami"}).status, 0);  // fills the bearer cache
  const auto cache = vb::auth::cache::cache_path().value();
  ASSERT_TRUE(fs::exists(cache));
  // This state file is written by hand here, since login does not need it; logout has to take it
  // away together with the token and the bearer cache.
  spit(env.state("mcp-servers.json"), "{}");

  auto o = run({"logout"});
  ASSERT_EQ(o.status, 0);
  const std::string paths =
      "  config: " + env.home.config_file().string() + "\n  secret: " + env.home.pat_file().string() + "\n";
  EXPECT_EQ(o.out, "Removed PAT.\n" + paths);
  EXPECT_EQ(slurp(env.home.config_file()), "# mine\ngateway_url = \"" + env.home.origin() + "\"\n");
  EXPECT_FALSE(fs::exists(env.home.pat_file()));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(env.state("mcp-servers.json")));

  // Nothing stored any more: the same lines, still a success.
  auto again = run({"logout"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Removed PAT.\n" + paths);
  // logout takes no arguments, so an extra word is a usage error with status 64 and is not
  // silently ignored.
  EXPECT_EQ(run({"logout", "now"}).status, 64);
}

// The expected text for a clean machine is built once and compared twice, on a new home and again
// after a full one has been wiped. That makes running clean repeatedly a success with the same
// answer.
TEST(CleanCommand, FreshMachineIsAlreadyCleanAndAFullOneIsWiped) {
  CredentialsEnv env;
  const std::string config = env.home.config_file().string(), pat = env.home.pat_file().string();
  const std::string already = "No config at " + config +
                              " (already clean)\n"
                              "No PAT at    " +
                              pat +
                              " (already clean)\n"
                              "Token cache cleared.\n"
                              "No OAuth client credentials (already clean).\n"
                              "Bridge is back to a fresh splash on next launch.\n";
  auto fresh = run({"clean"});
  EXPECT_EQ(fresh.status, 0);
  EXPECT_EQ(fresh.out, already);

  env.home.write_config("gateway_url = \"" + env.home.origin() + "\"\n");
  ASSERT_EQ(run({"login", kPat}).status, 0);
  ASSERT_TRUE(
      vb::auth::plugin_oauth::store_creds(env.secrets, {"client-1", "s3cret", "https://gw.example/token", {}, {}}));
  fs::create_directories(env.home.metadata_dir());
  // The content of these files does not matter, because clean is expected to remove them without
  // their being valid records.
  for (auto name : {"onboarded.json", "first-run.json", "user.json"}) spit(env.state(name), "{}");
  auto full = run({"clean"});
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.out, "Removed config: " + config + "\nRemoved PAT:    " + pat +
                          "\nToken cache cleared.\n"
                          "OAuth client credentials cleared.\nBridge is back to a fresh splash on next launch.\n");
  for (auto name : {"onboarded.json", "first-run.json", "user.json"}) EXPECT_FALSE(fs::exists(env.state(name))) << name;
  // value() would throw if loading had failed, so this asks for a successful load that finds no
  // credentials, not for a store that cannot be read.
  EXPECT_FALSE(vb::auth::plugin_oauth::load_creds(env.secrets).value());
  // status must not be able to tell the wiped home from a new one. This covers the configuration,
  // the token, the OAuth client and the identity row in a single comparison.
  EXPECT_EQ(run({"status"}).out, fresh_status(env.home, env.org));
  EXPECT_EQ(run({"clean"}).out, already);
}

}  // namespace
