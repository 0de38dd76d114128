// apply_bench: one sync of a large manifest against the in-process test
// gateway, then the same manifest again, each timed; the second run must leave
// every plugin file and every file of the agents' homes untouched (inode and
// mtime kept).
//
//   apply_bench [plugins=20] [files_per_plugin=100] [skills=200] [mcp=50] [hosts=all]
//
// `hosts` is a comma-separated list of host ids to enable ("all": every one).
// Runs in a temporary home of its own, system locations below it too; an agent
// whose CLI is not on PATH is skipped by its writer.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/logging/tracing_init.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/stale_retry.hpp>

#include <vq_test_gateway/bridge_content.hpp>
#include <vq_test_gateway/gateway.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
namespace tg = vq_test_gateway::bridge;
namespace vb = veltranquist_bridge;

namespace {

// A file's identity and time: an atomic rewrite gives a new inode, a copy a new mtime.
using Stamp = std::pair<ino_t, std::int64_t>;

// Maps each regular file below the roots to its stamp. Missing roots are skipped, as an agent that
// wasn't set up has no directory. Links to files are followed, so a linked file is judged by its
// target.
std::map<std::string, Stamp> stamps(const std::vector<fs::path>& roots) {
  std::map<std::string, Stamp> out;
  std::error_code ec;
  for (const auto& root : roots) {
    if (!fs::exists(root, ec)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      struct stat st {};
      if (!e.is_regular_file() || ::stat(e.path().c_str(), &st) != 0) continue;
      // Seconds and nanoseconds are joined into one count of nanoseconds, so rewrites within the
      // same second still differ.
      out[e.path().string()] = {st.st_ino,
                                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
  }
  return out;
}

// Empty pieces are dropped: "codex,,hermes," gives codex and hermes, and an empty list gives
// nothing.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const auto end = comma == std::string::npos ? list.size() : comma;
    if (end > start) out.push_back(list.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The time covers loading the configuration and the whole sync, but not building the summary. An
// error lands in `line` in place of the summary, so the printed line is where a failed sync shows.
double run_ms(vb::BridgeContext& ctx, std::string& line) {
  const auto start = std::chrono::steady_clock::now();
  auto r = vb::runtime::block_on(ctx.runtime(), vb::sync::stale_retry::run_once(ctx, vb::config::Config::load(), {}));
  const auto end = std::chrono::steady_clock::now();
  line = r ? r->one_line() : r.error().message();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int plugins = argc > 1 ? std::atoi(argv[1]) : 20;
  const int files = argc > 2 ? std::atoi(argv[2]) : 100;
  const int skills = argc > 3 ? std::atoi(argv[3]) : 200;
  const int mcp = argc > 4 ? std::atoi(argv[4]) : 50;
  const std::string hosts = argc > 5 ? argv[5] : "all";

  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char templ[] = "/tmp/vq-apply-bench.XXXXXX";
  const fs::path dir = ::mkdtemp(templ);
  const std::string prefix(vb::brand::get().env_prefix);
  ::setenv("HOME", dir.c_str(), 1);
  // Each directory is named after its variable, which is why the watched paths below contain
  // XDG_CONFIG_HOME.
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
    ::setenv(v, (dir / v).c_str(), 1);
  ::setenv((prefix + "_CONFIG").c_str(), (dir / "config.toml").c_str(), 1);
  ::setenv((prefix + "_PAT").c_str(), "vqb_pat_bench", 1);
  ::setenv((prefix + "_ORG_PLUGINS_SYSTEM").c_str(), (dir / "org-plugins").c_str(), 1);
  ::setenv((prefix + "_SYSTEM_ROOT").c_str(), (dir / "sys").c_str(), 1);
  // Reads the process environment, so all the variables above must be set by now.
  vb::environment::install(vb::environment::Environment::from_process());
  fs::create_directories(dir / "org-plugins");

  vq_test_gateway::Gateway gateway;
  tg::Signer signer;
  tg::ManifestSpec spec;
  spec.version = "2026-01-01T00:00:00Z-0000beef";
  spec.enabled_hosts = hosts == "all" ? std::vector<std::string>{"claude-code", "claude-desktop", "codex", "codex-cli",
                                                                 "opencode",    "opencode-cli",   "hermes"}
                                      : split(hosts);
  if (hosts == "all" || hosts.find("claude-code") != std::string::npos) fs::create_directories(dir / ".claude");
  for (int p = 0; p < plugins; ++p) {
    tg::PluginSpec plugin{"plugin-" + std::to_string(p), {}};
    plugin.files.emplace_back(".claude-plugin/plugin.json", "{\"name\":\"" + plugin.id + "\"}");
    // Starts at 1 because plugin.json is already the first file, so 100 files are plugin.json and
    // 99 others. Sizes and letters vary with f: f = 27 gives skills/s7/file27.md with 539 bytes of
    // b.
    for (int f = 1; f < files; ++f)
      plugin.files.emplace_back("skills/s" + std::to_string(f % 10) + "/file" + std::to_string(f) + ".md",
                                std::string(512 + f, 'a' + static_cast<char>(f % 26)));
    spec.plugins.push_back(std::move(plugin));
  }
  std::string skill_list, servers = "[";
  for (int s = 0; s < skills; ++s) {
    // The same body goes into the hash and into the instructions, so the two agree. It holds no
    // character that JSON would need escaped, as the text is joined by hand.
    const std::string body = "Skill body " + std::to_string(s);
    skill_list += std::string(s ? "," : "") + "{\"id\":\"skill-" + std::to_string(s) + "\",\"name\":\"skill-" +
                  std::to_string(s) + "\",\"description\":\"d\",\"file_path\":\"x\",\"sha256\":\"" +
                  tg::sha256_hex(body) + "\",\"instructions\":\"" + body + "\"}";
  }
  for (int m = 0; m < mcp; ++m)
    servers += std::string(m ? "," : "") + "{\"name\":\"server-" + std::to_string(m) +
               "\",\"url\":\"https://mcp.example/" + std::to_string(m) + "\"}";
  // The servers are passed as a complete JSON array, the skills as a bare member without braces
  // around it.
  spec.managed_mcp_servers = servers + "]";
  spec.extra_members = "\"skills\":[" + skill_list + "]";
  gateway.on("POST", "/v1/auth/bridge/pat",
             vq_test_gateway::Reply::text(200, R"({"token":"bearer-1","ttl":3600,"headers":{}})", "application/json"));
  tg::serve(gateway, signer, spec);
  // Needs the gateway's origin and the signer's public key, so both objects exist first. The
  // stream is a temporary that closes at the end of the statement, so the file is complete before
  // the first sync loads it.
  std::ofstream(dir / "config.toml") << "gateway_url = \"" << gateway.origin() << "\"\n[sync.trust]\ngateway = \""
                                     << gateway.origin() << "\"\nkey = \"" << signer.public_key()
                                     << "\"\nsource = \"operator\"\n";

  // The logs go below the temporary home but outside the watched directories, so writing them
  // doesn't count as a touched file.
  vb::obs::tracing_init::Settings log;
  log.log_dir = dir / "logs";
  log.filter = "error";
  (void)vb::obs::tracing_init::init(log);
  auto ctx = vb::BridgeContext::start(vb::ProxyMode::Attach);
  if (!ctx) return 1;
  std::string line;
  const double first = run_ms(**ctx, line);
  std::printf("first sync: %.1f ms (%s)\n", first, line.substr(0, 120).c_str());
  // The places compared between the two runs.
  const std::vector<fs::path> watched{dir / "org-plugins", dir / ".claude", dir / ".codex",
                                      dir / "XDG_CONFIG_HOME" / "opencode", dir / ".hermes"};
  // Taken after the first sync and before the second, so the difference shows the second one's
  // writes alone.
  const auto before = stamps(watched);
  const double again = run_ms(**ctx, line);
  std::printf("unchanged re-sync: %.1f ms (%s)\n", again, line.substr(0, 120).c_str());
  const auto after = stamps(watched);
  std::size_t touched = 0;
  for (const auto& [path, t] : after) {
    // The count comes first because at() throws on a path it doesn't know. A file that appears
    // only after the second sync therefore counts as touched.
    if (before.count(path) != 0 && before.at(path) == t) continue;
    ++touched;
    // Setting this variable to any value lists the paths, which helps to find the writer that
    // rewrote them.
    if (std::getenv("APPLY_BENCH_LIST") != nullptr) std::printf("  rewritten: %s\n", path.c_str());
  }
  std::printf("plugin and agent files: %zu, rewritten by the re-sync: %zu\n", after.size(), touched);
  // The context is released before the directory it works in is deleted.
  ctx->reset();
  fs::remove_all(dir);
  // The status 2 tells rewritten files apart from a context that failed to start, which gives 1.
  return touched == 0 ? 0 : 2;
}
