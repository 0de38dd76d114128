// `comms-drain`: the hook answer, the inbox it empties, stranded drains put
// back, and two drain processes racing the proxy's appends.
#include <veltranquist_bridge/cli/comms_drain.hpp>
#include <veltranquist_bridge/proxy/comms/inbox.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "fsutil_test_support.hpp"

namespace {

namespace cd = veltranquist_bridge::cli::comms_drain;
namespace inbox = veltranquist_bridge::proxy::comms::inbox;
namespace fs = std::filesystem;
using veltranquist_bridge::fsutil_test::ScopedEnv;
using veltranquist_bridge::fsutil_test::slurp;
using veltranquist_bridge::fsutil_test::spit;
using veltranquist_bridge::fsutil_test::TempDir;

// A temporary configuration home with an inbox directory in it. The directory member comes before
// the variable that is built from its path, and the constructor body runs after both, so
// inbox_dir() is first asked when the variable is already set.
struct Inbox {
  TempDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  Inbox() { fs::create_directories(*inbox::inbox_dir()); }
  fs::path path(std::string_view session) const { return *inbox::inbox_path(session); }
  void add(std::string_view session, const std::string& line) const {
    ASSERT_TRUE(inbox::append_line(path(session), line + "\n"));
  }
};

std::string line(const std::string& from, const std::string& preview) {
  // Only the sender and the preview vary, as they are what the printed announcement shows.
  boost::json::object o{
      {"messageId", "m"}, {"sessionId", "s"}, {"from", from}, {"deliveryClass", "fyi"}, {"preview", preview}};
  return boost::json::serialize(o);
}

std::string hook(std::string_view session) { return R"({"session_id":")" + std::string(session) + R"(","cwd":"/x"})"; }

TEST(CommsDrain, ShowsThePendingAnnouncementsOnceAndEmptiesTheInbox) {
  Inbox box;
  // The quotes and the line break in the preview must come out escaped again inside the JSON
  // answer.
  box.add("s1", line("ana", "build \"green\"\nnext"));
  box.add("s1", "not json");
  box.add("s1", line("bo", "ship it"));
  auto out = cd::drain_for(hook("s1"));
  ASSERT_TRUE(out);
  // The line that is not JSON is skipped without losing its neighbours, and the two announcements
  // are joined by a newline.
  EXPECT_EQ(*out, R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":)"
                  R"("[comms] @ana — build \"green\"\nnext\n[comms] @bo — ship it"}})"
                  "\n");
  EXPECT_FALSE(fs::exists(box.path("s1")));
  EXPECT_TRUE(fs::is_empty(*inbox::inbox_dir())) << "no draining file is left";
  EXPECT_FALSE(cd::drain_for(hook("s1"))) << "shown once";
}

TEST(CommsDrain, NothingToShow) {
  Inbox box;
  spit(box.path("empty"), "");
  box.add("other", line("ana", "hi"));
  const std::string cases[] = {
      hook("empty"),      // renamed, read and removed; nothing printed
      hook("..."),        // a name of its own, with no file
      hook("none"),       // no inbox file
      R"({"cwd":"/x"})",  // no session
      "not json",        "{\"session_id\":\"\xff\"}",
  };
  for (const auto& c : cases) EXPECT_FALSE(cd::drain_for(c)) << c;
  EXPECT_FALSE(fs::exists(box.path("empty")));
  // Draining for other sessions, or for none, leaves this session's pending line in place.
  EXPECT_TRUE(fs::exists(box.path("other")));
}

TEST(CommsDrain, StrandedDrainsOfGoneProcessesComeBackAndRunningOnesAreLeftAlone) {
  Inbox box;
  // Gives a process id that is no longer in use. Waiting for the child matters: until it is
  // reaped, its id still counts as an existing process.
  const pid_t dead = [] {
    const pid_t child = ::fork();
    // Leaves at once, without running the exit handlers copied from the test process.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  const fs::path dir = *inbox::inbox_dir();
  spit(dir / inbox::draining_name("other", dead), line("ana", "stranded") + "\n");
  // Process 1 exists as long as the system runs, so this file stands for a drain still in
  // progress.
  spit(dir / inbox::draining_name("s1", 1), line("bo", "being shown elsewhere") + "\n");
  box.add("s1", line("cy", "new"));
  auto out = cd::drain_for(hook("s1"));
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, testing::HasSubstr("@cy — new"));
  EXPECT_THAT(*out, testing::Not(testing::HasSubstr("being shown elsewhere")));
  // The stranded line returns to its own session's inbox, although the drain was asked for s1.
  EXPECT_EQ(slurp(box.path("other")), line("ana", "stranded") + "\n");
  EXPECT_TRUE(fs::exists(dir / inbox::draining_name("s1", 1)));
}

// The message numbers in a printed answer.
std::vector<int> numbers_in(const std::string& printed) {
  std::vector<int> out;
  // Reads the digits after each "#" and moves on by one, so "#12" gives 12 once. The senders and
  // the text around the messages must therefore contain no "#".
  for (std::size_t at = 0; (at = printed.find("#", at)) != std::string::npos; ++at)
    out.push_back(std::stoi(printed.substr(at + 1)));
  return out;
}

TEST(CommsDrain, TwoDrainProcessesNeverShowOneAnnouncementTwice) {
  Inbox box;
  // The parent appends numbered lines while two children drain the same session, and the numbers
  // show whether a line was lost or shown twice.
  constexpr int kMessages = 300;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const fs::path out = box.dir / ("out" + std::to_string(child));
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string printed;
      // At least 80 ms of pauses in total, against about 9 ms of requested pauses in the parent
      // (30 of 300 microseconds), so that draining and appending overlap.
      for (int i = 0; i < 400; ++i) {
        if (auto o = cd::drain_for(hook("s1"))) printed += *o;
        ::usleep(200);
      }
      // A forked child has its own memory, so its output reaches the parent through a file.
      spit(out, printed);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < kMessages; ++i) {
    box.add("s1", line("ana", "#" + std::to_string(i)));
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  // Both children must have ended before their files are read.
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string printed = slurp(box.dir / "out0") + slurp(box.dir / "out1");
  // Picks up whatever was appended after the children's last round.
  if (auto rest = cd::drain_for(hook("s1"))) printed += *rest;
  std::map<int, int> shown;
  for (int n : numbers_in(printed)) ++shown[n];
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kMessages)) << "every announcement is shown";
  for (const auto& [n, times] : shown) EXPECT_EQ(times, 1) << "#" << n;
  // At least one child must have shown something; otherwise the final drain did all the work and
  // nothing was raced.
  EXPECT_FALSE(slurp(box.dir / "out0").empty() && slurp(box.dir / "out1").empty());
}

}  // namespace
