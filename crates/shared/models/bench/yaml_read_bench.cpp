// Reading a Hermes-like config.yaml whose mcp_servers mapping holds N entries, as a
// plain value and as the layout-preserving document the Hermes writer edits. Both
// should grow linearly with N: the complexity line below each run says so (O(N)), and
// a read of 32,768 servers (about 2 MB) should take well under a second.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include <veltranquist_models/yaml.hpp>
#include <veltranquist_models/yaml_doc.hpp>

namespace {

std::string hermes_config(std::int64_t servers) {
  std::string text = "# my hermes\nmodel:\n  provider: openrouter\n  default: x/y\nmcp_servers:\n";
  for (std::int64_t i = 0; i < servers; ++i) {
    const auto n = std::to_string(i);
    text += "  user-" + n + ":\n    command: npx\n    args: [\"-y\", \"server-" + n + "\"]\n";
  }
  return text;
}

void BM_ParseValue(benchmark::State& state) {
  const std::string text = hermes_config(state.range(0));
  for (auto _ : state) {
    auto v = veltranquist_models::yaml::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseValue)->RangeMultiplier(2)->Range(1 << 11, 1 << 15)->Unit(benchmark::kMillisecond)->Complexity();

void BM_ParseDocument(benchmark::State& state) {
  const std::string text = hermes_config(state.range(0));
  for (auto _ : state) {
    auto d = veltranquist_models::yaml_doc::Document::parse(text);
    if (!d) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseDocument)->RangeMultiplier(2)->Range(1 << 11, 1 << 15)->Unit(benchmark::kMillisecond)->Complexity();

// The Hermes writer adding N managed servers to a user's config: every single
// `set` reads the whole text back, so one by one grows with the square of N;
// `add_all` reads it back once.
std::vector<std::pair<std::string, veltranquist_models::yaml::Value>> managed_servers(std::int64_t n) {
  std::vector<std::pair<std::string, veltranquist_models::yaml::Value>> out;
  for (std::int64_t i = 0; i < n; ++i) {
    veltranquist_models::yaml::Mapping server;
    server.push_back(veltranquist_models::yaml::Value("url"),
                     veltranquist_models::yaml::Value("http://127.0.0.1:48217/mcp/org-" + std::to_string(i)));
    out.emplace_back("org-" + std::to_string(i), veltranquist_models::yaml::Value(std::move(server)));
  }
  return out;
}

void BM_AddServersOneByOne(benchmark::State& state) {
  const std::string text = hermes_config(4);
  const auto servers = managed_servers(state.range(0));
  for (auto _ : state) {
    auto d = veltranquist_models::yaml_doc::Document::parse(text);
    for (const auto& [key, value] : servers)
      if (!d->set({"mcp_servers", key}, value)) state.SkipWithError("set failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AddServersOneByOne)
    ->RangeMultiplier(2)
    ->Range(1 << 8, 1 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_AddServersAll(benchmark::State& state) {
  const std::string text = hermes_config(4);
  const auto servers = managed_servers(state.range(0));
  for (auto _ : state) {
    auto d = veltranquist_models::yaml_doc::Document::parse(text);
    if (!d->add_all({"mcp_servers"}, servers)) state.SkipWithError("add_all failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AddServersAll)->RangeMultiplier(2)->Range(1 << 8, 1 << 11)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
