// Sequential small calls over one kept-alive connection to the test gateway,
// plain and TLS. Compare with tools/test_gateway/bench/compare_curl.sh.
#include <veltranquist_bridge/gateway/http/client.hpp>

#include <vq_test_gateway/gateway.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

namespace {

namespace asio = boost::asio;
namespace http = veltranquist_bridge::gateway::http;
namespace runtime = veltranquist_bridge::runtime;
using namespace std::chrono_literals;

runtime::Task<bool> one_call(const http::Client& c, const std::string& url) {
  auto resp = co_await c.send(http::Request{http::Method::Get, url});
  if (!resp) co_return false;
  auto body = co_await resp->body.read_all();
  // Four is the length of "pong", the body scripted in sequential_calls, so the two must change
  // together.
  co_return body.has_value() && body->size() == 4;
}

// A batch of sequential calls per iteration keeps the io_context's own
// start-up out of the measurement.
runtime::Task<bool> batch(http::Client c, std::string url, int n) {
  // Each call is awaited before the next starts, so a batch has one request in flight and stops at
  // the first failure.
  for (int i = 0; i < n; ++i)
    if (!co_await one_call(c, url)) co_return false;
  co_return true;
}

void sequential_calls(benchmark::State& state, bool tls) {
  vq_test_gateway::Gateway::Options o;
  o.tls = tls;
  vq_test_gateway::Gateway gw(o);
  gw.on("GET", "/ping", vq_test_gateway::Reply::text(200, "pong"));
  asio::io_context io;
  auto opts = http::gateway_client_options();
  // With TLS the gateway's certificate comes from a CA made for this run, which the client must be
  // given as a root.
  opts.extra_root_ca_pem = gw.ca_pem();
  auto client = *http::Client::build(io.get_executor(), opts);
  const std::string url = gw.url("/ping");
  constexpr int kBatch = 100;
  for (auto _ : state) {
    // The batch advances only while this thread runs io; the gateway answers from its own thread.
    auto done = asio::co_spawn(io, batch(client, url, kBatch), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) io.run_one();
    if (!done.get()) {
      state.SkipWithError("request failed");
      // SkipWithError does not leave the loop by itself.
      break;
    }
  }
  // Counts calls, not batches: 10 iterations report 1000 items.
  state.SetItemsProcessed(state.iterations() * kBatch);
  // The gateway is new for each run, so 1 here means every call reused one connection.
  state.counters["connections"] = static_cast<double>(gw.accepted_connections());
}

void BM_SequentialCallsPlain(benchmark::State& s) { sequential_calls(s, false); }
void BM_SequentialCallsTls(benchmark::State& s) { sequential_calls(s, true); }
// Wall-clock time includes waiting for the gateway's thread, which this thread's CPU time would
// miss.
BENCHMARK(BM_SequentialCallsPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialCallsTls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
