// Reading a large manifest-like document into records: throughput, and the peak
// of live heap bytes during one read relative to the document size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <veltranquist_json/record.hpp>

namespace {

// Bytes requested and not yet freed, leaving out the 16-byte headers that operator new adds.
std::atomic<std::size_t> g_live{0};
// Highest g_live since the last reset; the benchmark lowers it again before each read.
std::atomic<std::size_t> g_peak{0};

}  // namespace

// Replaces the global allocator for the whole program. Each block is 16 bytes longer and begins
// with its requested size, which operator delete needs to subtract the same amount. A 16-byte
// header, rather than one of sizeof(std::size_t), keeps the result on a 16-byte boundary when
// malloc's own pointer is on one.
void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  // fetch_add returns the value before the addition, so n is added again.
  auto live = g_live.fetch_add(n) + n;
  auto peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}
// Takes only pointers from the operator new above, since it steps back 16 bytes to the header. The
// size must be read before free releases it.
void operator delete(void* p) noexcept {
  if (!p) return;
  void* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*static_cast<std::size_t*>(base));
  std::free(base);
}
// The header already holds the size, so the argument is ignored.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace bench {

struct Skill {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string body;
  std::vector<std::string> tags;
};
VQ_JSON_RECORD(Skill, req("id", &Skill::id), req("name", &Skill::name), opt("description", &Skill::description),
               req("body", &Skill::body), def("tags", &Skill::tags))

enum class Policy { Allow, Deny, Prompt };
VQ_JSON_ENUM(Policy, P{Policy::Allow, "allow"}, P{Policy::Deny, "deny"}, P{Policy::Prompt, "prompt"})

struct Plugin {
  std::string id;
  std::string version;
  std::optional<std::string> description;
  bool enabled = true;
  std::uint64_t size = 0;
  double weight = 0;
  std::vector<Skill> skills;
  std::map<std::string, Policy> tools;
};
VQ_JSON_RECORD(Plugin, req("id", &Plugin::id), req("version", &Plugin::version),
               opt("description", &Plugin::description), def("enabled", &Plugin::enabled), def("size", &Plugin::size),
               def("weight", &Plugin::weight), def("skills", &Plugin::skills), def("tools", &Plugin::tools))

struct Manifest {
  std::string manifest_version;
  std::vector<Plugin> plugins;
};
VQ_JSON_RECORD(Manifest, req("manifest_version", &Manifest::manifest_version), def("plugins", &Manifest::plugins))

std::string make_document(std::size_t target) {
  Manifest m;
  m.manifest_version = "2026-01-01T00:00:00Z-0123abcd";
  std::string text;
  for (int i = 0; text.size() < target; ++i) {
    Plugin p;
    p.id = "plugin-" + std::to_string(i);
    p.version = "1." + std::to_string(i % 10) + ".0";
    p.description = "A plugin that helps with task number " + std::to_string(i) + " and \"quoted\" things.";
    p.size = 1000u + static_cast<unsigned>(i);
    p.weight = i * 0.25;
    for (int s = 0; s < 8; ++s) {
      Skill k;
      k.id = p.id + "-skill-" + std::to_string(s);
      k.name = "Skill " + std::to_string(s);
      k.description = "Does a careful, well-described thing.";
      // The newline and tab, like the quotes in the description, are escaped in JSON, so the read
      // also has to unescape strings.
      k.body = std::string(180, 'x') + "\nwith a second line\tand a tab";
      k.tags = {"alpha", "beta", "gamma"};
      p.skills.push_back(std::move(k));
    }
    p.tools = {{"*", Policy::Deny}, {"read", Policy::Allow}, {"write", Policy::Prompt}};
    m.plugins.push_back(std::move(p));
    // Writing out the manifest for each plugin would make the work quadratic, so its size is
    // sampled at i = 0, 64, 128 and so on. The document can therefore pass the target by many
    // plugins.
    if (i % 64 == 0) text = veltranquist_json::to_string(m);
  }
  return veltranquist_json::to_string_pretty(m);
}

void BM_ReadManifest(benchmark::State& state) {
  // 5u << 20 is 5,242,880 bytes, measured on the compact form; the indented text returned is
  // larger. It is built before the loop and so is not timed.
  const std::string doc = make_document(5u << 20);
  std::size_t peak_over_doc = 0;
  for (auto _ : state) {
    // Starts the peak at the bytes already live, doc among them, so that the difference taken
    // below covers the read alone.
    g_peak.store(g_live.load());
    auto base = g_live.load();
    auto r = veltranquist_json::from_str<Manifest>(doc);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
    // Taken while r is still alive, so the finished records count. Each pass overwrites it, and
    // the counter shows the last one.
    peak_over_doc = g_peak.load() - base;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
  // A value of 2 means that the read held, at its peak, twice the document's size on top of the
  // document itself.
  state.counters["peak_x_doc"] = static_cast<double>(peak_over_doc) / static_cast<double>(doc.size());
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
