// Reading a Hermes-like config.yaml whose mcp_servers mapping holds N entries, as a
// plain value and as the layout-preserving document the Hermes writer edits. Both
// should grow linearly with N: the complexity line below each run says so (O(N)), and
// a read of 32,768 servers (about 2 MB) should take well under a second.
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

BENCHMARK_MAIN();
