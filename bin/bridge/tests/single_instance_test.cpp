/*
 * Exercises the rules that keep one bridge instance running at a time: a lock file that holds the
 * owner's pid, a JSON sidecar record beside it, and a marker that makes a restarting instance wait
 * for the old one. The sidecar and marker paths derive from the lock path, so the tests start from
 * that path and work in temporary folders. The handoff tests put the previous instance and the
 * waiter in one process and drive the wait with a fake clock, so twenty seconds of polling take no
 * real time.
 */
#include <veltranquist_bridge/single_instance/handoff.hpp>
#include <veltranquist_bridge/single_instance/lock.hpp>
#include <veltranquist_bridge/single_instance/sidecar.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <veltranquist_bridge_testing/matchers.hpp>
#include "fsutil_test_support.hpp"

using veltranquist_bridge::testing::IsOk;

namespace si = veltranquist_bridge::single_instance;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using veltranquist_bridge::fsutil_test::TempDir;

// Gives an empty string when the file cannot be opened, so a missing file and an empty one look
// alike here.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is flushed and closed before the function returns, so the text is on disk
// for the next reader. The parent folder must exist already.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

}  // namespace

TEST(SingleInstancePaths, DerivedFromTheLockPath) {
  EXPECT_EQ(si::lock_path(fs::path("/data"), "quenvar"), fs::path("/data/quenvar/bridge.lock"));
  // Without a data folder the lock goes under the system's temporary folder, still in a subfolder
  // named for the app.
  EXPECT_EQ(si::lock_path(std::nullopt, "quenvar"), fs::temp_directory_path() / "quenvar" / "bridge.lock");
  EXPECT_EQ(si::sidecar_path("/data/quenvar/bridge.lock"), fs::path("/data/quenvar/bridge.json"));
  EXPECT_EQ(si::handoff_path("/data/quenvar/bridge.lock"), fs::path("/data/quenvar/bridge.handoff"));
}

TEST(SingleInstanceLock, HeldAcrossProcessesAndOverwritesTheOldPid) {
  TempDir dir;
  const fs::path lock = dir.path() / "nested" / "quenvar" / "bridge.lock";
  fs::create_directories(lock.parent_path());
  // This old content is longer than any pid, so a lock that wrote its pid without truncating would
  // leave digits behind and fail the exact comparison below.
  write_file(lock, "123456789012345678901234567890\n");

  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child holds the lock for as long as this object lives; the blocking read below keeps it
    // alive until the parent has looked.
    auto taken = si::acquire(lock);
    char ok = (taken && taken->has_value()) ? 'y' : 'n';
    (void)!::write(to_parent[1], &ok, 1);
    char go;
    (void)!::read(to_child[0], &go, 1);
    ::_exit(0);
  }
  // Blocks until the child has tried the lock, so the checks that follow cannot run ahead of it.
  char ok = 0;
  ASSERT_EQ(::read(to_parent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(slurp(lock), std::to_string(child) + "\n");

  // A lock held elsewhere is not an error: the call succeeds with an empty optional. Only a real
  // failure gives the error side.
  auto held = si::acquire(lock);
  ASSERT_THAT(held, IsOk());
  EXPECT_FALSE(held->has_value());

  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  // The child leaves by _exit, which runs no destructors, so its lock goes when the kernel closes
  // its descriptors. Waiting for its end makes the next acquire certain to come after that.
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  auto taken = si::acquire(lock);
  ASSERT_THAT(taken, IsOk());
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ(slurp(lock), std::to_string(::getpid()) + "\n");
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST(SingleInstanceLock, ReleasedWhenClosedAndCreatesItsFolder) {
  TempDir dir;
  const fs::path lock = dir.path() / "a" / "b" / "bridge.lock";
  auto first = si::acquire(lock);
  ASSERT_TRUE(first && first->has_value());
  // The handoff tests below depend on this refusal, because they hold the lock and wait for it
  // within one process.
  auto second = si::acquire(lock);  // another open file: refused like another process
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  (*first)->close();
  auto third = si::acquire(lock);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

TEST(SingleInstanceLock, FolderThatCannotBeCreatedIsReportedWithItsStep) {
  TempDir dir;
  // A regular file stands where the lock's parent folder should be, so creating that folder must
  // fail, even for root.
  write_file(dir.path() / "file", "x");
  const fs::path lock = dir.path() / "file" / "bridge.lock";
  auto r = si::acquire(lock);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().step, "create lock dir");
  // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(r.error().message().rfind("create lock dir " + lock.string() + ": ", 0), 0u) << r.error().message();
}

TEST(RunningSidecar, CompactJsonRoundTrip) {
  const si::RunningSidecar rec{4242, 51234, std::string(64, 'a')};
  const std::string text = si::sidecar_to_json(rec);
  // Pins the exact bytes: pid, port, token in that order, with no spaces.
  EXPECT_EQ(text, "{\"pid\":4242,\"port\":51234,\"token\":\"" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(si::sidecar_from_json(text), rec);
}

TEST(RunningSidecar, ReaderCases) {
  struct Case {
    const char* text;
    std::optional<si::RunningSidecar> ok;
    // Checked as a prefix, since position text follows it. Null means that the text must be
    // refused, whatever the message.
    const char* error;
  };
  // Field order is free, unknown fields are skipped, and an array is read by position as pid,
  // port, token. With both pid and token absent, pid is the one reported. Port 70000 is above the
  // 16-bit limit of 65535.
  const std::vector<Case> cases = {
      {R"({"token":"t","port":1,"pid":2,"extra":{"x":[1]}})", si::RunningSidecar{2, 1, "t"}, nullptr},
      {R"([7,8,"t"])", si::RunningSidecar{7, 8, "t"}, nullptr},
      {R"({"pid":2,"token":"t"})", std::nullopt, "missing field `port`"},
      {R"({"port":1})", std::nullopt, "missing field `pid`"},
      {R"({"pid":2,"port":70000,"token":"t"})", std::nullopt, nullptr},
      {R"({"pid":-1,"port":1,"token":"t"})", std::nullopt, nullptr},
      {R"({"pid":2,"port":1,"token":5})", std::nullopt, nullptr},
      {R"("text")", std::nullopt, nullptr},
      {R"({"pid":2,"port":1,"token":"t"} x)", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto r = si::sidecar_from_json(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.ok) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      if (c.error) {
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << ": " << r.error();
      }
    }
  }
}

TEST(RunningSidecar, ReadAndRemove) {
  TempDir dir;
  const fs::path rec = dir.path() / "bridge.json";
  // A missing record is a success with no value, which callers can tell from a malformed or
  // unreadable one.
  auto missing = si::read_sidecar(rec);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(si::remove_sidecar(rec));  // nothing to remove is fine

  write_file(rec, "{\"pid\":1,\"port\":2}");
  auto malformed = si::read_sidecar(rec);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, si::SidecarReadError::Kind::Malformed);
  // Column 18 is the closing brace, the last of the text's 18 characters, where the reader learns
  // that no token will come.
  EXPECT_EQ(malformed.error().message(), "missing field `token` at line 1 column 18");

  write_file(rec, si::sidecar_to_json({1, 2, "tok"}));
  auto good = si::read_sidecar(rec);
  ASSERT_TRUE(good);
  EXPECT_EQ(**good, (si::RunningSidecar{1, 2, "tok"}));
  EXPECT_TRUE(si::remove_sidecar(rec));
  EXPECT_FALSE(fs::exists(rec));

  // A folder in its place cannot be read: unreadable, not a record without text.
  fs::create_directories(rec / "inner");
  auto folder = si::read_sidecar(rec);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, si::SidecarReadError::Kind::Unreadable);
  EXPECT_EQ(folder.error().error, std::errc::is_a_directory);

  // Nor can it be removed as a file.
  auto stuck = si::remove_sidecar(rec);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().error);
}

TEST(SidecarRemoveError, NotLandedText) {
  // An empty error code selects this fixed text in place of a system message.
  EXPECT_EQ((si::SidecarRemoveError{"/x/bridge.json", {}}).message(), "/x/bridge.json: sidecar removal did not land");
}

// ---------------------------------------------------------------------------

namespace {

// Sleeping advances the monotonic clock; a hook runs before each sleep.
class FakeClock final : public si::HandoffClock {
 public:
  // Wall time stands still unless a test sets it, so a marker's age does not change during a wait.
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point mono{};
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(std::size_t)> on_sleep;

  std::chrono::system_clock::time_point now() override { return wall; }
  std::chrono::steady_clock::time_point monotonic() override { return mono; }
  void sleep(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    // The count includes the current sleep, so the first call gets 1. The hook runs before
    // monotonic time moves on.
    if (on_sleep) on_sleep(sleeps.size());
    mono += d;
  }
};

struct HandoffFixture {
  TempDir dir;
  // Member order matters: the lock path is built from dir, and the marker path from the lock.
  fs::path lock = dir.path() / "quenvar" / "bridge.lock";
  fs::path marker = si::handoff_path(lock);
  std::vector<std::string> diags;
  si::DiagSink diag = [this](std::string_view s) { diags.emplace_back(s); };

  // Writes the marker with a modification time `age` before the fake wall clock.
  void write_marker(FakeClock& clock, std::chrono::nanoseconds age) {
    fs::create_directories(marker.parent_path());
    write_file(marker, "1234");
    // A negative age puts the marker in the future: -5s gives a time five seconds after the fake
    // wall clock.
    const auto t = clock.wall - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2];
    // Seconds and nanoseconds are set apart to keep full precision, which the case of 60s plus 1ns
    // needs.
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
  }
};

}  // namespace

TEST(HandoffWait, NoMarkerMeansNoWait) {
  HandoffFixture f;
  FakeClock clock;
  EXPECT_EQ(si::wait_for_handoff(f.lock, f.diag, clock), si::HandoffOutcome::NoMarker);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(f.diags.empty());
}

TEST(HandoffWait, AgeDecidesWhetherToWaitAndTheMarkerIsAlwaysRemoved) {
  struct Case {
    std::chrono::nanoseconds age;
    si::HandoffOutcome outcome;
  };
  // Sixty seconds is the last age that still arms the wait; one nanosecond more, or a time in the
  // future, does not. The lock is free here, so an armed wait takes it on the first try without
  // sleeping.
  for (const Case& c : {Case{0s, si::HandoffOutcome::LockTaken}, Case{60s, si::HandoffOutcome::LockTaken},
                        Case{60s + 1ns, si::HandoffOutcome::NotArmed}, Case{-5s, si::HandoffOutcome::NotArmed}}) {
    HandoffFixture f;
    FakeClock clock;
    f.write_marker(clock, c.age);
    EXPECT_EQ(si::wait_for_handoff(f.lock, f.diag, clock), c.outcome) << c.age.count();
    EXPECT_FALSE(fs::exists(f.marker));
    EXPECT_TRUE(f.diags.empty());
    EXPECT_TRUE(clock.sleeps.empty());
  }
}

TEST(HandoffWait, PollsUntilThePreviousInstanceLetsGo) {
  HandoffFixture f;
  FakeClock clock;
  f.write_marker(clock, 1s);
  auto previous = si::acquire(f.lock);
  ASSERT_TRUE(previous && previous->has_value());
  // Three tries find the lock held, each followed by a sleep. The third sleep releases it, so the
  // fourth try succeeds after 300ms of fake time.
  clock.on_sleep = [&](std::size_t n) {
    if (n == 3) (*previous)->close();
  };
  EXPECT_EQ(si::wait_for_handoff(f.lock, f.diag, clock), si::HandoffOutcome::LockTaken);
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(3, 100ms));
  // Taken and let go at once: the desktop launch can take it later.
  auto again = si::acquire(f.lock);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

TEST(HandoffWait, GivesUpAfterTwentySeconds) {
  HandoffFixture f;
  FakeClock clock;
  f.write_marker(clock, 1s);
  auto previous = si::acquire(f.lock);
  ASSERT_TRUE(previous && previous->has_value());
  EXPECT_EQ(si::wait_for_handoff(f.lock, f.diag, clock), si::HandoffOutcome::TimedOut);
  // 200 sleeps of 100ms make up the 20 seconds.
  EXPECT_EQ(clock.sleeps.size(), 200u);
  EXPECT_EQ(f.diags,
            std::vector<std::string>{"restart: the previous instance still holds the singleton lock; starting anyway"});
}

TEST(HandoffWait, FailedRemovalIsReportedAndTheWaitGoesOn) {
  HandoffFixture f;
  FakeClock clock;
  // A non-empty folder named like the marker: its metadata reads, removal fails.
  fs::create_directories(f.marker / "inner");
  // The fake clock was built before the folder, whose modification time would then lie in the
  // future and leave the wait unarmed. Taking the time again makes the age non-negative.
  clock.wall = std::chrono::system_clock::now();
  const auto outcome = si::wait_for_handoff(f.lock, f.diag, clock);
  EXPECT_EQ(outcome, si::HandoffOutcome::LockTaken);
  ASSERT_EQ(f.diags.size(), 1u);
  EXPECT_EQ(f.diags[0].rfind("clear restart handoff " + f.marker.string() + ": ", 0), 0u) << f.diags[0];
}
