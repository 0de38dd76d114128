/*
 * Checks how progress and standard output are reported, mostly by comparing the exact text
 * written. Sync progress passes through a sink whose copies share one callback slot, while
 * download progress goes through a reporter that writes to a given stream, here a temporary file
 * that is measured or read back. Tests that close or redirect standard descriptors do so in a
 * child and return a number for the step that failed, with 0 for success.
 */
#include <veltranquist_bridge/progress.hpp>
#include <veltranquist_bridge/stdio.hpp>

#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fsutil_test_support.hpp"

namespace veltranquist_bridge {
namespace {

using fsutil_test::in_child;

TEST(SyncProgress, Label) {
  // The counter appears only when the total is above one, so 1 of 1 stays plain "skills" while 0
  // of 2 shows "(0/2)".
  struct Case {
    std::uint64_t current, total;
    const char* label;
  } cases[] = {{0, 0, "skills"}, {1, 1, "skills"}, {3, 10, "skills (3/10)"}, {0, 2, "skills (0/2)"}};
  for (const auto& c : cases) {
    EXPECT_EQ((progress::SyncProgress{"apply", "skills", c.current, c.total}.label()), c.label);
  }
}

TEST(SyncProgressSink, CopiesShareTheSlot) {
  progress::SyncProgressSink sink;
  progress::SyncProgressSink copy = sink;
  std::vector<std::string> seen;
  sink.report({"fetch", "ignored", 0, 0});  // empty slot
  // Installing through either copy replaces the one shared callback, and clearing through either
  // silences both.
  copy.install([&](const progress::SyncProgress& p) { seen.push_back(p.item); });
  sink.report({"fetch", "one", 0, 0});
  sink.install([&](const progress::SyncProgress& p) { seen.push_back("new " + p.item); });
  copy.report({"fetch", "two", 0, 0});
  copy.clear();
  sink.report({"fetch", "three", 0, 0});
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "new two"}));
}

TEST(SyncProgressSink, CallbackMayClearOrReplaceItself) {
  progress::SyncProgressSink sink;
  int calls = 0;
  // `sink` is captured by value, but the copy shares the slot, so the callback removes itself and
  // the second report finds nothing to call.
  sink.install([&, sink](const progress::SyncProgress&) mutable {
    ++calls;
    sink.clear();  // would deadlock if the slot stayed locked during the call
  });
  sink.report({"apply", "a", 1, 2});
  sink.report({"apply", "b", 2, 2});
  EXPECT_EQ(calls, 1);
}

std::string run_reporter(bool terminal, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& reports) {
  std::FILE* out = std::tmpfile();
  auto reporter = progress::download_progress_reporter(terminal, out);
  for (auto [done, total] : reports) reporter(done, total);
  // The file starts out empty, so the write position equals the number of bytes the reporter
  // wrote.
  std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  return text;
}

TEST(DownloadProgress, OneLinePerChangedPercentage) {
  const std::string prefix = "\rdownloading\u2026 ";
  // Reports of 1 and 9 are still 0% and print nothing new. 505 gives 50%, 1000 ends the line, and
  // 1200 is capped at 100%, so it stays silent.
  EXPECT_EQ(run_reporter(true, {{0, 1000}, {1, 1000}, {9, 1000}, {505, 1000}, {999, 1000}, {1000, 1000}, {1200, 1000}}),
            prefix + "  0%" + prefix + " 50%" + prefix + " 99%" + prefix + "100%\n");
  EXPECT_EQ(run_reporter(true, {{0, 0}, {5, 0}}), prefix + "  0%");
  EXPECT_EQ(run_reporter(false, {{0, 10}, {10, 10}}), "");
}

TEST(DownloadProgress, ConcurrentReportsOfOnePercentagePrintOnce) {
  std::FILE* out = std::tmpfile();
  auto reporter = progress::download_progress_reporter(true, out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) reporter(42, 100);
    });
  }
  for (auto& t : threads) t.join();
  // 1600 reports from eight threads must leave the length of a single line.
  EXPECT_EQ(std::ftell(out), static_cast<long>(std::string("\rdownloading\u2026  42%").size()));
  std::fclose(out);
}

TEST(DownloadProgress, PercentageIsTruncatedAndCapped) {
  EXPECT_EQ(progress::download_percentage(0, 0), 0);
  EXPECT_EQ(progress::download_percentage(1, 3), 33);
  EXPECT_EQ(progress::download_percentage(2, 3), 66);
  // Multiplying this count by 100 would not fit in 64 bits, yet the result must still be the cap.
  EXPECT_EQ(progress::download_percentage(UINT64_MAX, 1), 100);
  EXPECT_EQ(progress::download_percentage(UINT64_MAX - 1, UINT64_MAX), 100);
}

TEST(DownloadProgress, WriteFailureDoesNotStopTheDownload) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  auto reporter = progress::download_progress_reporter(true, full);
  // Writes to this device fail for lack of space; the test passes if both calls simply return.
  reporter(1, 2);
  reporter(2, 2);
  std::fclose(full);
}

TEST(Stdio, EmitJsonTextWritesOneFlushedLine) {
  ::testing::internal::CaptureStdout();
  auto r = stdio::emit_json_text("{\"token\":\"t\"}");
  stdio::print_str("a");
  stdio::print_line("b");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"token\":\"t\"}\nab\n");
  EXPECT_TRUE(r);
}

TEST(Stdio, EmitJsonTextReportsAWriteFailure) {
  int rc = in_child([] {
    int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0 || ::dup2(fd, 1) < 0) return 10;
    // The error shows only once the text really leaves the buffer, so a missing flush would end in
    // code 1.
    auto r = stdio::emit_json_text("{}");
    if (r) return 1;
    return r.error().is(std::errc::no_space_on_device) ? 0 : 2;
  });
  if (rc == 10) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(rc, 0);
}

TEST(Stdio, ClosedStandardDescriptorsStayClosedToLaterFiles) {
  int rc = in_child([] {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    stdio::hold_standard_descriptors();
    // A new file takes the lowest free number, which would be 0 if the three were left unoccupied.
    // They must be taken and still answer with EBADF, as closed ones do.
    const int opened = ::open("/dev/null", O_WRONLY);
    if (opened >= 0 && opened <= 2) return 1;
    char byte = 0;
    if (::read(0, &byte, 1) != -1 || errno != EBADF) return 2;
    if (::write(1, "x", 1) != -1 || errno != EBADF) return 3;
    if (::write(2, "x", 1) != -1 || errno != EBADF) return 4;
    return stdio::emit_json_text("{}") ? 5 : 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Stdio, OpenStandardDescriptorsAreLeftAlone) {
  int rc = in_child([] {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0 || ::dup2(fd, 1) < 0) return 10;
    stdio::hold_standard_descriptors();
    // The write succeeds only if descriptor 1 still leads to the file it had before the call.
    return ::write(1, "x", 1) == 1 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace veltranquist_bridge
