#pragma once
// Runs another program with an environment of the test's own (nothing of the
// test process leaks in) and collects its exit status and output; and finds
// the agent CLIs that scripts/setup.sh installs.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "fsutil_test_support.hpp"

namespace veltranquist_bridge::program_test {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `argv` run under `/usr/bin/timeout 120` in `cwd`; its output goes through
// files in `cwd` so a chatty child never blocks on a pipe.
inline ProgramRun run_program(const std::filesystem::path& cwd, std::vector<std::string> argv,
                              std::vector<std::string> env) {
  const auto out = cwd / "program.out";
  const auto err = cwd / "program.err";
  argv.insert(argv.begin(), {"/usr/bin/timeout", "120"});
  // Everything the child needs is built before the fork: the test process has
  // threads, so the child only calls async-signal-safe functions.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  for (auto& s : env) e.push_back(s.data());
  a.push_back(nullptr);
  e.push_back(nullptr);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string dir = cwd.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ProgramRun r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = fsutil_test::slurp(out);
  r.err = fsutil_test::slurp(err);
  return r;
}

// The folder of the agent CLIs when `name` runs from it; none otherwise.
inline std::optional<std::filesystem::path> agent_bin(std::string_view name) {
  const char* dir = std::getenv("QUENVAR_AGENTS_BIN");
  if (dir == nullptr) return std::nullopt;
  const std::filesystem::path bin(dir);
  // Codex keeps its helpers under CODEX_HOME, or else under the account's own
  // home whatever HOME says: the probe gives it a folder of its own.
  std::string scratch = "/var/tmp/vq-agent-probe-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) return std::nullopt;
  const std::string probe = "CODEX_HOME='" + scratch + "' '" + (bin / name).string() + "' --version >/dev/null 2>&1";
  const int status = std::system(probe.c_str());
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  if (status != 0) return std::nullopt;
  return bin;
}

// The environment Claude Code runs with: only this Claude home, no updater.
inline std::vector<std::string> claude_env(const std::filesystem::path& home, const std::filesystem::path& config_dir) {
  return {"HOME=" + home.string(), "CLAUDE_CONFIG_DIR=" + config_dir.string(), "PATH=/usr/bin:/bin",
          "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
}

// The "enabled" flag of `id` in `claude plugin list --json`, or none when unlisted.
inline std::optional<bool> listed_plugin(const ProgramRun& r, std::string_view id) {
  const auto plugins = boost::json::parse(r.out);
  for (const auto& p : plugins.as_array()) {
    if (p.at("id").as_string() == id) return p.at("enabled").as_bool();
  }
  return std::nullopt;
}

}  // namespace veltranquist_bridge::program_test
