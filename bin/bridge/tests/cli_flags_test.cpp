#include <gtest/gtest.h>

#include <veltranquist_bridge/cli/flags.hpp>

namespace cli = veltranquist_bridge::cli;

TEST(CliFlags, CheckTable) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"b", "sync", "--interval", "--watch"}, "`--interval` needs a value but was followed by the flag `--watch`"},
      {{"b", "sync", "--interval"}, "`--interval` needs a value"},
      {{"b", "sync", "--interval", "30", "--watch"}, ""},
      {{"b", "login", "tok", "extra"}, "unexpected argument `extra`"},
      {{"b", "login", "tok", "--gateway", "https://gw"}, ""},
      {{"b", "credential-helper", "--host=codex"}, ""},
      {{"b", "credential-helper", "--host", "codex"}, ""},
      {{"b", "credential-helper", "--host="}, "unknown flag `--host=`"},
      {{"b", "credential-helper", "--host==codex"}, ""},
      {{"b", "credential-helper", "--nope=codex"}, "unknown flag `--nope=codex`"},
      {{"b", "uninstall", "--host=codex"}, "unknown flag `--host=codex`"},
      {{"b", "uninstall", "--purge=yes"}, "unknown flag `--purge=yes`"},
      {{"b", "sync", "-"}, "unexpected argument `-`"},
      {{"b", "oauth-client", "status"}, ""},
      {{"b", "update", "-y"}, ""},
      {{"b", "status", "-x"}, "unknown flag `-x`"},
  };
  for (const auto& c : cases) {
    auto spec = cli::command_flags(c.args[1]);
    ASSERT_TRUE(spec) << c.args[1];
    auto r = cli::check_flags(c.args, *spec);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.args[1] << " " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.args[1];
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_FALSE(cli::command_flags("nope"));
  EXPECT_FALSE(cli::command_flags(""));
}
