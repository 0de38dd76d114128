// The released Claude Code CLI (installed by scripts/setup.sh) reads what the
// bridge's Claude Code writer wrote: it lists the organisation's plugin as
// enabled, and no longer once the manifest drops it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "claude_code_test_support.hpp"

namespace ct = veltranquist_bridge::claude_code_test;
namespace fs = std::filesystem;

namespace {

struct ClaudeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `claude {args}` against the test's Claude Code home only.
ClaudeRun claude(const fs::path& bin, const ct::ClaudeHome& h, const std::vector<std::string>& args) {
  const fs::path out = h.root() / "claude.out";
  const fs::path err = h.root() / "claude.err";
  // Everything the child needs is built before the fork: the test process has
  // threads, so the child only calls async-signal-safe functions.
  std::vector<std::string> env{"HOME=" + (h.root() / "home").string(), "CLAUDE_CONFIG_DIR=" + h.cc().string(),
                               "PATH=/usr/bin:/bin", "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
  std::vector<std::string> argv{"/usr/bin/timeout", "120", (bin / "claude").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  for (auto& s : env) e.push_back(s.data());
  a.push_back(nullptr);
  e.push_back(nullptr);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string cwd = h.root().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ClaudeRun r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = veltranquist_bridge::fsutil_test::slurp(out);
  r.err = veltranquist_bridge::fsutil_test::slurp(err);
  return r;
}

// The "enabled" flag of `id` in `claude plugin list --json`, or none when unlisted.
std::optional<bool> listed(const ClaudeRun& r, std::string_view id) {
  const auto plugins = boost::json::parse(r.out);
  for (const auto& p : plugins.as_array()) {
    if (p.at("id").as_string() == id) return p.at("enabled").as_bool();
  }
  return std::nullopt;
}

TEST(ClaudeCodeAgent, ListsTheOrganisationsPluginUntilTheManifestDropsIt) {
  const char* dir = std::getenv("QUENVAR_AGENTS_BIN");
  const fs::path bin = dir != nullptr ? fs::path(dir) : fs::path();
  const bool present = dir != nullptr && std::system(("'" + (bin / "claude").string() + "' --version >/dev/null 2>&1").c_str()) == 0;
  if (!present) {
    if (std::getenv("CI") != nullptr) FAIL() << "the Claude Code CLI is missing; run scripts/setup.sh";
    GTEST_SKIP() << "the Claude Code CLI is not installed";
  }
  ct::ClaudeHome h;
  fs::create_directories(h.cc());
  veltranquist_bridge::fsutil_test::spit(h.cc() / "settings.json", R"({"enabledPlugins": {"mine@theirs": true}})");
  ASSERT_TRUE(h.apply(ct::sample_manifest()));

  const ClaudeRun list = claude(bin, h, {"plugin", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(listed(list, "p@m"), std::optional<bool>(true)) << list.out;
  EXPECT_EQ(list.err, "");
  const ClaudeRun markets = claude(bin, h, {"plugin", "marketplace", "list"});
  ASSERT_EQ(markets.status, 0) << markets.err;
  EXPECT_NE(markets.out.find((h.plugins() / "marketplaces" / "m").string()), std::string::npos) << markets.out;

  ASSERT_TRUE(h.apply(ct::manifest_of(ct::manifest_json({}, "[]"))));
  const ClaudeRun after = claude(bin, h, {"plugin", "list", "--json"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(listed(after, "p@m"), std::nullopt) << after.out;
}

}  // namespace
