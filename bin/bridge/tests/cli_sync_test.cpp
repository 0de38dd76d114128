#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <veltranquist_bridge/cli/sync.hpp>

namespace cli = veltranquist_bridge::cli;
namespace cs = veltranquist_bridge::cli::sync;
using veltranquist_bridge::sync::Freshness;

namespace {

std::expected<cs::SyncArgs, cs::IntervalError> parse(const std::vector<std::string>& argv) {
  auto flags = cli::check_flags(argv, *cli::command_flags("sync"));
  EXPECT_TRUE(flags) << flags.error().message();
  return cs::parse_sync_args(flags.value_or(cli::Flags{}));
}

}  // namespace

TEST(SyncArgsParsing, Table) {
  struct Case {
    std::vector<std::string> words;  // after "bridge sync"
    bool watch;
    std::uint64_t interval;
    bool allow_unsigned, force_replay, allow_tofu;
    Freshness freshness;
  };
  const std::vector<Case> cases = {
      {{}, false, 1800, false, false, false, Freshness::Memo},
      {{"--fresh"}, false, 1800, false, false, false, Freshness::Fresh},
      {{"--allow-unsigned", "--force-replay", "--allow-tofu"}, false, 1800, true, true, true, Freshness::Memo},
      {{"--allow-tofu"}, false, 1800, false, false, true, Freshness::Memo},
      {{"--watch"}, true, 1800, false, false, false, Freshness::Memo},
      {{"--watch", "--interval", "30"}, true, 60, false, false, false, Freshness::Memo},
      {{"--interval", "60"}, false, 60, false, false, false, Freshness::Memo},
      {{"--interval", "0"}, false, 60, false, false, false, Freshness::Memo},
      {{"--interval", "+900", "--watch"}, true, 900, false, false, false, Freshness::Memo},
      {{"--interval", "120", "--interval", "300"}, false, 120, false, false, false, Freshness::Memo},
      {{"--fresh", "--force-replay", "--interval", "18446744073709551615"},
       false,
       18446744073709551615ull,
       false,
       true,
       false,
       Freshness::Fresh},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"bridge", "sync"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    std::string label;
    for (const auto& w : c.words) label += w + " ";
    SCOPED_TRACE(label);
    auto parsed = parse(argv);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->watch, c.watch);
    EXPECT_EQ(parsed->interval_secs, c.interval);
    EXPECT_EQ(parsed->options.allow_unsigned, c.allow_unsigned);
    EXPECT_EQ(parsed->options.force_replay, c.force_replay);
    EXPECT_EQ(parsed->options.allow_tofu, c.allow_tofu);
    EXPECT_EQ(parsed->options.freshness, c.freshness);
    EXPECT_FALSE(parsed->options.cancel.is_cancelled());
  }
}

TEST(SyncArgsParsing, IntervalThatIsNoNumber) {
  struct Case {
    std::string value;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"abc", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"-5", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {" 60", "invalid digit found in string"},
      {"60s", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> argv = {"bridge", "sync", "--interval", c.value};
    auto parsed = parse(argv);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), "--interval: " + c.value + " is not a number of seconds (" + c.reason + ")");
  }
}

TEST(SyncArgsParsing, WatchPauseNeverWrapsToNothing) {
  using std::chrono::seconds;
  EXPECT_EQ(cs::watch_pause(60), seconds(60));
  EXPECT_EQ(cs::watch_pause(1800), seconds(1800));
  constexpr auto kLongest = static_cast<std::uint64_t>(seconds::max().count());
  EXPECT_EQ(cs::watch_pause(kLongest), seconds::max());
  // Past what a duration of seconds holds: the longest pause, not a negative one
  // that makes the loop run again at once.
  EXPECT_EQ(cs::watch_pause(kLongest + 1), seconds::max());
  EXPECT_EQ(cs::watch_pause(18446744073709551615ull), seconds::max());
  EXPECT_GT(cs::watch_pause(18446744073709551615ull), seconds::zero());
}
