/*
 * Runs whole command lines, given as tables of argument vectors, through the functions that read
 * flags from them. Both the program name and the command word are part of each vector, so a flag
 * counts only from the third element on. Vectors too short to reach that position, even empty
 * ones, must give no value.
 */
#include <veltranquist_bridge/cli/args.hpp>

#include <gtest/gtest.h>

namespace veltranquist_bridge::cli::args {
namespace {

using Argv = std::vector<std::string>;

TEST(ParseOptFlag, ValueAfterTheFirstOccurrence) {
  struct Case {
    Argv argv;
    std::optional<std::string> expected;
  } cases[] = {
      {{"bridge", "login", "--gateway", "https://a", "--gateway", "https://b"}, "https://a"},
      {{"bridge", "login", "--gateway"}, std::nullopt},
      {{"bridge", "login", "--gateway=https://a"}, std::nullopt},
      {{"bridge", "login", "--gateway", "--token"}, "--token"},
      // The command word and the program name are never flags.
      {{"--gateway", "login", "x"}, std::nullopt},
      {{"bridge", "--gateway", "x"}, std::nullopt},
      {{"bridge"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_opt_flag(c.argv, "--gateway"), c.expected);
}

// Pieces from repeated flags merge in first-seen order: "a" followed by " b ,a" gives a, b. A
// trailing flag with no value adds nothing.
TEST(ParseMultiFlag, SplitsTrimsAndDropsRepeats) {
  struct Case {
    Argv argv;
    std::vector<std::string> expected;
  } cases[] = {
      {{"bridge", "sync", "--host", "codex, ,opencode,codex"}, {"codex", "opencode"}},
      {{"bridge", "sync", "--host", "a", "--other", "--host", " b ,a", "--host"}, {"a", "b"}},
      // A value is consumed, not read as a flag name.
      {{"bridge", "sync", "--host", "--host", "x"}, {"--host"}},
      {{"bridge", "sync", "--host", ",,"}, {}},
      {{"bridge", "sync"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_multi_flag(c.argv, "--host"), c.expected);
}

TEST(HasFlag, ExactMatchAfterTheCommandWord) {
  EXPECT_TRUE(has_flag(Argv{"bridge", "status", "--json"}, "--json"));
  EXPECT_FALSE(has_flag(Argv{"bridge", "status", "--json=1"}, "--json"));
  // Here the flag stands where the command word belongs.
  EXPECT_FALSE(has_flag(Argv{"bridge", "--json"}, "--json"));
  EXPECT_FALSE(has_flag(Argv{}, "--json"));
}

}  // namespace
}  // namespace veltranquist_bridge::cli::args
