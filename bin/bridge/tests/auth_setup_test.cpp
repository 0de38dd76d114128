// The credential setup operations on a temporary home: the token checks, the
// configuration written through the locked edit (comments kept), the state
// forgotten on a gateway change.
#include <gtest/gtest.h>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/setup.hpp>

#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace setup = veltranquist_bridge::auth::setup;
using vb::fsutil_test::mode_of;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
namespace fs = std::filesystem;

// A well-formed PAT of exactly `n` bytes.
std::string pat_of(std::size_t n) {
  std::string t = "vqb_pat_abc.";
  t.resize(n, 's');
  return t;
}

struct SetupEnv {
  vb::home_test::TempHome home{false};

  fs::path state(std::string_view name) const { return home.metadata_dir() / std::string(name); }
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
  for (const auto& c : cases) {
    auto r = setup::login(c.token, std::nullopt);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(r.error().is<setup::SetupError::Token>());
  }
  EXPECT_FALSE(fs::exists(env.home.config_dir()));
}

TEST(SetupLogin, WritesTheTrimmedTokenAndThePatConfigurationKeepingComments) {
  SetupEnv env;
  env.home.write_config("# my settings\ngateway_url = \"https://gw.example\" # ours\n\n[session]\nenabled = true\n\n"
                        "[claude]\nauth_scheme = \"bearer\" # kept\n");
  const std::string token = pat_of(40);
  auto r = setup::login("  " + token + "\n", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pat_file, env.home.pat_file());
  EXPECT_EQ(slurp(env.home.pat_file()), token);
  EXPECT_EQ(mode_of(env.home.pat_file()), 0600u);
  EXPECT_EQ(mode_of(env.home.config_file()), 0600u);
  const std::string text = env.config_text();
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
  ASSERT_TRUE(setup::login(pat_of(40), "https://gw.example:443/tenant/"));
  for (auto name : {"mcp-servers.json", "last-sync.json", "user.json"}) EXPECT_TRUE(fs::exists(env.state(name))) << name;
  ASSERT_TRUE(setup::login(pat_of(40), "https://other.example"));
  for (auto name : {"mcp-servers.json", "last-sync.json", "user.json"}) EXPECT_FALSE(fs::exists(env.state(name))) << name;
  EXPECT_EQ(env.home.load_config().gateway(), "https://other.example");
}

TEST(SetupLogin, BrokenConfigurationsAreRefusedByName) {
  SetupEnv env;
  env.home.write_config("gateway_url = = \n");
  auto broken = setup::login(pat_of(40), std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<setup::SetupError::ConfigRead>()) << broken.error().message();
  env.home.write_config("gateway_url = 5\n");
  auto number = setup::session_setup(std::nullopt);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), env.home.config_file().string() + ": gateway_url must be a nonempty string");
  auto empty = setup::set_gateway_url(" \t");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "gateway_url is empty");
}

TEST(SetupSession, EachSetupIsANewGenerationInPlaceOfThePat) {
  SetupEnv env;
  ASSERT_TRUE(setup::login(pat_of(40), "https://gw.example"));
  ASSERT_TRUE(setup::session_setup(std::nullopt));
  const auto first = env.home.load_config();
  ASSERT_TRUE(first.session_enabled());
  EXPECT_FALSE(first.pat);
  EXPECT_EQ(first.gateway(), "https://gw.example");
  EXPECT_TRUE(fs::exists(env.home.pat_file()));
  ASSERT_TRUE(setup::session_setup(std::nullopt));
  EXPECT_NE(env.home.load_config().session->generation, first.session->generation);
  ASSERT_TRUE(setup::set_gateway_url(" https://gw.example/v2 "));
  const auto back = env.home.load_config();
  EXPECT_FALSE(back.session);
  ASSERT_TRUE(back.pat);
  EXPECT_EQ(back.gateway(), "https://gw.example/v2");
}

}  // namespace
