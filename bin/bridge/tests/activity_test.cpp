/*
 * Exercises the activity log from the appended entry to the line in its file. An entry gets an id
 * and a time stamp and goes to a bounded ring in memory, to the registered hooks and, once a
 * writer is installed, to a JSON-lines file that rolls over by size. A fixed clock makes whole
 * entries and file lines comparable as they stand. BatchingThread plays a serving thread whose
 * file writes wait until the test ends its turn, which lets the tests look at memory and file
 * separately.
 */
#include <veltranquist_bridge/activity.hpp>

#include <veltranquist_bridge/obs/format.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fsutil_test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using veltranquist_bridge::activity::ActivityLog;
using veltranquist_bridge::activity::from_json_line;
using veltranquist_bridge::activity::kRingCapacity;
using veltranquist_bridge::activity::kRollOverBytes;
using veltranquist_bridge::activity::LogEntry;
using veltranquist_bridge::activity::LogLevel;
using veltranquist_bridge::activity::to_json_line;

namespace {

using veltranquist_bridge::fsutil_test::TempDir;

constexpr std::uint64_t kTs = 1793175066;  // 2026-10-28T08:11:06Z

// Each call gives a separate log whose ids start at 1, so tests can write out the ids and time
// stamps they expect.
ActivityLog fixed_clock_log() {
  return ActivityLog([] { return system_clock::time_point{seconds{kTs}}; });
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file that cannot be opened gives an empty list, the same as an empty file. A last line without
// a line break is counted too.
std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::uint64_t> ids(const std::vector<LogEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// Growing the file fills it with zero bytes, which holds no line breaks and spares writing
// megabytes of data.
void make_file_of_size(const fs::path& p, std::uintmax_t size) {
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

}  // namespace

TEST(ActivityRing, KeepsTheNewestThousandOldestFirst) {
  auto log = fixed_clock_log();
  // One entry more than the ring holds: entry 1 drops out and ids 2 to 1001 remain, 1000 in all.
  for (int i = 1; i <= 1001; ++i) log.append("entry " + std::to_string(i));
  EXPECT_THAT(ids(log.snapshot_recent(5)), ElementsAre(997, 998, 999, 1000, 1001));
  // Asking for more than there is gives what there is, not an error or padding.
  auto all = log.snapshot_recent(5000);
  ASSERT_EQ(all.size(), kRingCapacity);
  EXPECT_EQ(all.front().id, 2u);
  EXPECT_EQ(all.front().line, "entry 2");
  EXPECT_EQ(all.back().id, 1001u);
  EXPECT_TRUE(log.snapshot_recent(0).empty());

  auto fresh = fixed_clock_log();
  fresh.append("a");
  fresh.append_warn("b");
  fresh.append_error("c");
  EXPECT_EQ(fresh.snapshot_recent(10),
            (std::vector<LogEntry>{
                {1, kTs, LogLevel::Info, "a"}, {2, kTs, LogLevel::Warn, "b"}, {3, kTs, LogLevel::Error, "c"}}));
}

TEST(ActivityRing, ClockBeforeTheEpochStampsZero) {
  // Minus five seconds turned straight into an unsigned number would wrap to an enormous time
  // stamp; it has to be held at 0.
  ActivityLog log([] { return system_clock::time_point{} - seconds{5}; });
  log.append("x");
  EXPECT_EQ(log.snapshot_recent(1).at(0).ts_unix, 0u);
}

TEST(ActivityRing, CopiesShareOneLog) {
  auto log = fixed_clock_log();
  // The copy shares the ring and the id counter, so the two appends below get ids 1 and 2 rather
  // than 1 each.
  ActivityLog copy = log;
  copy.append("from the copy");
  log.append("from the original");
  EXPECT_THAT(ids(copy.snapshot_recent(10)), ElementsAre(1, 2));
}

TEST(ActivityHooks, SeeEveryLaterEntryInRegistrationOrder) {
  auto log = fixed_clock_log();
  // This entry takes id 1 and is not replayed to hooks added later, so the first id they see is 2.
  log.append("before any hook");
  std::vector<std::string> seen;
  log.add_emit_hook([&](const LogEntry& e) { seen.push_back("first:" + std::to_string(e.id)); });
  log.add_emit_hook([&](const LogEntry& e) {
    // Reading the ring from a hook must not deadlock.
    seen.push_back("second:" + std::to_string(e.id) + ":" + std::to_string(log.snapshot_recent(1).at(0).id));
  });
  // The second hook finds this very entry as the newest in the ring, so an entry must be stored
  // before its hooks run.
  log.append_warn("w");
  log.append("i");
  EXPECT_THAT(seen, ElementsAre("first:2", "second:2:2", "first:3", "second:3:3"));
}

TEST(ActivityJson, CompactLineAndReadingBack) {
  LogEntry e{7, kTs, LogLevel::Warn, "proxy: GET /v1 → 403 \"x\""};
  // The arrow stays as raw UTF-8; the quotes are what gets escaped.
  EXPECT_EQ(to_json_line(e),
            "{\"id\":7,\"ts_unix\":1793175066,\"level\":\"warn\",\"line\":\"proxy: GET /v1 → 403 \\\"x\\\"\"}");
  EXPECT_EQ(from_json_line(to_json_line(e)), e);

  // Bytes that are not UTF-8 are replaced so the line stays readable.
  LogEntry raw{1, 0, LogLevel::Info, std::string("bad \xff byte")};
  // The byte 0xff comes back as U+FFFD, in UTF-8 EF BF BD, so such an entry does not survive the
  // round trip unchanged.
  auto back = from_json_line(to_json_line(raw));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->line, "bad \xEF\xBF\xBD byte");
}

// Texts that exercise every rule of the line's string: escapes, control bytes,
// multi-byte UTF-8, and invalid or cut-off sequences.
const std::string kTrickyTexts[] = {
    "",
    "plain text",
    "\"quoted\" and \\ backslash \\\"",
    "\n\r\t\b\f",
    std::string("\x01 \x1f \x7f \0 nul", 12),
    "slash / é → 日本 😀",
    "\xff",
    "bad \xff\xfe bytes",
    "cut \xc3",
    "cut \xe2\x82",
    "cut \xf0\x9f\x98",
    "\xe2\x82 cut before text",
    "lone \x80\xbf continuations",
    "overlong \xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf",
    "surrogate \xed\xa0\x80",
    "above U+10FFFF \xf4\x90\x80\x80 \xf5\x80\x80\x80",
    "mixed \"\xff\\\n\xe2\x82\xac\x1f",
    std::string(300, '\\') + std::string(300, '\x1f'),
};

TEST(ActivityJson, LineIsWhatTheRecordWriterMakesOfTheEntry) {
  // Values on both sides of a change in digit count, and the largest 64-bit one, where number
  // formatting tends to slip.
  const std::uint64_t numbers[] = {0, 1, 9, 10, kTs, std::numeric_limits<std::uint64_t>::max()};
  for (const auto& text : kTrickyTexts)
    for (auto level : {LogLevel::Info, LogLevel::Warn, LogLevel::Error})
      for (auto n : numbers) {
        // The time stamp mirrors the id, so both fields meet the extremes: id 0 goes with the
        // largest time stamp and the largest id with 0.
        const LogEntry e{n, std::numeric_limits<std::uint64_t>::max() - n, level, text};
        LogEntry lossy = e;
        // The general writer is given the text with invalid bytes already replaced, since
        // to_json_line does that replacement itself.
        lossy.line = veltranquist_bridge::obs::format::utf8_lossy(e.line);
        EXPECT_EQ(to_json_line(e), veltranquist_json::to_string(lossy)) << testing::PrintToString(text);
      }
  // Of these five bytes the two control bytes are escaped, 0x7f and the slash stay as they are,
  // and 0xff becomes the three bytes of U+FFFD.
  EXPECT_EQ(to_json_line({1, 2, LogLevel::Info, std::string("\x01\x1f\x7f/\xff", 5)}),
            "{\"id\":1,\"ts_unix\":2,\"level\":\"info\",\"line\":\"\\u0001\\u001f\x7f/\xEF\xBF\xBD\"}");
}

TEST(ActivityJson, ReadingRules) {
  struct Case {
    std::string_view text;
    std::optional<LogEntry> entry;
    std::string_view error;
  };
  // Accepted are an array in field order, keys in another order, unknown keys, and a level written
  // as an object with a null value. A row with an entry leaves the error text unused.
  const Case cases[] = {
      {R"([3,10,"error","t"])", LogEntry{3, 10, LogLevel::Error, "t"}, ""},
      {R"({"line":"t","level":{"info":null},"extra":{"a":[1]},"ts_unix":1,"id":2})",
       LogEntry{2, 1, LogLevel::Info, "t"}, ""},
      {R"({"id":1,"ts_unix":1,"level":"info"})", std::nullopt, "missing field `line`"},
      {R"({"id":1,"ts_unix":1,"level":"Info","line":""})", std::nullopt,
       "unknown variant `Info`, expected one of `info`, `warn`, `error`"},
      {R"({"id":-1,"ts_unix":1,"level":"info","line":""})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"id":1,"ts_unix":null,"level":"info","line":""})", std::nullopt, "invalid type: null, expected u64"},
      {R"("text")", std::nullopt, "invalid type: string \"text\", expected struct LogEntry"},
  };
  for (const auto& c : cases) {
    auto r = from_json_line(c.text);
    if (c.entry) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.entry);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // Compared as a prefix, so the message may go on after the quoted part.
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << ": " << r.error();
    }
  }
  // A complete object followed by further text is refused as a whole.
  EXPECT_FALSE(from_json_line(R"({"id":1,"ts_unix":1,"level":"info","line":""} x)").has_value());
}

TEST(ActivityFile, EveryEntryIsAppendedAsOneLine) {
  TempDir tmp;
  // The test creates neither of these two levels, so installing the writer has to.
  auto dir = tmp.path() / "logs" / "quenvar-bridge";
  auto log = fixed_clock_log();
  ASSERT_TRUE(log.install_persistent_writer(dir).has_value());
  EXPECT_EQ(log.file_path(), dir / "activity.jsonl");
  log.append("one");
  log.append_error("two");
  EXPECT_THAT(read_lines(dir / "activity.jsonl"),
              ElementsAre(R"({"id":1,"ts_unix":1793175066,"level":"info","line":"one"})",
                          R"({"id":2,"ts_unix":1793175066,"level":"error","line":"two"})"));
  EXPECT_TRUE(log.ensure_persistence().has_value());

  // A later process appends after what is there.
  auto next = fixed_clock_log();
  // A second log object on the same directory stands for the later process; opening must not
  // truncate the two lines already there.
  ASSERT_TRUE(next.install_persistent_writer(dir).has_value());
  next.append("three");
  EXPECT_EQ(read_lines(dir / "activity.jsonl").size(), 3u);
}

// The ids in the file count up with the entries across every carry (9, 99, 999, ...).
TEST(ActivityFile, FileLinesCarryTheEntriesIds) {
  TempDir tmp;
  auto log = fixed_clock_log();
  ASSERT_TRUE(log.install_persistent_writer(tmp.path()).has_value());
  // Ids run past 9, 99, 999 and 9999. At about 60 bytes a line the file stays near 600 kB, far
  // below the rollover size, so one file holds all lines.
  constexpr std::uint64_t kCount = 10'050;
  for (std::uint64_t i = 0; i < kCount; ++i) log.append("x");
  const auto lines = read_lines(tmp.path() / "activity.jsonl");
  ASSERT_EQ(lines.size(), kCount);
  for (std::uint64_t i = 0; i < kCount; ++i)
    ASSERT_EQ(lines[i], to_json_line(LogEntry{i + 1, kTs, LogLevel::Info, "x"})) << i;
  EXPECT_EQ(ids(log.snapshot_recent(1)), std::vector<std::uint64_t>{kCount});
}

TEST(ActivityFile, RollsOverWhenALineReachesTenMebibytes) {
  const std::string text = "sync: ok";
  // Measured with id 1 and the fixed time, which the log's first entry will also have, so the
  // length matches the written line exactly.
  const auto len = to_json_line(LogEntry{1, kTs, LogLevel::Info, text}).size();
  struct Case {
    std::uintmax_t existing;
    bool rolls;
  };
  // The line's length without its line break is what reaches the limit.
  const Case cases[] = {{kRollOverBytes - len, true}, {kRollOverBytes - len - 1, false}, {kRollOverBytes, true}};
  // In the second case the line ends one byte short of the limit. Its line break then brings the
  // file to exactly kRollOverBytes, and still it must not roll.
  for (const auto& c : cases) {
    TempDir tmp;
    auto current = tmp.path() / "activity.jsonl";
    auto rolled = tmp.path() / "activity.jsonl.1";
    make_file_of_size(current, c.existing);
    // An older rolled file is in the way on purpose: a rollover replaces it, and without one it
    // must stay untouched.
    std::ofstream(rolled) << "previous generation\n";

    auto log = fixed_clock_log();
    ASSERT_TRUE(log.install_persistent_writer(tmp.path()).has_value());
    log.append(text);
    SCOPED_TRACE(c.existing);
    if (c.rolls) {
      EXPECT_EQ(fs::file_size(rolled), c.existing + len + 1);  // replaced, and holds the line
      EXPECT_EQ(fs::file_size(current), 0u);
      // The line that reached the limit went into the old file, so this next one is the first in
      // the emptied file, and the ids carry on at 2.
      log.append("after");
      EXPECT_THAT(read_lines(current), ElementsAre(R"({"id":2,"ts_unix":1793175066,"level":"info","line":"after"})"));
    } else {
      EXPECT_EQ(fs::file_size(current), c.existing + len + 1);
      EXPECT_EQ(read_file(rolled), "previous generation\n");
    }
    EXPECT_TRUE(log.ensure_persistence().has_value());
  }
}

TEST(ActivityFile, ConcurrentAppendsAcrossTheLimitLoseNoLine) {
  TempDir tmp;
  // One byte below the limit, so the first line written triggers the rollover while the other
  // threads are still appending.
  make_file_of_size(tmp.path() / "activity.jsonl", kRollOverBytes - 1);
  auto log = fixed_clock_log();
  ASSERT_TRUE(log.install_persistent_writer(tmp.path()).has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&log] {
      for (int i = 0; i < 50; ++i) log.append("concurrent");
    });
  for (auto& th : threads) th.join();
  // Every line is in one of the two generations, and the big one survived.
  EXPECT_GE(fs::file_size(tmp.path() / "activity.jsonl.1"), kRollOverBytes);
  auto rolled_lines = read_file(tmp.path() / "activity.jsonl.1");
  // Starts behind the zero-filled head, so this counts the lines that went in before the rollover.
  std::size_t in_rolled = std::count(rolled_lines.begin() + (kRollOverBytes - 1), rolled_lines.end(), '\n');
  EXPECT_EQ(in_rolled + read_lines(tmp.path() / "activity.jsonl").size(), 400u);
  std::set<std::uint64_t> unique;
  // 8 threads with 50 entries each make 400, which the ring can hold in full. The set would come
  // out smaller if two entries had shared an id.
  for (const auto& e : log.snapshot_recent(1000)) unique.insert(e.id);
  EXPECT_EQ(unique.size(), 400u);
}

TEST(ActivityFile, FailedWriteKeepsTheEntryAsAnError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  TempDir tmp;
  // /dev/full can be opened but fails writes with "no space left", so the install succeeds and the
  // failure comes with the first entry.
  fs::create_symlink("/dev/full", tmp.path() / "activity.jsonl");
  auto log = fixed_clock_log();
  std::vector<LogEntry> pushed;
  log.add_emit_hook([&](const LogEntry& e) { pushed.push_back(e); });
  ASSERT_TRUE(log.install_persistent_writer(tmp.path()).has_value());
  log.append("synced 3 hosts");

  const std::string recorded = "activity log " + (tmp.path() / "activity.jsonl").string() + ": No space left on device";
  // The entry keeps its id and text but is raised from info to error. The hook gets this same
  // form, so outside batching the write is tried before hooks run.
  LogEntry expected{1, kTs, LogLevel::Error, "synced 3 hosts; event was not persisted: " + recorded};
  EXPECT_THAT(log.snapshot_recent(10), ElementsAre(expected));
  EXPECT_THAT(pushed, ElementsAre(expected));
  // The failure is remembered, and a later call reports it with the same text.
  auto status = log.ensure_persistence();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), recorded);
}

// A thread that batches its file lines, with a scheduler that keeps the
// asked-for writes for the test to run, as a serving context runs them at the
// end of its turn.
class BatchingThread {
 public:
  BatchingThread() {
    worker_ = std::thread([this] {
      // Batching is set per thread, so this call has to be made on the worker itself and before
      // its first job.
      veltranquist_bridge::activity::batch_file_writes_on_this_thread([this](std::function<void()> write) {
        std::lock_guard lk(mu_);
        asked_.push_back(std::move(write));
      });
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return stop_ || job_; });
          // A job still waiting when stop_ is set is run first; the thread leaves once there is
          // none.
          if (!job_) return;
          job = std::move(job_);
          // A moved-from std::function has an unspecified value, so it is cleared for the wait
          // above not to see the same job again.
          job_ = nullptr;
        }
        // Runs without mu_ held: an append in the job may call the scheduler above, which locks
        // mu_ itself.
        job();
        std::lock_guard lk(mu_);
        ++done_;
        cv_.notify_all();
      }
    });
  }
  // Ends the thread without running the writes still in asked_; they are dropped unless end_turn()
  // has taken them.
  ~BatchingThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  // Runs `job` on the thread and waits for it.
  void run(std::function<void()> job) {
    std::unique_lock lk(mu_);
    // There is one slot for a job, so calls must come one at a time and not from inside a job,
    // which would wait for itself. The wait ends once done_ passes this value.
    const int before = done_;
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_ > before; });
  }
  // The writes asked for so far, run on the thread as its turn would.
  std::size_t end_turn() {
    std::vector<std::function<void()>> asked;
    {
      std::lock_guard lk(mu_);
      // Taken out under the lock and run without it; a write asked for meanwhile goes to the new
      // list and waits for the next turn.
      asked.swap(asked_);
    }
    run([&] {
      for (auto& write : asked) write();
    });
    return asked.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  std::vector<std::function<void()>> asked_;
  int done_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

TEST(ActivityFile, BatchedLinesReachMemoryAtOnceAndTheFileOncePerTurnInOrder) {
  TempDir tmp;
  auto log = fixed_clock_log();
  std::vector<std::uint64_t> hooked;
  log.add_emit_hook([&](const LogEntry& e) { hooked.push_back(e.id); });
  ASSERT_TRUE(log.install_persistent_writer(tmp.path()).has_value());
  const auto file = tmp.path() / "activity.jsonl";
  BatchingThread serving;

  serving.run([&] {
    log.append("proxy: POST /v1/messages → 200");
    log.append("tokens: +1 in / +1 out (total 1 msgs)");
  });
  // Memory and hooks have both entries before the turn ends; the file alone lags behind.
  EXPECT_THAT(ids(log.snapshot_recent(10)), ElementsAre(1, 2));
  EXPECT_THAT(hooked, ElementsAre(1, 2));
  EXPECT_TRUE(read_lines(file).empty()) << "nothing is written before the turn ends";
  EXPECT_EQ(serving.end_turn(), 1u) << "one write for the turn";
  EXPECT_EQ(read_lines(file).size(), 2u);

  // Another thread's entry writes what waits first: the file keeps the ids' order.
  serving.run([&] { log.append("three"); });
  // This comes from the test's own thread, which does not batch. Written at once without regard
  // for the waiting line, it would put 4 before 3 in the file.
  log.append("four");
  serving.run([&] { log.append("five"); });
  // flush() writes the fifth line ahead of the turn. The scheduled write still runs below and must
  // find nothing left, or a line would appear twice.
  log.flush();
  serving.end_turn();
  std::vector<std::uint64_t> in_file;
  for (const auto& line : read_lines(file)) in_file.push_back(from_json_line(line)->id);
  EXPECT_THAT(in_file, ElementsAre(1, 2, 3, 4, 5));
}

TEST(ActivityFile, BatchedLinesAreWrittenWhenTheLogEndsAndAFailedBatchIsMarked) {
  TempDir tmp;
  BatchingThread serving;
  {
    auto log = fixed_clock_log();
    ASSERT_TRUE(log.install_persistent_writer(tmp.path()).has_value());
    // Appended in a batch and never flushed, so the line can reach the file only when the log is
    // destroyed at the end of this block.
    serving.run([&] { log.append("last words"); });
  }  // the scheduled write never runs
  EXPECT_EQ(read_lines(tmp.path() / "activity.jsonl").size(), 1u);

  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  TempDir full;
  fs::create_symlink("/dev/full", full.path() / "activity.jsonl");
  auto log = fixed_clock_log();
  ASSERT_TRUE(log.install_persistent_writer(full.path()).has_value());
  serving.run([&] {
    log.append("one");
    log.append("two");
  });
  // Both entries are already in the ring when the write fails, so they have to be changed there
  // afterwards, and both of them, not just the last.
  serving.end_turn();
  const std::string recorded =
      "activity log " + (full.path() / "activity.jsonl").string() + ": No space left on device";
  EXPECT_THAT(log.snapshot_recent(10),
              ElementsAre(LogEntry{1, kTs, LogLevel::Error, "one; event was not persisted: " + recorded},
                          LogEntry{2, kTs, LogLevel::Error, "two; event was not persisted: " + recorded}));
  EXPECT_FALSE(log.ensure_persistence().has_value());
}

TEST(ActivityFile, LinesAreTheEntriesJsonLines) {
  TempDir tmp;
  auto log = fixed_clock_log();
  ASSERT_TRUE(log.install_persistent_writer(tmp.path()).has_value());
  BatchingThread serving;
  for (std::size_t i = 0; i < std::size(kTrickyTexts); ++i) {
    // Alternately on their own and batched.
    if (i % 2 == 0) {
      log.append_warn(kTrickyTexts[i]);
    } else {
      serving.run([&] { log.append_warn(kTrickyTexts[i]); });
    }
  }
  // The last of the 18 texts has index 17 and is batched, so without this its line would be
  // missing.
  serving.end_turn();
  std::vector<std::string> expected;
  for (const auto& e : log.snapshot_recent(kRingCapacity)) expected.push_back(to_json_line(e));
  ASSERT_EQ(expected.size(), std::size(kTrickyTexts));
  // Line breaks inside a text are escaped, so each entry is one line of the file even for the
  // texts that contain them.
  EXPECT_EQ(read_lines(tmp.path() / "activity.jsonl"), expected);
}

// A text is its own JSON string exactly when the escaping leaves it as it is.
TEST(ActivityLineText, AsIsIsWhatTheEscapingLeavesAlone) {
  using veltranquist_bridge::activity::json_as_is;
  // Checked while compiling, so json_as_is has to remain usable in constant expressions.
  static_assert(json_as_is("proxy: → 200 (3ms) [0a1b2c3d] é 日本 😀 \x7f"));
  static_assert(!json_as_is("\"") && !json_as_is("\\") && !json_as_is("\n") && !json_as_is("\xc3"));
  for (const auto& text : kTrickyTexts) {
    std::string json;
    veltranquist_bridge::obs::format::append_json_string(json, text);
    // Compared in both directions: a wrong yes would put broken JSON in the file, and a wrong no
    // would escape a text that needs none.
    EXPECT_EQ(json_as_is(text), json == "\"" + text + "\"") << testing::PrintToString(text);
  }
}

// Every byte of a piece counts, whatever its length and position.
TEST(ActivityLineText, APieceIsCheckedAtEveryByte) {
  veltranquist_bridge::activity::LineText line;
  // Lengths up to 20 lie on both sides of 8 and 16, so a check that takes blocks of bytes would be
  // tried on full blocks as well as on what is left over.
  for (std::size_t len = 0; len <= 20; ++len) {
    const std::string clean(len, 'a');
    line.clear();
    EXPECT_TRUE(line.literal("x").text(clean).as_is()) << len;
    for (std::size_t at = 0; at < len; ++at)
      for (char bad : {'"', '\\', '\n', '\x1f', '\x80', '\xff'}) {
        std::string piece = clean;
        piece[at] = bad;
        line.clear();
        // The bad piece stands between two clean ones, so a clean piece added later must not reset
        // the answer.
        EXPECT_FALSE(line.text(clean).text(piece).text(clean).as_is()) << len << " " << at << " " << int(bad);
        // The text is kept byte for byte; escaping is not done while the line is being put
        // together.
        EXPECT_EQ(line.view(), clean + piece + clean);
      }
  }
}

// A line laid out from pieces lands in memory and in the file exactly as the
// same text handed over whole, batched or not.
TEST(ActivityLineText, LinesFromPiecesAreTheSameEntriesAndFileLines) {
  TempDir whole_dir, pieces_dir;
  auto whole = fixed_clock_log();
  auto pieces = fixed_clock_log();
  ASSERT_TRUE(whole.install_persistent_writer(whole_dir.path()).has_value());
  ASSERT_TRUE(pieces.install_persistent_writer(pieces_dir.path()).has_value());
  BatchingThread serving;
  veltranquist_bridge::activity::LineText line;
  std::size_t i = 0;
  for (const auto& text : kTrickyTexts)
    for (auto level : {LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
      line.clear();
      line.literal("proxy: ").text(text).literal(" → ").number(i).literal(" [").text("0a1b2c3d").literal("]");
      const std::string copy(line.view());
      // The number above used i before this increment, so both logs carry the same one. Even
      // rounds append directly, odd rounds in a batch.
      if (i++ % 2 == 0) {
        whole.append_at(level, copy);
        pieces.append_at(level, line);
      } else {
        serving.run([&] {
          whole.append_at(level, copy);
          pieces.append_at(level, line);
        });
      }
    }
  line.clear();
  // The last round was batched, so this direct append also has to push out the lines that wait,
  // separately for each log.
  pieces.append_at(LogLevel::Info, line.literal("tokens: +").number(12).literal(" in / +").number(0));
  whole.append("tokens: +12 in / +0");
  serving.end_turn();
  EXPECT_EQ(pieces.snapshot_recent(kRingCapacity), whole.snapshot_recent(kRingCapacity));
  const auto lines = read_lines(pieces_dir.path() / "activity.jsonl");
  // 18 texts at three levels make 54 lines, and the closing one makes 55. Without this count two
  // equally incomplete files would pass as equal.
  EXPECT_EQ(lines.size(), 3 * std::size(kTrickyTexts) + 1);
  EXPECT_EQ(lines, read_lines(whole_dir.path() / "activity.jsonl"));
}

TEST(ActivityFile, InstallFailures) {
  auto log = fixed_clock_log();
  auto none = log.install_persistent_writer(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "activity log path unresolvable");
  // A failed install leaves the log working in memory, and with no file to write to
  // ensure_persistence() reports success.
  log.append("memory only");
  EXPECT_EQ(log.snapshot_recent(1).at(0).line, "memory only");
  EXPECT_TRUE(log.ensure_persistence().has_value());

  TempDir tmp;
  // A regular file stands where the directory should be, so the directory cannot be made, and the
  // system's error code must come through.
  std::ofstream(tmp.path() / "plain") << "x";
  auto blocked = log.install_persistent_writer(tmp.path() / "plain");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code, std::errc::not_a_directory);
}

TEST(ActivityFile, SecondWriterIsRefusedAndTheFirstStays) {
  TempDir a, b;
  auto log = fixed_clock_log();
  ASSERT_TRUE(log.install_persistent_writer(a.path()).has_value());
  auto second = log.install_persistent_writer(b.path());
  ASSERT_FALSE(second.has_value());
  // The message names the file that was refused, not the one already in use.
  EXPECT_EQ(second.error().message(),
            "activity writer already installed for " + (b.path() / "activity.jsonl").string());
  log.append("x");
  EXPECT_EQ(read_lines(a.path() / "activity.jsonl").size(), 1u);
  EXPECT_EQ(log.file_path(), a.path() / "activity.jsonl");

  // Preparing persistence keeps the installed writer.
  EXPECT_TRUE(log.prepare_persistence(b.path()).has_value());
  EXPECT_EQ(log.file_path(), a.path() / "activity.jsonl");
  auto fresh = fixed_clock_log();
  EXPECT_TRUE(fresh.prepare_persistence(b.path()).has_value());
  EXPECT_EQ(fresh.file_path(), b.path() / "activity.jsonl");
}
