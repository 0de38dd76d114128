// The automatic update gate's admission rules, with a hand-driven clock and
// policy, and a permit's check and staging against the test gateway.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <vq_test_gateway/bridge_content.hpp>

#include <veltranquist_bridge/update/gate.hpp>
#include <veltranquist_bridge_testing/config/store/fake_tools.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace up = veltranquist_bridge::update;
namespace g = veltranquist_bridge::update::gate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using g::AutoUpdateDecision;
using g::AutoUpdatePolicy;
using g::Trigger;

// Both lambdas capture this, so the gate is tied to the object it was built in and a Driven must
// not be copied or moved. A test assigns now or decision between calls and the next begin sees the
// new value. The gate is declared last, so what its lambdas read exists before it and outlives it.
struct Driven {
  g::Clock::time_point now{};
  AutoUpdateDecision decision{AutoUpdateDecision::Delivered{AutoUpdatePolicy::Staged}};
  int policy_reads = 0;
  g::UpdateGate gate{[this] { return now; },
                     [this] {
                       ++policy_reads;
                       return decision;
                     }};
};

// Folds both results into one text so that tables can compare them. When the argument is a
// temporary, an admitted permit is released at the end of the calling statement, so asking this
// way does not leave the gate running.
std::string outcome(const std::expected<g::Permit, g::Skipped>& got) {
  return got ? "admitted" : got.error().message();
}

TEST(UpdateGate, AdmitsByTriggerCoolDownFromTheLastAdmittedStart) {
  const std::string recent = "an automatic update was attempted recently";
  struct Case {
    Trigger first;
    std::chrono::seconds later;
    Trigger second;
    std::string answer;
  };
  // The limits are inclusive: 1799s after an Unsupported start is refused and 1800s is admitted,
  // and a second Schedule passes at exactly 21600s, six hours. The cool-down belongs to the second
  // trigger: a Wake passes after 0s, yet a Wake start still holds back an Unsupported one 1799s
  // later.
  const Case cases[] = {
      {Trigger::Schedule, 3h, Trigger::Schedule, recent},
      {Trigger::Schedule, 3h, Trigger::Wake, "admitted"},
      {Trigger::Schedule, 21600s, Trigger::Schedule, "admitted"},
      {Trigger::Wake, 0s, Trigger::Wake, "admitted"},
      {Trigger::Unsupported, 1799s, Trigger::Unsupported, recent},
      {Trigger::Unsupported, 1800s, Trigger::Unsupported, "admitted"},
      {Trigger::Wake, 1799s, Trigger::Unsupported, recent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.first) << " then " << c.later.count() << "s later "
                                    << static_cast<int>(c.second));
    Driven d;
    { ASSERT_TRUE(d.gate.begin(c.first)); }  // the attempt ends when its permit goes
    EXPECT_FALSE(d.gate.running());
    d.now += c.later;
    EXPECT_EQ(outcome(d.gate.begin(c.second)), c.answer);
  }
}

TEST(UpdateGate, RefusesWhileRunningAndUnlessThePolicyStages) {
  Driven d;
  auto held = d.gate.begin(Trigger::Wake);
  ASSERT_TRUE(held);
  // Taken after the first admission, which may read the policy itself, so the comparison below
  // covers the refused call alone.
  const int reads = d.policy_reads;
  EXPECT_EQ(outcome(d.gate.begin(Trigger::Wake)), "an automatic update is already running");
  EXPECT_EQ(d.policy_reads, reads);  // refused before the policy is read

  // Each text names both the state and where it came from, so a policy of Disabled reads
  // differently from one that was never synced or could not be read.
  const std::pair<AutoUpdateDecision, std::string> policies[] = {
      {{AutoUpdateDecision::Withheld{}}, "automatic updates are off: withheld (no manifest synced yet)"},
      {{AutoUpdateDecision::Delivered{AutoUpdatePolicy::Disabled}},
       "automatic updates are off: Disabled (delivered by the gateway)"},
      {{AutoUpdateDecision::Unreadable{"bad json"}},
       "automatic updates are off: withheld (last-sync sentinel unreadable: bad json)"},
  };
  for (const auto& [decision, text] : policies) {
    // A fresh gate for each policy: with no earlier attempt and no permit held, the policy is the
    // one thing left that can refuse a Wake.
    Driven off;
    off.decision = decision;
    EXPECT_EQ(outcome(off.gate.begin(Trigger::Wake)), text);
    EXPECT_FALSE(off.gate.last_attempt());  // a refusal does not move the cool-down
  }
  EXPECT_EQ(AutoUpdateDecision{AutoUpdateDecision::Delivered{AutoUpdatePolicy::Staged}}.describe(),
            "Staged (delivered by the gateway)");
}

TEST(UpdateGate, OnlyOneOfConcurrentCallersIsAdmitted) {
  Driven d;
  std::atomic<int> admitted{0};
  std::atomic<int> running{0};
  // The admitted permit has to outlive its thread. Were it dropped when the lambda ends, the gate
  // would be free again, and since Wake has no cool-down a slower thread could be admitted too.
  // Each thread writes only its own slot and the vector is not resized, so the slots need no lock.
  std::vector<std::optional<g::Permit>> permits(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < permits.size(); ++i) {
    threads.emplace_back([&, i] {
      auto got = d.gate.begin(Trigger::Wake);
      if (got) {
        ++admitted;
        permits[i].emplace(std::move(*got));
      } else if (got.error().message() == "an automatic update is already running") {
        ++running;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
  // One admitted and seven told that an update is running make up all eight callers, so none was
  // refused for another reason.
  EXPECT_EQ(running.load(), 7);
}

TEST(UpdateGate, ACallerAdmittedWhileThePolicyIsReadKeepsTheGate) {
  std::optional<g::Permit> other;
  const g::UpdateGate* self = nullptr;
  int reads = 0;
  // The outer begin reads the policy, and that first read calls begin again. The nested call makes
  // read 2, skips the branch and is admitted, its permit kept in other. The outer call then gets
  // Staged as well, but must look at the running state again after the read, or two permits would
  // exist at once.
  const g::UpdateGate gate{[] { return g::Clock::time_point{}; },
                           [&] {
                             // Another caller is admitted while this one reads the file.
                             if (++reads == 1) other.emplace(self->begin(Trigger::Wake).value());
                             return AutoUpdateDecision{AutoUpdateDecision::Delivered{AutoUpdatePolicy::Staged}};
                           }};
  // The policy lambda reaches the gate through this pointer, so it must be set before the first
  // begin.
  self = &gate;
  EXPECT_EQ(outcome(gate.begin(Trigger::Wake)), "an automatic update is already running");
  ASSERT_TRUE(other);
  EXPECT_TRUE(gate.running());
  // Frees the gate although the outer call was refused in between: that refusal neither ended the
  // winner's attempt nor left a mark of its own.
  other.reset();
  EXPECT_FALSE(gate.running());
}

TEST(UpdateGate, ReadsThePolicyFromTheLastSyncRecord) {
  vb::home_test::TempHome home;
  EXPECT_EQ(g::auto_update_policy().describe(), "withheld (no manifest synced yet)");
  fs::create_directories(home.metadata_dir());
  vb::fsutil_test::spit(home.metadata_dir() / "last-sync.json", "{not json");
  // A record that exists but cannot be parsed is kept apart from a missing one, though both
  // withhold updates. Only the start of the text is compared, as the parser's own words follow it.
  const auto unreadable = g::auto_update_policy();
  EXPECT_TRUE(std::holds_alternative<AutoUpdateDecision::Unreadable>(unreadable.value));
  EXPECT_TRUE(unreadable.describe().starts_with("withheld (last-sync sentinel unreadable: ")) << unreadable.describe();
}

class PermitTest : public testing::Test {
 protected:
  vb::home_test::TempHome home;
  fs::path exe = home.dir.path() / "Applications" / "Bridge.app" / "Contents" / "MacOS" / "bridge";
  up::Platform platform;
  Driven d;

  void SetUp() override {
    fs::create_directories(exe.parent_path());
    vb::fsutil_test::spit(exe, "old");
    // Calls are told apart by their arguments: four starting with -x unpack the archive args[2]
    // into the folder args[3], and two copy a folder. Other calls, such as signature checks, just
    // succeed. The payload holds the archive's bytes, so a test can tell which archive it came
    // from.
    platform.tools = std::make_shared<vb::config::store::tools::FakeToolRunner>(
        [](const vb::config::store::tools::FakeToolRunner::Call& call) -> vb::config::store::tools::ToolResult {
          if (call.args.size() == 4 && call.args[0] == "-x") {
            fs::create_directories(fs::path(call.args[3]) / "New.app");
            vb::fsutil_test::spit(fs::path(call.args[3]) / "New.app" / "payload", vb::fsutil_test::slurp(call.args[2]));
          } else if (call.args.size() == 2) {
            fs::copy(call.args[0], call.args[1], fs::copy_options::recursive);
          }
          return vb::config::store::tools::ToolOutput{};
        });
    platform.executable = [this]() -> std::expected<fs::path, std::error_code> { return exe; };
  }
};

TEST_F(PermitTest, NothingNewerUnderUnsupportedWarnsAndFreesTheGate) {
  vq_test_gateway::bridge::ReleaseSpec spec;
  // Offering the very version this build carries leaves the check with nothing newer to find.
  spec.version = std::string(vb::brand::get().version);
  vq_test_gateway::bridge::serve_release(home.gw(), spec);
  vb::obs::capture::Capture logs;
  auto client = home.client();
  {
    auto permit = d.gate.begin(Trigger::Unsupported);
    ASSERT_TRUE(permit);
    auto found = home.run(permit->check(client, "b", platform));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found);
  }
  EXPECT_EQ(logs.with_message("the gateway reports this bridge as unsupported but offers no newer release").size(), 1u);
  EXPECT_FALSE(d.gate.running());
  // One second short of the 1800s cool-down: a check that found nothing still counts as an
  // attempt.
  d.now += 1799s;
  EXPECT_EQ(outcome(d.gate.begin(Trigger::Unsupported)), "an automatic update was attempted recently");
}

TEST_F(PermitTest, StagesANewerReleaseAndEndsTheAttempt) {
  vq_test_gateway::bridge::ReleaseSpec spec;
  spec.archive = "new";
  vq_test_gateway::bridge::serve_release(home.gw(), spec);
  auto client = home.client();
  auto permit = d.gate.begin(Trigger::Schedule);
  ASSERT_TRUE(permit);
  auto found = home.run(permit->check(client, "b", platform));
  ASSERT_TRUE(found && *found);
  // The permit is moved in, so it ends with the staging and the gate is free afterwards, even
  // though the local variable is still in scope.
  auto staged = home.run(g::Permit::stage(std::move(*permit), client, "b", **found, {}, platform));
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(vb::fsutil_test::slurp(*staged / "payload"), "new");
  EXPECT_FALSE(d.gate.running());

  // A bare binary is never updated automatically; the gateway is not asked.
  exe = home.dir.path() / "bridge";
  // Wake has no cool-down, so it is admitted although the clock has not moved since the scheduled
  // attempt.
  auto again = d.gate.begin(Trigger::Wake);
  ASSERT_TRUE(again);
  home.gw().reset_counters();
  auto refused = home.run(again->check(client, "b", platform));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<up::UpdateError::LocateInstall>());
  EXPECT_TRUE(home.gw().requests().empty());
}

}  // namespace
