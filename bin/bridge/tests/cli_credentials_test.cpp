// `credential-helper` and `oauth-client` as agents and users run them: through
// the dispatcher, against the local test gateway, in a temporary home.
#include <gtest/gtest.h>

#include <algorithm>

#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/credential_helper.hpp>
#include <veltranquist_bridge/proxy/scoped_token.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>

#include "cli_run_support.hpp"
#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace po = veltranquist_bridge::auth::plugin_oauth;
using vb::cli_test::run;
using veltranquist_models::HostKind;
using vq_test_gateway::Reply;

// Fixed sample credentials: the first is what the signed-in home holds, the second is what the
// test gateway returns for it.
const std::string kPat = "vqb_pat_demo.0123456789abcdef0123456789abcdef";
const std::string kJwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEifQ.";

// A signed-in home: the PAT in its variable and a gateway that exchanges it.
struct SignedIn {
  // Declared first, because the constructor needs the home's gateway address for both the
  // configuration and the reply. Registering the reply here lets a test run commands straight
  // away.
  vb::home_test::TempHome home;
  vb::fsutil_test::ScopedEnv pat{vb::brand::get().env("PAT"), kPat};
  SignedIn() {
    home.write_config("gateway_url = \"" + home.origin() + "\"\n");
    home.gw().on("POST", "/v1/auth/bridge/pat",
                 Reply::text(200, R"({"token":")" + kJwt + R"(","ttl":3600})", "application/json"));
  }
};

// Builds the expected text with the same function the command uses, so these comparisons check the
// message and the line end. The escaping itself is checked against a literal in
// ErrorEnvelopeEscapesTheMessage.
std::string envelope(const std::string& message) { return vb::cli::credential_helper::error_json(message) + "\n"; }

TEST(CredentialHelperCommand, RefusedHostsAreOneErrorObjectOnStandardError) {
  // A bare home in which no loopback secret was ever created, so even a valid host id fails, with
  // 70 instead of 64.
  vb::home_test::TempHome home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // empty: the flag check refused before the command ran
  };
  const std::string unavailable =
      "loopback secret unavailable: loopback secret unavailable; proxy has not been "
      "started; start the bridge once to mint it";
  // Host ids are matched exactly: "Codex" is unknown although "codex" is valid. A missing or empty
  // value, or a flag in its place, never reaches the command.
  const Case cases[] = {
      {{"credential-helper"}, 64, envelope("missing required --host <id>")},
      {{"credential-helper", "--host", "Codex"}, 64, envelope("unknown host id `Codex`")},
      {{"credential-helper", "--host=claude code"}, 64, envelope("unknown host id `claude code`")},
      {{"credential-helper", "--host"}, 64, ""},
      {{"credential-helper", "--host", "--verbose"}, 64, ""},
      {{"credential-helper", "--host="}, 64, ""},
      {{"credential-helper", "--host", "claude-code"}, 70, envelope(unavailable)},
      {{"credential-helper", "--host=hermes"}, 70, envelope(unavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto o = run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    } else {
      // The exact wording of a flag refusal is left open; it only must not look like the command's
      // error object.
      EXPECT_EQ(o.err.find(R"({"error")"), std::string::npos) << o.err;
    }
  }
}

TEST(CredentialHelperCommand, AgentsGetTheirHostTokenAndClaudeDesktopTheGatewayCredential) {
  SignedIn env;
  // Creates the loopback secret before any command runs. The expected host tokens are computed
  // from this same value.
  const auto secret = vb::proxy::secret::proxy_init().value();
  for (auto kind : {HostKind::ClaudeCode, HostKind::Codex, HostKind::OpenCodeCli, HostKind::Hermes}) {
    const std::string id(veltranquist_models::bridge::host::as_str(kind));
    auto o = run({"credential-helper", "--host", id});
    EXPECT_EQ(o.status, 0) << id;
    EXPECT_EQ(o.out, vb::proxy::scoped_token::host_token(secret, kind) + "\n") << id;
    EXPECT_EQ(o.err, "") << id;
  }
  // The first occurrence decides.
  EXPECT_EQ(run({"credential-helper", "--host=codex", "--host", "hermes"}).out,
            vb::proxy::scoped_token::host_token(secret, HostKind::Codex) + "\n");
  // The agents' tokens come from the local secret alone, so the gateway has not been contacted up
  // to this point.
  EXPECT_TRUE(env.home.gw().requests().empty());

  auto desktop = run({"credential-helper", "--host", "claude-desktop"});
  EXPECT_EQ(desktop.status, 0) << desktop.err;
  // The comparison stops before the ttl number, so its value is not fixed here.
  EXPECT_TRUE(desktop.out.starts_with(R"({"token":")" + kJwt + R"(","ttl":)")) << desktop.out;
  EXPECT_NE(desktop.out.find(R"(,"headers":{)"), std::string::npos) << desktop.out;
  EXPECT_TRUE(desktop.out.ends_with("}\n")) << desktop.out;
}

TEST(CredentialHelperCommand, ClaudeDesktopFailures) {
  vb::home_test::TempHome home;
  home.write_config("gateway_url = \"" + home.origin() + "\"\n");
  auto none = run({"credential-helper", "--host", "claude-desktop"});
  // Without a credential the status is 5, while the unreadable configuration below gives 1.
  EXPECT_EQ(none.status, 5);
  EXPECT_TRUE(none.err.starts_with(R"({"error":")")) << none.err;
  EXPECT_EQ(none.out, "");

  // A configuration that does not parse is answered like every other error:
  // one error object on standard error.
  home.write_config("gateway_url = = \n");
  auto broken = run({"credential-helper", "--host", "claude-desktop"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with(R"({"error":")")) << broken.err;
  EXPECT_TRUE(broken.err.ends_with("\"}\n")) << broken.err;
  // Together with the check on the ending, this proves that the whole error is a single line.
  EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 1) << broken.err;
  // The message has to name the configuration file, so the user can tell what to repair.
  EXPECT_NE(broken.err.find(vb::brand::get().config_file_name), std::string::npos) << broken.err;
  EXPECT_EQ(broken.out, "");
}

TEST(CredentialHelper, ErrorEnvelopeEscapesTheMessage) {
  EXPECT_EQ(vb::cli::credential_helper::error_json("say \"hi\"\n\tto \\ me\x01"),
            R"({"error":"say \"hi\"\n\tto \\ me\u0001"})");
}

TEST(OAuthClientCommand, StatusBeforeAndAfterRotationNeverShowsTheSecret) {
  SignedIn env;
  // Computed after the temporary home is set up, so that the path belongs to it.
  const std::string path_line = "creds path: " + po::creds_path()->string() + "\n";
  const std::string unprovisioned =
      path_line + "status: not provisioned (run `bridge sync` once or `oauth-client rotate`)\n";
  // The bare command must behave exactly like the status subcommand.
  for (auto args : {std::vector<std::string>{"oauth-client"}, {"oauth-client", "status"}}) {
    auto o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, unprovisioned);
  }

  // The reply carries a client secret, so the search at the end of the test has something to find
  // if any output leaks it.
  env.home.gw().on(
      "POST", "/v1/auth/bridge/oauth-client",
      Reply::text(200,
                  R"({"client_id":"client-7","client_secret":"s3cret-value","scopes":["hook:govern","hook:track"],)"
                  R"("token_endpoint":")" +
                      env.home.origin() + R"(/oauth/token"})",
                  "application/json"));
  auto rotated = run({"oauth-client", "rotate"});
  EXPECT_EQ(rotated.status, 0) << testing::PrintToString(rotated.diags);
  EXPECT_EQ(rotated.out,
            "Rotated OAuth client secret for client-7\nscopes: hook:govern hook:track\n"
            "token endpoint: " +
                env.home.origin() + "/oauth/token\n");
  // Shows the values stored by the rotation: the same client, endpoint and scopes, now after the
  // path line.
  auto shown = run({"oauth-client"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, path_line + "client_id: client-7\ntoken endpoint: " + env.home.origin() +
                           "/oauth/token\nscopes: hook:govern hook:track\n");
  // Searches both streams of both commands for the start of the secret, so a shortened form that
  // keeps those characters is caught too.
  for (const auto& o : {rotated, shown}) EXPECT_EQ((o.out + o.err).find("s3cret"), std::string::npos);
}

TEST(OAuthClientCommand, Refusals) {
  vb::home_test::TempHome home;
  home.write_config("gateway_url = \"" + home.origin() + "\"\n");
  auto unknown = run({"oauth-client", "renew"});
  EXPECT_EQ(unknown.status, 64);
  EXPECT_TRUE(unknown.said("unknown oauth-client subcommand: renew"));
  EXPECT_TRUE(
      unknown.err.ends_with("usage: " + std::string(vb::brand::get().slug) + " oauth-client [status | rotate]\n"))
      << unknown.err;
  // A surplus word is refused even after a valid subcommand.
  EXPECT_EQ(run({"oauth-client", "status", "now"}).status, 64);

  // No credential to ask the gateway with.
  auto rotate = run({"oauth-client", "rotate"});
  // The command line is correct here, so the failure is 1 and not 64.
  EXPECT_EQ(rotate.status, 1);
  // Must hold before back() is called on the list.
  ASSERT_FALSE(rotate.diags.empty());
  EXPECT_TRUE(rotate.diags.back().starts_with("oauth-client rotate: ")) << rotate.diags.back();
  // Neither the refused words nor the rotation without a credential sent anything to the gateway.
  EXPECT_TRUE(home.gw().requests().empty());
}

}  // namespace
