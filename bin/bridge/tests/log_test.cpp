/*
 * Checks the bridge's logging from the filter directive that admits an event to the line that
 * lands in a sink or on disk. The earlier tests drive one stage at a time (filter, line format,
 * routing, daily files, queueing writer, folder lookup, crash report), with in-memory sinks and
 * injected clocks so that whole lines and file names can be compared exactly. The last group runs
 * the process-wide set-up, which can happen only once per process, so each of its tests does that
 * in a child process and judges it by exit code, standard error and the files left behind. The
 * child finds its folder through an environment variable set by the fixture, and the parent owns
 * and removes that folder.
 */
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <pthread.h>
#include <veltranquist_bridge/logging/crash_report.hpp>
#include <veltranquist_bridge/logging/files.hpp>
#include <veltranquist_bridge/logging/tracing_init.hpp>
#include <veltranquist_bridge/obs/crash.hpp>
#include <veltranquist_bridge/obs/filter.hpp>
#include <veltranquist_bridge/obs/format.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/obs/logger.hpp>
#include <veltranquist_bridge/obs/startup_fault.hpp>
#include <veltranquist_bridge/obs/writer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fsutil_test_support.hpp"

namespace obs = veltranquist_bridge::obs;
namespace fs = std::filesystem;
using namespace std::chrono;
using obs::Field;
using obs::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using veltranquist_bridge::fsutil_test::TempDir;

// Keeps the lines it is given, in order of arrival. The mutex is needed because a background
// writer may call write() from its own thread while the test thread reads; lines() returns a copy
// for the same reason, so a caller never holds a reference into a vector that is still growing.
class MemorySink : public obs::writer::LineSink {
 public:
  bool write(std::string_view line) override {
    std::lock_guard lk(mutex_);
    lines_.emplace_back(line);
    return true;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// 2026-10-28T08:11:06.099123Z
system_clock::time_point fixed_time() {
  // The odd microsecond count tells the formats apart: 99123 microseconds must show as .099 in
  // millisecond stamps and as .099123 in microsecond ones, leading zero included.
  return sys_days{year{2026} / 10 / 28} + hours{8} + minutes{11} + seconds{6} + microseconds{99123};
}

// Reads the bytes unchanged. A missing file gives an empty string rather than an exception, so it
// shows up as a failed text comparison in the caller.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// an ordered list.
std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Lets a test keep looking at a sink that a writer owns.
class Forward : public obs::writer::LineSink {
 public:
  explicit Forward(std::shared_ptr<obs::writer::LineSink> to) : to_(std::move(to)) {}
  bool write(std::string_view line) override { return to_->write(line); }

 private:
  // Shared ownership: the writer destroys this wrapper when it ends, while the test's own pointer
  // keeps the target and its lines alive.
  std::shared_ptr<obs::writer::LineSink> to_;
};

// A bad filter text marks the test as failed but still returns a usable filter, parsed from "off",
// so the caller can carry on. The error is read only when the expectation fails, because the
// streamed part is not evaluated otherwise.
obs::filter::EnvFilter parse_filter(std::string_view text) {
  auto f = obs::filter::EnvFilter::parse(text);
  EXPECT_TRUE(f.has_value()) << f.error();
  return f ? *f : *obs::filter::EnvFilter::parse("off");
}

}  // namespace

// ---- filter ----

TEST(LogFilter, DirectivesDecideByMostSpecificModule) {
  // One question put to a filter: may an event of this level and target pass?
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // The rows using the default expect info in general and debug for the proxy module and its
  // children. The routing tests below rely on the same split.
  const std::string_view def = obs::filter::kDefaultFilter;
  const Case cases[] = {
      {def, Level::Info, "veltranquist_bridge::sync::apply", true},
      {def, Level::Debug, "veltranquist_bridge::sync::apply", false},
      {def, Level::Debug, "veltranquist_bridge::proxy", true},
      {def, Level::Debug, "veltranquist_bridge::proxy::forward", true},
      {def, Level::Trace, "veltranquist_bridge::proxy::forward", false},
      // A sibling whose name merely starts like the proxy module is not its child.
      {def, Level::Debug, "veltranquist_bridge::proxy_probe", false},
      {def, Level::Info, "bridge::cowork", true},
      // The most specific directive wins even when it is stricter.
      {"warn,veltranquist_bridge::sync=trace,veltranquist_bridge::sync::apply=error", Level::Info,
       "veltranquist_bridge::sync::apply::hosts", false},
      {"warn,veltranquist_bridge::sync=trace,veltranquist_bridge::sync::apply=error", Level::Error,
       "veltranquist_bridge::sync::apply::hosts", true},
      {"warn,veltranquist_bridge::sync=trace,veltranquist_bridge::sync::apply=error", Level::Trace,
       "veltranquist_bridge::sync::fetch", true},
      {"warn,veltranquist_bridge::sync=trace,veltranquist_bridge::sync::apply=error", Level::Info,
       "veltranquist_bridge::gateway", false},
      // A target alone enables every level for it and nothing elsewhere.
      {"veltranquist_bridge::fsutil", Level::Trace, "veltranquist_bridge::fsutil::remove", true},
      {"veltranquist_bridge::fsutil", Level::Error, "veltranquist_bridge::sync", false},
      {"bridge::sync=debug", Level::Debug, "bridge::sync::host", true},
      // Levels ignore case; a later directive for the same target replaces an earlier one.
      {"INFO", Level::Info, "x", true},
      {"a=debug,a=warn", Level::Info, "a", false},
      {"a=warn,a=debug", Level::Debug, "a", true},
      {"off", Level::Error, "x", false},
      {"info,noisy=off", Level::Error, "noisy::part", false},
      // An empty filter still lets errors through.
      {"", Level::Error, "x", true},
      {"", Level::Warn, "x", false},
      {" info , a = trace ", Level::Trace, "a", true},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.filter);
    // The loop goes on after a mismatch, so one run reports each wrong row with its filter, level
    // and target.
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << "filter \"" << c.filter << "\" level " << obs::level_name(c.level) << " target " << c.target;
  }
}

TEST(LogFilter, InvalidDirectivesAreRefused) {
  struct Case {
    std::string_view filter;
    std::string_view message;
  };
  // The message quotes just the directive at fault, not the whole filter: in "info,a=verbose" the
  // valid "info" is left out. An empty target or level is still quoted, as an empty pair of
  // backticks.
  const Case cases[] = {
      {"info,a=verbose", "invalid filter directive `a=verbose`: unknown level `verbose`"},
      {"=info", "invalid filter directive `=info`: bad target ``"},
      {"a b", "invalid filter directive `a b`"},
      {"a[span]=info", "invalid filter directive `a[span]=info`: span filters are not supported"},
      {"a=", "invalid filter directive `a=`: unknown level ``"},
  };
  for (const auto& c : cases) {
    auto f = obs::filter::EnvFilter::parse(c.filter);
    // Must be an assertion that stops the test, since the next line reads error(), which exists
    // only when parsing failed.
    ASSERT_FALSE(f.has_value()) << c.filter;
    EXPECT_EQ(f.error(), c.message);
  }
}

// ---- line formats ----

TEST(LogFormat, TextLine) {
  auto t = fixed_time();
  struct Case {
    Level level;
    std::string_view message;
    std::vector<Field> fields;
    std::string_view line;
  };
  // In text lines a message wrapped in double quotes loses the pair, while a lone quote is kept
  // because it has no partner. Fields follow as name=value in the order given, with no quoting
  // even when the value has spaces. Raw bytes come out as two hex digits each, so 0x01 0xff reads
  // 01ff.
  const Case cases[] = {
      {Level::Info, "bridge starting", {}, "2026-10-28T08:11:06.099Z [quenvar-bridge] INFO bridge starting\n"},
      {Level::Warn,
       "leftover file was not removed",
       {{"error", "permission denied"}, {"path", "/tmp/x"}},
       "2026-10-28T08:11:06.099Z [quenvar-bridge] WARN leftover file was not removed error=permission denied "
       "path=/tmp/x\n"},
      {Level::Error, "\"quoted\"", {}, "2026-10-28T08:11:06.099Z [quenvar-bridge] ERROR quoted\n"},
      {Level::Debug, "\"", {}, "2026-10-28T08:11:06.099Z [quenvar-bridge] DEBUG \"\n"},
      {Level::Trace,
       "n",
       {Field::number("port", 48217), Field::boolean("ok", true), Field::hex("raw", "\x01\xff")},
       "2026-10-28T08:11:06.099Z [quenvar-bridge] TRACE n port=48217 ok=true raw=01ff\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(obs::format::text_line(t, "quenvar-bridge", c.level, c.message, c.fields), c.line);
}

TEST(LogFormat, TimestampsAndDates) {
  auto t = fixed_time();
  EXPECT_EQ(obs::format::rfc3339_millis(t), "2026-10-28T08:11:06.099Z");
  EXPECT_EQ(obs::format::rfc3339_micros(t), "2026-10-28T08:11:06.099123Z");
  EXPECT_EQ(obs::format::utc_date(t), "2026-10-28");
  // This form drops fractions of a second and has no colons; crash report names are built from the
  // same shape.
  EXPECT_EQ(obs::format::compact_utc(t), "20261028T081106Z");
  // Fractions are cut, not rounded. 999 ms plus 999 us is 0.999999 s; rounding it up would carry
  // through the seconds, minutes and hours and turn the leap day into 1 March.
  EXPECT_EQ(obs::format::rfc3339_millis(sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59} +
                                        milliseconds{999} + microseconds{999}),
            "2024-02-29T23:59:59.999Z");
}

TEST(LogFormat, JsonLine) {
  // Covers the awkward values: a string with quotes and a newline, a negative number, a boolean,
  // and a field labelled Number whose text is not one.
  std::vector<Field> fields = {{"path", "/tmp/a \"b\"\n"},
                               Field::number("count", std::int64_t{-3}),
                               Field::boolean("ok", false),
                               {"bogus", "12abc", obs::FieldKind::Number}};
  std::string line = obs::format::json_line(fixed_time(), Level::Warn, "veltranquist_bridge::sync", "\"hi\"", fields);
  ASSERT_TRUE(line.ends_with("}\n"));
  // The newline inside the path must be escaped, so that the only raw newline is the terminator
  // and one event stays one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto v = boost::json::parse(line);
  const auto& o = v.as_object();
  // Boost.JSON objects keep insertion order, so walking the parsed object shows the order in which
  // the keys were written: the fixed three first, then the caller's fields, then the target.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ElementsAre("timestamp", "level", "message", "path", "count", "ok", "bogus", "target"));
  EXPECT_EQ(o.at("timestamp").as_string(), "2026-10-28T08:11:06.099123Z");
  EXPECT_EQ(o.at("level").as_string(), "WARN");
  // Unlike the text format, JSON keeps the quotes around the message.
  EXPECT_EQ(o.at("message").as_string(), "\"hi\"");
  EXPECT_EQ(o.at("path").as_string(), "/tmp/a \"b\"\n");
  // as_int64() throws on any other kind, so this also proves that the value was written as a bare
  // number and not as a string.
  EXPECT_EQ(o.at("count").as_int64(), -3);
  EXPECT_EQ(o.at("ok").as_bool(), false);
  EXPECT_EQ(o.at("bogus").as_string(), "12abc");  // not a number, so kept as text
  EXPECT_EQ(o.at("target").as_string(), "veltranquist_bridge::sync");
}

TEST(LogFormat, JsonStringsAreAlwaysValidUtf8) {
  std::string out;
  // The nine bytes are: a, a control byte, a stray 0xff, a valid two-byte character, a three-byte
  // encoded surrogate, and z. The control byte becomes an escape and the valid character passes
  // through. The stray byte becomes one U+FFFD, and the surrogate becomes three, one for each of
  // its bytes.
  obs::format::append_json_string(out, std::string("a\x01\xff\xc3\xa9\xed\xa0\x80z", 9));
  EXPECT_EQ(out, "\"a\\u0001\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\"");
  EXPECT_NO_THROW(boost::json::parse(out));
}

// Clean runs are passed over eight bytes at a time: whatever needs escaping
// must be seen wherever it falls in a word, and match a JSON serializer.
TEST(LogFormat, JsonStringsEscapeAtEveryPlace) {
  // Mixes characters that JSON must escape with ones that must pass unescaped: 0x7f and valid two-
  // and three-byte characters.
  const std::string specials[] = {"\"", "\\", "\n", "\t", std::string(1, '\x01'), "\x7f", "\xc3\xa9", "\xe2\x86\x92"};
  for (const auto& special : specials)
    for (std::size_t at = 0; at <= 20; ++at) {
      // The text is 21 to 23 bytes long, that is two full eight-byte words and a shorter tail.
      // Moving the special from 0 to 20 puts it at each offset of both words and in the tail; at 7
      // a multi-byte character straddles the border between the words.
      std::string text = std::string(at, 'a') + special + std::string(20 - at, 'b');
      std::string out;
      obs::format::append_json_string(out, text);
      EXPECT_EQ(out, boost::json::serialize(boost::json::string(text))) << at;
    }
}

TEST(LogFormat, JsonIsChosenOnlyByTheWordJson) {
  using obs::tracing_init::json_format_requested;
  EXPECT_TRUE(json_format_requested(std::string("json")));
  EXPECT_TRUE(json_format_requested(std::string("JSON")));
  EXPECT_TRUE(json_format_requested(std::string("Json")));
  EXPECT_FALSE(json_format_requested(std::string("text")));
  // The whole value must match, so a longer word that starts with "json" does not count. An empty
  // or absent value also means text.
  EXPECT_FALSE(json_format_requested(std::string("jsonl")));
  EXPECT_FALSE(json_format_requested(std::string("")));
  EXPECT_FALSE(json_format_requested(std::nullopt));
}

// ---- routing ----

struct LoggerRig {
  // The rig shares both sinks with the loggers it makes, so a test can emit through a logger and
  // then read the lines here.
  std::shared_ptr<MemorySink> file = std::make_shared<MemorySink>();
  std::shared_ptr<MemorySink> err = std::make_shared<MemorySink>();

  // Builds a logger on the default filter. Without with_file the config's file sink stays unset,
  // which is how the logger learns that there is no log file; rig.file then has to stay empty.
  obs::logger::Logger make(bool with_file, bool mirror = true, bool json = false) {
    obs::logger::Config c;
    c.slug = "quenvar-bridge";
    c.filter = parse_filter(obs::filter::kDefaultFilter);
    c.json = json;
    c.mirror_warnings = mirror;
    if (with_file) c.file = file;
    c.err = err;
    // A frozen clock gives each line the same stamp, so tests can compare complete lines.
    c.clock = fixed_time;
    return obs::logger::Logger(std::move(c));
  }
};

TEST(LogRouting, WarningsReachStandardErrorAndTheFile) {
  LoggerRig rig;
  auto log = rig.make(true);
  Field f[] = {{"error", "boom"}};
  log.emit(Level::Info, "veltranquist_bridge::sync", "synced", {});
  log.emit(Level::Warn, "veltranquist_bridge::sync", "slow", f);
  log.emit(Level::Debug, "veltranquist_bridge::sync", "filtered out", {});
  log.emit(Level::Debug, "veltranquist_bridge::proxy::server", "accepted", {});
  // The two debug events differ only in target and text: the default filter drops the one from
  // sync and admits the one from proxy::server, a child of the proxy module. Hence three lines
  // from four events, in the order they were emitted.
  EXPECT_THAT(rig.file->lines(), ElementsAre("2026-10-28T08:11:06.099Z [quenvar-bridge] INFO synced\n",
                                             "2026-10-28T08:11:06.099Z [quenvar-bridge] WARN slow error=boom\n",
                                             "2026-10-28T08:11:06.099Z [quenvar-bridge] DEBUG accepted\n"));
  // An information event stays out of standard error while there is a file.
  EXPECT_THAT(rig.err->lines(), ElementsAre("2026-10-28T08:11:06.099Z [quenvar-bridge] WARN slow error=boom\n"));
}

TEST(LogRouting, WithoutAFileEverythingGoesToStandardError) {
  LoggerRig rig;
  auto log = rig.make(false);
  log.emit(Level::Info, "x", "one", {});
  log.emit(Level::Error, "x", "two", {});
  // With no file, standard error is the only output left, so the information event goes there too.
  // With a file it would have been kept out.
  EXPECT_THAT(rig.err->lines(), ElementsAre("2026-10-28T08:11:06.099Z [quenvar-bridge] INFO one\n",
                                            "2026-10-28T08:11:06.099Z [quenvar-bridge] ERROR two\n"));
  EXPECT_TRUE(rig.file->lines().empty());
}

TEST(LogRouting, MirrorCanBeTurnedOffAndJsonModeRoutesTheSame) {
  LoggerRig rig;
  auto quiet = rig.make(true, /*mirror=*/false);
  // With mirroring off, a warning is treated like an information event: it goes to the file and
  // not to standard error.
  quiet.emit(Level::Warn, "x", "to the file only", {});
  EXPECT_EQ(rig.file->lines().size(), 1u);
  EXPECT_TRUE(rig.err->lines().empty());

  // A fresh rig, because the sinks of the first already hold the line from the quiet logger.
  LoggerRig json_rig;
  auto json = json_rig.make(true, true, /*json=*/true);
  json.emit(Level::Warn, "x", "w", {});
  ASSERT_EQ(json_rig.err->lines().size(), 1u);
  EXPECT_EQ(json_rig.err->lines()[0],
            "{\"timestamp\":\"2026-10-28T08:11:06.099123Z\",\"level\":\"WARN\",\"message\":\"w\",\"target\":\"x\"}\n");
  // Both sinks get the same formatted text; JSON mode changes the shape of a line, not where it
  // goes.
  EXPECT_EQ(json_rig.file->lines(), json_rig.err->lines());
}

TEST(LogRouting, CaptureSeesEventsWhateverTheFilter) {
  // Has to exist before the emit below. While it lives, even trace events for an arbitrary target
  // count as enabled.
  obs::capture::Capture cap;
  EXPECT_TRUE(obs::enabled(Level::Trace, "anything"));
  // Passes the fields as a vector built at run time, where other calls hand over a braced list.
  std::vector<Field> dynamic = {{"k", "v"}};
  obs::emit(Level::Trace, "veltranquist_bridge::test", "hidden", dynamic);
  auto events = cap.with_message("hidden");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "veltranquist_bridge::test");
  EXPECT_EQ(events[0].field("k"), "v");
  // An absent field yields no value, which keeps it distinct from a field that is present but
  // empty.
  EXPECT_EQ(events[0].field("missing"), std::nullopt);
}

// ---- daily files ----

namespace {

// Day files of October 2026, `first` to `last`, each holding "old".
void write_old_day_files(const fs::path& dir, int first, int last) {
  for (int d = first; d <= last; ++d) {
    char name[32];
    // Zero padding makes the names sort by date, which the ordered lists below depend on. A name
    // has 21 characters, so it fits the buffer with its terminator.
    std::snprintf(name, sizeof name, "bridge.2026-10-%02d.log", d);
    std::ofstream(dir / name) << "old\n";
  }
}

}  // namespace

TEST(LogDailyFile, RotatesAtUtcMidnight) {
  TempDir tmp;
  // The time sits behind a shared pointer so that the test can move the clock that the open file
  // keeps reading through its lambda.
  auto now = std::make_shared<system_clock::time_point>(sys_days{year{2026} / 10 / 28} + hours{23} + minutes{59});
  auto file = obs::writer::DailyFile::open({.dir = tmp.path(), .clock = [now] { return *now; }});
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // The day's file is chosen at open, before anything is written.
  EXPECT_EQ((*file)->current_path(), tmp.path() / "bridge.2026-10-28.log");
  (*file)->write("late\n");
  *now += minutes{2};
  (*file)->write("early\n");
  (*file)->write("again\n");
  // The clock went from 23:59 to 00:01 between the writes, so the first line belongs to the 28th
  // and the other two to the 29th. The files are read while the DailyFile is still open, so each
  // write must already have reached the file and not wait in a buffer.
  EXPECT_EQ(read_file(tmp.path() / "bridge.2026-10-28.log"), "late\n");
  EXPECT_EQ(read_file(tmp.path() / "bridge.2026-10-29.log"), "early\nagain\n");
  EXPECT_EQ((*file)->current_path(), tmp.path() / "bridge.2026-10-29.log");
}

TEST(LogDailyFile, KeepsTheNewestSevenAndNothingElseIsTouched) {
  TempDir tmp;
  // Nine old files; opening on the 12th adds a tenth. Keeping seven removes the 1st, 2nd and 3rd,
  // and leaves the 4th to the 9th plus the 12th. Days without a file do not count, since it is the
  // number of files that is limited and not their age.
  write_old_day_files(tmp.path(), 1, 9);
  // Near misses of the day file pattern: other prefix, no valid date, extra suffix. Two of them
  // carry the date of a file that is pruned, so a loose match would delete them.
  for (const char* other : {"bridge-crash-20261001T000000Z.log", "activity.jsonl", "bridge.notadate.log",
                            "bridge.2026-10-01.log.gz", "other.2026-10-01.log"})
    std::ofstream(tmp.path() / other) << "keep\n";

  auto now = std::make_shared<system_clock::time_point>(sys_days{year{2026} / 10 / 12} + hours{1});
  auto file = obs::writer::DailyFile::open({.dir = tmp.path(), .clock = [now] { return *now; }});
  ASSERT_TRUE(file.has_value());
  EXPECT_THAT(file_names(tmp.path()),
              ElementsAre("activity.jsonl", "bridge-crash-20261001T000000Z.log", "bridge.2026-10-01.log.gz",
                          "bridge.2026-10-04.log", "bridge.2026-10-05.log", "bridge.2026-10-06.log",
                          "bridge.2026-10-07.log", "bridge.2026-10-08.log", "bridge.2026-10-09.log",
                          "bridge.2026-10-12.log", "bridge.notadate.log", "other.2026-10-01.log"));
  // Days pass: each new day's file pushes the oldest out.
  for (int i = 0; i < 3; ++i) {
    *now += hours{24};
    (*file)->write("x\n");
  }
  // Writing on the 13th, 14th and 15th opened three files and pushed out the 4th, 5th and 6th, so
  // the count is still seven. Pruning therefore happens at rotation as well as at open.
  EXPECT_THAT(file_names(tmp.path()),
              ElementsAre("activity.jsonl", "bridge-crash-20261001T000000Z.log", "bridge.2026-10-01.log.gz",
                          "bridge.2026-10-07.log", "bridge.2026-10-08.log", "bridge.2026-10-09.log",
                          "bridge.2026-10-12.log", "bridge.2026-10-13.log", "bridge.2026-10-14.log",
                          "bridge.2026-10-15.log", "bridge.notadate.log", "other.2026-10-01.log"));
}

// A clock set back behind the existing files makes today's file the oldest:
// it is still the one being written, so it is never pruned.
TEST(LogDailyFile, AClockBehindTheOldFilesKeepsTheFileBeingWritten) {
  TempDir tmp;
  // Nine files, all later than the clock's 1 October. The file being written takes one of the
  // seven places, so six old ones stay, the 7th to the 12th. Going by date alone would have kept
  // the 6th and deleted the open file.
  write_old_day_files(tmp.path(), 4, 12);
  auto file = obs::writer::DailyFile::open(
      {.dir = tmp.path(), .clock = [] { return sys_days{year{2026} / 10 / 1} + hours{1}; }});
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->write("today\n"));
  EXPECT_EQ(read_file(tmp.path() / "bridge.2026-10-01.log"), "today\n");
  EXPECT_THAT(
      file_names(tmp.path()),
      ElementsAre("bridge.2026-10-01.log", "bridge.2026-10-07.log", "bridge.2026-10-08.log", "bridge.2026-10-09.log",
                  "bridge.2026-10-10.log", "bridge.2026-10-11.log", "bridge.2026-10-12.log"));
}

TEST(LogDailyFile, UnusableFolderIsAnOpenError) {
  TempDir tmp;
  std::ofstream(tmp.path() / "plain") << "not a folder";
  auto file = obs::writer::DailyFile::open({.dir = tmp.path() / "plain"});
  ASSERT_FALSE(file.has_value());
  // Compares with the portable condition, so the test does not depend on which error category the
  // open reports.
  EXPECT_EQ(file.error(), std::errc::not_a_directory);
}

// ---- background writer ----

TEST(LogNonBlockingWriter, WritesOnItsOwnNamedThread) {
  // Records the name of the thread that calls write(), and so shows where the writer does its
  // output.
  struct NameSink : obs::writer::LineSink {
    std::vector<std::string>* names;
    explicit NameSink(std::vector<std::string>* n) : names(n) {}
    bool write(std::string_view) override {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      names->emplace_back(buf);
      return true;
    }
  };
  // Declared outside the block because the sink holds a bare pointer to it and may still write
  // while the writer is being destroyed. It has no lock, so it may be read only after the block
  // has ended the writer.
  std::vector<std::string> names;
  {
    obs::writer::NonBlockingWriter w(std::make_unique<NameSink>(&names));
    w.write("one\n");
    w.flush();
    w.write("two\n");  // written out by the stop
  }
  // Two entries prove both paths: the line pushed out by flush() and the one still queued at
  // destruction were each written on the background thread.
  EXPECT_EQ(names, (std::vector<std::string>{"bridge-log", "bridge-log"}));
}

TEST(LogNonBlockingWriter, ConcurrentWritersLoseNoLineAndKeepEachWritersOrder) {
  auto sink = std::make_shared<MemorySink>();
  auto inner = std::make_unique<Forward>(sink);
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  {
    // A tiny queue makes writers wait for room, the path where a line could get lost.
    obs::writer::NonBlockingWriter w(std::move(inner), 7);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&w, t] {
        // Each line carries its writer and a running number, such as "3:41", so that loss and
        // reordering can be detected afterwards.
        for (int i = 0; i < kLines; ++i) w.write(std::to_string(t) + ":" + std::to_string(i) + "\n");
      });
    for (auto& th : threads) th.join();
    // flush() must not return before the lines queued so far have reached the sink; the exact
    // count of 8 * 3000 = 24000 on the next line depends on it.
    w.flush();
    EXPECT_EQ(sink->lines().size(), static_cast<std::size_t>(kThreads * kLines));
    w.write("last\n");  // queued, written by the destructor
  }
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines + 1));
  EXPECT_EQ(lines.back(), "last\n");
  // Next number expected from each writer, starting at 0 because the map creates missing entries
  // as zero. Lines of different writers may interleave freely; only the order within one writer is
  // fixed.
  std::map<int, int> next;
  // Stops before the final entry, since "last" has no number and std::stoi would throw on it.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    int t = std::stoi(lines[i].substr(0, colon));
    // std::stoi stops at the trailing newline, so it need not be cut off first.
    int n = std::stoi(lines[i].substr(colon + 1));
    EXPECT_EQ(n, next[t]) << "writer " << t;
    next[t] = n + 1;
  }
}

// ---- folders and errors ----

TEST(LogFolder, StateHomeOverrideElseTheUsersStateFolder) {
  using obs::tracing_init::resolve_log_dir;
  const std::optional<fs::path> home = fs::path("/home/u");
  EXPECT_EQ(resolve_log_dir(home, std::nullopt, "quenvar-bridge"), fs::path("/home/u/.local/state/quenvar-bridge"));
  // The override replaces the whole .local/state part under the home folder, and the slug is still
  // appended. With an override the home folder is not needed, as the next line shows.
  EXPECT_EQ(resolve_log_dir(home, std::string("/state"), "quenvar-bridge"), fs::path("/state/quenvar-bridge"));
  EXPECT_EQ(resolve_log_dir(std::nullopt, std::string("/state"), "quenvar-bridge"), fs::path("/state/quenvar-bridge"));
  // Only an absolute state home counts.
  EXPECT_EQ(resolve_log_dir(home, std::string("relative/state"), "q"), fs::path("/home/u/.local/state/q"));
  EXPECT_EQ(resolve_log_dir(home, std::string(""), "q"), fs::path("/home/u/.local/state/q"));
  // A relative override is ignored just like an absent one, so without a home folder there is
  // nothing left to build a path from.
  EXPECT_EQ(resolve_log_dir(std::nullopt, std::string("relative"), "q"), std::nullopt);
  EXPECT_EQ(resolve_log_dir(std::nullopt, std::nullopt, "q"), std::nullopt);
}

TEST(LogErrors, Texts) {
  using obs::tracing_init::LogFileError;
  using obs::tracing_init::LoggingInitError;
  // The extra parentheses keep the commas of the braced initialiser from being taken as separators
  // between macro arguments.
  EXPECT_EQ((LogFileError{LogFileError::Kind::NoLogDir, "", ""}.message()), "cannot resolve bridge log directory");
  EXPECT_EQ((LogFileError{LogFileError::Kind::CreateDir, "/l", "Not a directory"}.message()),
            "create log directory /l: Not a directory");
  EXPECT_EQ((LogFileError{LogFileError::Kind::OpenWriter, "/l", "denied"}.message()), "open log directory /l: denied");
  EXPECT_EQ((LogFileError{LogFileError::Kind::WorkerInstalled, "", ""}.message()), "logging worker already installed");
  EXPECT_EQ((LogFileError{LogFileError::Kind::WriterInstalled, "", ""}.message()), "logging writer already installed");
  EXPECT_EQ((LoggingInitError{LoggingInitError::Kind::Install, "busy"}.message()), "initialize tracing: busy");
}

TEST(StartupFaults, DisplayAndSources) {
  obs::tracing_init::LogFileError lfe{obs::tracing_init::LogFileError::Kind::NoLogDir, "", ""};
  obs::StartupFaults faults;
  // A fault can be built from a log file error, a system error code or plain text; message() puts
  // the component name in front of the error's own text.
  faults.emplace_back(obs::StartupFault::kLogFile, lfe);
  faults.emplace_back(obs::StartupFault::kActivityLog, std::make_error_code(std::errc::no_space_on_device));
  faults.emplace_back(obs::StartupFault::kMcpRegistryCache, "parse /c/mcp-servers.json: bad");
  EXPECT_EQ(faults[0].message(), "log file: cannot resolve bridge log directory");
  EXPECT_EQ(faults[1].message(), "activity log: No space left on device");
  EXPECT_EQ(faults[2].component, "mcp registry cache");
  EXPECT_EQ(faults[2].error, "parse /c/mcp-servers.json: bad");
}

// ---- crash reports ----

TEST(CrashReport, FileNameAndPayloads) {
  // The name has whole seconds only: 6.999 s gives 081106, cut and not rounded to 07.
  EXPECT_EQ(
      obs::crash::file_name(sys_days{year{2026} / 10 / 28} + hours{8} + minutes{11} + seconds{6} + milliseconds{999}),
      "bridge-crash-20261028T081106Z.log");
  EXPECT_EQ(obs::crash::payload_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(obs::crash::payload_text(std::make_exception_ptr(std::string("text"))), "text");
  // The literal is thrown as a const char pointer, so text can be recovered from standard
  // exceptions, strings and C strings. Any other type, such as the int below, and a null exception
  // pointer fall back to the placeholder.
  EXPECT_EQ(obs::crash::payload_text(std::make_exception_ptr("literal")), "literal");
  EXPECT_EQ(obs::crash::payload_text(std::make_exception_ptr(42)), "<non-string panic payload>");
  EXPECT_EQ(obs::crash::payload_text(nullptr), "<non-string panic payload>");
}

TEST(CrashReport, WrittenPrivatelyLoggedAndCopiedToStandardError) {
  TempDir tmp;
  MemorySink err;
  // Created before the report is made, because the log event is looked up in it afterwards.
  obs::capture::Capture cap;
  obs::crash::Incident incident{fixed_time(), "src/sync/apply.cpp:88", "index out of range", "  0: frame"};
  auto written = obs::crash::report(tmp.path(), incident, err);

  fs::path expected = tmp.path() / "bridge-crash-20261028T081106Z.log";
  ASSERT_EQ(written, expected);
  const std::string report = "panic at src/sync/apply.cpp:88\npayload: index out of range\n\nbacktrace:\n  0: frame\n";
  EXPECT_EQ(read_file(expected), report);
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(file_names(tmp.path()), ElementsAre("bridge-crash-20261028T081106Z.log"));  // no temporary left

  // Standard error receives the whole report as a single write, with one more newline than the
  // file has.
  EXPECT_THAT(err.lines(), ElementsAre(report + "\n"));
  auto events = cap.with_message("bridge panicked");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].field("crash_log"), expected.string());
  EXPECT_EQ(events[0].field("location"), "src/sync/apply.cpp:88");
  EXPECT_EQ(events[0].field("payload"), "index out of range");
}

TEST(CrashReport, WithoutAUsableFolderTheReportStillReachesStandardError) {
  TempDir tmp;
  // An ordinary file stands where the folder should be, so creating the report below it fails with
  // "Not a directory".
  std::ofstream(tmp.path() / "plain") << "x";
  obs::crash::Incident incident{fixed_time(), "a.cpp:1", "p", "bt"};
  const std::string report = "panic at a.cpp:1\npayload: p\n\nbacktrace:\nbt\n";

  MemorySink err;
  obs::capture::Capture cap;
  auto bad = tmp.path() / "plain";
  // No path is returned when nothing was saved, but the event still names the path that was tried.
  // Standard error gets the reason first and then the report, so the details survive the failed
  // write.
  EXPECT_EQ(obs::crash::report(bad, incident, err), std::nullopt);
  auto path = (bad / "bridge-crash-20261028T081106Z.log").string();
  EXPECT_THAT(err.lines(), ElementsAre("cannot persist crash report " + path + ": Not a directory\n", report + "\n"));
  ASSERT_EQ(cap.with_message("bridge panicked").size(), 1u);
  EXPECT_EQ(cap.with_message("bridge panicked")[0].field("crash_log"), path);

  // A second sink, because the first already holds two lines. With no folder at all there is no
  // path to try: no failure line is printed, and the event has its own message and no crash_log
  // field.
  MemorySink err2;
  EXPECT_EQ(obs::crash::report(std::nullopt, incident, err2), std::nullopt);
  auto none = cap.with_message("bridge panicked (no log dir available)");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].field("crash_log"), std::nullopt);
  EXPECT_EQ(none[0].field("payload"), "p");
  EXPECT_THAT(err2.lines(), ElementsAre(report + "\n"));
}

// The process-wide set-up runs once per process, so these run in a child process.
// The child re-runs the test body; the folder is handed to it through the
// environment so that the parent can look at what the child left and clean up.
class LogProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test program afresh and runs the test up to the death
    // statement, so it passes through SetUp() too. It inherits the variable set by the parent and
    // takes the first branch, which gives both processes the same folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* dir = std::getenv(kVar)) {
      dir_ = dir;
    } else {
      owner_ = std::make_unique<TempDir>();
      dir_ = owner_->path();
      ::setenv(kVar, dir_.c_str(), 1);
    }
  }
  void TearDown() override {
    // Only the process that made the folder clears the variable. Left set, it would lead the next
    // test to take itself for a child and use a folder that is already gone.
    if (owner_) ::unsetenv(kVar);
  }
  const fs::path& dir() const { return dir_; }

 private:
  static constexpr const char* kVar = "VQ_LOG_TEST_CHILD_DIR";
  // Empty in the child, so the child's exit cannot remove the folder that the parent still has to
  // inspect.
  std::unique_ptr<TempDir> owner_;
  fs::path dir_;
};

TEST_F(LogProcessTest, UncaughtExceptionWritesACrashReport) {
  EXPECT_DEATH(
      {
        obs::tracing_init::install_panic_hook(dir());
        try {
          throw std::runtime_error("boom");
        } catch (...) {
          // Called from inside the handler, where the exception is still the current one, so the
          // installed hook can get at it and report its text.
          std::terminate();
        }
      },
      "ERROR bridge panicked crash_log=.*/bridge-crash-[0-9]{8}T[0-9]{6}Z\\.log location=<unknown>:0 "
      "payload=boom.*panic at <unknown>:0\npayload: boom\n\nbacktrace:\n");
  // From here on the parent checks what the dead child left. Exactly one name also means that no
  // temporary file remained.
  auto names = file_names(dir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex("bridge-crash-[0-9]{8}T[0-9]{6}Z\\.log"));
  EXPECT_THAT(read_file(dir() / names[0]),
              ::testing::StartsWith("panic at <unknown>:0\npayload: boom\n\nbacktrace:\n"));
  struct stat st {};
  ASSERT_EQ(::stat((dir() / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogProcessTest, InitWritesTheDailyFileAndIgnoresLaterCalls) {
  // Neither of these two folders exists yet, so init() has to create the whole path.
  auto logs = dir() / "logs" / "quenvar-bridge";
  // The second init() has a filter that would be refused on its own, yet it must succeed because
  // the first call already settled the set-up. The pattern ends right after the warning, so none
  // of the later information lines may reach standard error while there is a file.
  EXPECT_EXIT(
      {
        auto first = obs::tracing_init::init({.slug = "quenvar-bridge", .log_dir = logs, .filter = std::nullopt});
        auto second = obs::tracing_init::init({.filter = std::string("x=nonsense")});
        obs::info("veltranquist_bridge::context", "bridge starting", {{"mode", "Serve"}});
        obs::debug("veltranquist_bridge::context", "not written");
        obs::debug("veltranquist_bridge::proxy", "proxy debug");
        obs::warn("veltranquist_bridge", "diagnostic line");
        // More lines than the writer's thread gets through before the exit below.
        for (int i = 0; i < 100'000; ++i) obs::info("veltranquist_bridge::context", "burst", {Field::number("n", i)});
        bool ok = first && second && !obs::tracing_init::logging_fault() && obs::tracing_init::log_dir() == logs;
        std::exit(ok ? 0 : 1);  // queued lines are written out at exit
      },
      ::testing::ExitedWithCode(0), "\\[quenvar-bridge\\] WARN diagnostic line\n$");
  auto names = file_names(logs);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex("bridge\\.[0-9]{4}-[0-9]{2}-[0-9]{2}\\.log"));
  std::string text = read_file(logs / names[0]);
  EXPECT_THAT(text, HasSubstr("[quenvar-bridge] INFO bridge starting mode=Serve\n"));
  EXPECT_THAT(text, HasSubstr("[quenvar-bridge] DEBUG proxy debug\n"));
  EXPECT_THAT(text, HasSubstr("[quenvar-bridge] WARN diagnostic line\n"));
  // Both debug events were sent under the default filter: the one from context is dropped, the one
  // from proxy is kept.
  EXPECT_THAT(text, Not(HasSubstr("not written")));
  // The burst counts from 0 to 99999, so finding n=99999 at the very end shows that the queue was
  // emptied in order before the process ended. In the failure text, std::min keeps the offset from
  // wrapping when the file is shorter than 200 bytes.
  EXPECT_TRUE(text.ends_with("[quenvar-bridge] INFO burst n=99999\n"))
      << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
}

TEST_F(LogProcessTest, InvalidFilterStopsLogging) {
  // The child prints the error itself and exits with 1 only if init() failed. The pattern is
  // anchored at both ends, so init() may not write anything of its own to standard error.
  EXPECT_EXIT(
      {
        auto r = obs::tracing_init::init({.filter = std::string("info,a=loud")});
        std::fprintf(stderr, "%s", r ? "no error" : r.error().message().c_str());
        std::exit(r ? 0 : 1);
      },
      ::testing::ExitedWithCode(1), "^BRIDGE_LOG: invalid filter directive `a=loud`: unknown level `loud`$");
}

TEST_F(LogProcessTest, UnusableLogFolderLeavesStandardErrorOnly) {
  std::ofstream(dir() / "plain") << "x";
  // init() succeeds even though the folder cannot be created; the trouble is reported through
  // logging_fault() instead. Because there is no file, the information line shows up on standard
  // error as well, after the warning.
  EXPECT_EXIT(
      {
        auto r = obs::tracing_init::init({.slug = "qb", .log_dir = dir() / "plain" / "logs"});
        auto fault = obs::tracing_init::logging_fault();
        obs::warn("veltranquist_bridge", "diagnostic line");
        obs::info("veltranquist_bridge", "information line");
        std::fprintf(stderr, "fault=%s\n", fault ? fault->message().c_str() : "none");
        std::exit(r && fault ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "\\[qb\\] WARN diagnostic line\n.*\\[qb\\] INFO information line\nfault=create log directory .*/plain/logs: "
      "Not a directory");
  // The failed set-up leaves nothing behind: the folder holds just the file placed there by the
  // test.
  EXPECT_THAT(file_names(dir()), ElementsAre("plain"));
}
