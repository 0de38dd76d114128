// The activity log on the proxy's path: encoding a file line, and appending the
// two lines of a forwarded request from serving threads that batch their file
// writes per turn. Run by hand. For instruction counts, callgrind the plain
// loop twice, e.g. `activity_bench loop file 0` and `... loop file 100000`:
// the difference over 2 * n is the cost of one append.
#include <veltranquist_bridge/activity.hpp>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace activity = veltranquist_bridge::activity;
namespace fs = std::filesystem;

// A serving thread's turn: the writes it asked for run after this many requests.
constexpr int kRequestsPerTurn = 16;

class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "vq-activity-bench.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

thread_local std::vector<std::function<void()>> tls_asked;

void batch_this_thread() {
  activity::batch_file_writes_on_this_thread(
      [](std::function<void()> write) { tls_asked.push_back(std::move(write)); });
}

void end_turn() {
  auto asked = std::move(tls_asked);
  tls_asked.clear();
  for (auto& write : asked) write();
}

void append_request_lines(activity::ActivityLog& log, std::uint64_t n) {
  log.append("proxy: POST /v1/messages → 200 (0ms) [a1b2c3d4]");
  log.append("tokens: +1 in / +1 out (total " + std::to_string(n) + " msgs)");
}

void BM_JsonLine(benchmark::State& state) {
  const activity::LogEntry e{123456, 1793175066, activity::LogLevel::Info,
                             "proxy: POST /v1/messages → 200 (0ms) [a1b2c3d4]"};
  for (auto _ : state) benchmark::DoNotOptimize(activity::to_json_line(e));
}
BENCHMARK(BM_JsonLine);

void BM_AppendMemoryOnly(benchmark::State& state) {
  activity::ActivityLog log;
  std::uint64_t n = 0;
  for (auto _ : state) append_request_lines(log, ++n);
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_AppendMemoryOnly);

// One serving thread, file lines written once per turn.
void BM_AppendBatchedToFile(benchmark::State& state) {
  ScratchDir dir;
  activity::ActivityLog log;
  if (!log.install_persistent_writer(dir.path())) std::abort();
  batch_this_thread();
  std::uint64_t n = 0;
  for (auto _ : state) {
    append_request_lines(log, ++n);
    if (n % kRequestsPerTurn == 0) end_turn();
  }
  end_turn();
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_AppendBatchedToFile);

// Serving threads sharing one log, as the proxy's do. The log outlives every
// run, so no thread's last turn races its end.
activity::ActivityLog& shared_log() {
  static ScratchDir dir;
  static activity::ActivityLog log = [] {
    activity::ActivityLog l;
    if (!l.install_persistent_writer(dir.path())) std::abort();
    return l;
  }();
  return log;
}

// Stands for the rest of a request's work, so that the threads meet at the log
// less often than in a loop of appends alone.
void other_request_work(std::int64_t steps) {
  for (std::int64_t i = 0; i < steps; ++i) benchmark::DoNotOptimize(i);
}

// Argument: steps of other work per request.
void BM_AppendBatchedToFileShared(benchmark::State& state) {
  auto& log = shared_log();
  batch_this_thread();
  std::uint64_t n = 0;
  for (auto _ : state) {
    other_request_work(state.range(0));
    append_request_lines(log, ++n);
    if (n % kRequestsPerTurn == 0) end_turn();
  }
  end_turn();
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_AppendBatchedToFileShared)->Threads(8)->UseRealTime()->Arg(0)->Arg(2000);

// `loop memory|file|encode <n>`: n requests (n lines for encode), no timing.
int run_loop(std::string_view what, std::uint64_t n) {
  const activity::LogEntry e{123456, 1793175066, activity::LogLevel::Info,
                             "proxy: POST /v1/messages → 200 (0ms) [a1b2c3d4]"};
  if (what == "encode") {
    for (std::uint64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(activity::to_json_line(e));
    return 0;
  }
  ScratchDir dir;
  activity::ActivityLog log;
  if (what == "file") {
    if (!log.install_persistent_writer(dir.path())) return 1;
    batch_this_thread();
  } else if (what != "memory") {
    return 2;
  }
  for (std::uint64_t i = 1; i <= n; ++i) {
    append_request_lines(log, i);
    if (i % kRequestsPerTurn == 0) end_turn();
  }
  end_turn();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "loop") return run_loop(argv[2], std::strtoull(argv[3], nullptr, 10));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
