// Where `oauth-client rotate`, the program itself, keeps the OAuth client's
// secret: in the session's Secret Service (GNOME Keyring on a private bus)
// when the session has one, else in the bridge's private files. Each process
// chooses for itself, so a later process finds the secret where it was put.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <vq_test_gateway/gateway.hpp>

#include "fsutil_test_support.hpp"
#include "keyring_test_support.hpp"
#include "program_run_support.hpp"
#include "quenvar_brand.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace pt = vb::program_test;
namespace fs = std::filesystem;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::TempDir;
using vq_test_gateway::Reply;

// Runs the bridge program as separate processes that share nothing but the directories and the
// session bus they are given, so a secret seen by a later run must have been stored by an earlier
// one. The constructor scripts the gateway's token and client replies; a test then calls run()
// with or without a bus address and looks at the printed status and at secret_files(). Rotation
// has to come before a status check that expects the client.
struct SecretStoreCommand : ::testing::Test {
  TempDir dir;
  vq_test_gateway::Gateway gateway;
  // Initialised from dir, so it must stay declared after it. The path has to lie under the
  // XDG_CONFIG_HOME that run() passes, or the file checks would look in the wrong place.
  fs::path secrets = dir / "config" / "quenvar" / "secrets";

  SecretStoreCommand() {
    fs::create_directories(dir / "home");
    spit(dir / "config.toml", "gateway_url = \"" + gateway.origin() + "\"\n");
    gateway.on("POST", "/v1/auth/bridge/pat",
               Reply::text(200, R"({"token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyLTEifQ.","ttl":3600,"headers":{}})",
                           "application/json"));
    gateway.on("POST", "/v1/auth/bridge/oauth-client",
               Reply::text(200,
                           R"({"client_id":"client-9","client_secret":"kr-s3cret-value","scopes":["hook:govern"],)"
                           R"("token_endpoint":")" +
                               gateway.origin() + R"(/oauth/token"})",
                           "application/json"));
  }

  // `bus`: the session bus address the program is given, if any.
  pt::ProgramRun run(std::vector<std::string> args, const std::string& bus = {}) const {
    const auto& brand = quenvar::brand();
    args.insert(args.begin(), QUENVAR_BRIDGE_PROGRAM);
    std::vector<std::string> env{"HOME=" + (dir / "home").string(),
                                 "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                 "XDG_STATE_HOME=" + (dir / "state").string(),
                                 "XDG_DATA_HOME=" + (dir / "data").string(),
                                 "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                 brand.env("CONFIG") + "=" + (dir / "config.toml").string(),
                                 brand.env("PAT") + "=vqb_pat_one",
                                 "PATH=/usr/bin:/bin"};
    // An empty address leaves the variable out of the list instead of setting it to an empty
    // string.
    if (!bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    return pt::run_program(dir.path(), args, env);
  }

  std::vector<fs::path> secret_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error_code overload a missing directory gives an end iterator instead of throwing,
    // so "no directory yet" and "no files" both return an empty list.
    for (const auto& e : fs::directory_iterator(secrets, ec)) out.push_back(e.path());
    return out;
  }
};

// The trailing newline makes the match cover the whole id: "client-90" would not pass.
const std::string kShown = "client_id: client-9\n";
const std::string kUnprovisioned = "status: not provisioned";

TEST_F(SecretStoreCommand, TheSessionKeyringHoldsTheSecretAndNoFileDoes) {
  VQ_REQUIRE_KEYRING_TOOLS();
  vb::keyring_test::PrivateBus bus(true);
  ASSERT_EQ(bus.error(), "");

  const auto rotated = run({"oauth-client", "rotate"}, bus.address());
  ASSERT_EQ(rotated.status, 0) << rotated.out << rotated.err;
  // Checked before any other run, so it reflects what the rotation alone left behind.
  EXPECT_TRUE(secret_files().empty());
  const auto shown = run({"oauth-client", "status"}, bus.address());
  EXPECT_NE(shown.out.find(kShown), std::string::npos) << shown.out << shown.err;
  // A process outside that session has no way to the secret.
  const auto outside = run({"oauth-client", "status"});
  EXPECT_NE(outside.out.find(kUnprovisioned), std::string::npos) << outside.out << outside.err;
  // Searches both streams for a prefix of the secret, so a shortened or partly masked value is
  // caught too.
  for (const auto& r : {rotated, shown, outside}) EXPECT_EQ((r.out + r.err).find("kr-s3cret"), std::string::npos);
}

TEST_F(SecretStoreCommand, WithoutASecretServiceTheBridgesFilesHoldIt) {
  VQ_REQUIRE_KEYRING_TOOLS();
  vb::keyring_test::PrivateBus empty_bus(false);  // a session bus with no Secret Service on it
  ASSERT_EQ(empty_bus.error(), "");
  // The same expectations hold for both cases: no address at all, and a reachable bus that lacks
  // the service.
  for (const std::string& bus : {std::string(), empty_bus.address()}) {
    SCOPED_TRACE(bus.empty() ? "no session bus" : "a bus without the service");
    // Clears the previous round's file; otherwise the second round could find the first one's
    // secret and pass without storing anything.
    fs::remove_all(secrets);
    const auto rotated = run({"oauth-client", "rotate"}, bus);
    ASSERT_EQ(rotated.status, 0) << rotated.out << rotated.err;
    const auto files = secret_files();
    // Fatal because files[0] is read below, and exactly one file shows that rotation leaves no
    // extra copy.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(vb::fsutil_test::mode_of(files[0]), 0600u);
    // Whole-content equality: an added newline or any wrapping around the value would fail.
    EXPECT_EQ(slurp(files[0]), "kr-s3cret-value");
    const auto shown = run({"oauth-client", "status"}, bus);
    EXPECT_NE(shown.out.find(kShown), std::string::npos) << shown.out << shown.err;
  }
}

}  // namespace
