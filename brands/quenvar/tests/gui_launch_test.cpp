// `quenvar-bridge gui`, the program itself, on this platform's own layer with
// no browser of its own: a headless chromium opens the settings window's
// address, the page's state comes from the running application (its gateway
// is the local test gateway), a second launch hands off to the running one
// instead of starting another, and a termination signal ends it with status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <vq_test_gateway/gateway.hpp>

#include "fsutil_test_support.hpp"
#include "program_run_support.hpp"
#include "quenvar_brand.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace pt = vb::program_test;
namespace fs = std::filesystem;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::TempDir;

// A child started in the background with its own environment; killed when the
// test leaves without having reaped it.
class Background {
 public:
  Background(const fs::path& cwd, std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : env) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    const int out = ::open((cwd / "gui.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open((cwd / "gui.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string dir = cwd.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool running() { return !reap(); }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status once it ends within `limit`; none if it does not.
  std::optional<int> wait(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!reap() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return exited_;
  }

 private:
  // The exit status (128 + signal when killed) once the child has ended.
  std::optional<int> reap() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exited_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exited_;
  }

  pid_t pid_ = -1;
  std::optional<int> exited_;
};

std::optional<fs::path> find_file(const fs::path& root, std::string_view name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == name && it->is_regular_file()) return it->path();
  }
  return std::nullopt;
}

std::optional<std::string> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

TEST(GuiLaunch, TheDesktopApplicationServesItsPageHandsOffAndQuitsOnTerm) {
  const bool in_ci = std::getenv("CI") != nullptr;
  const auto node = on_path("node");
  if (!node) {
    ASSERT_FALSE(in_ci) << "the desktop launch test needs node";
    GTEST_SKIP() << "node not found";
  }

  TempDir dir;
  vq_test_gateway::Gateway gateway;
  const auto& brand = quenvar::brand();
  spit(dir / "config.toml", "gateway_url = \"" + gateway.origin() + "\"\n");
  for (const char* sub : {"home", "config", "state", "data", "cache"}) fs::create_directories(dir / sub);
  std::vector<std::string> env = {
      "HOME=" + (dir / "home").string(),       "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "XDG_STATE_HOME=" + (dir / "state").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
      "XDG_CACHE_HOME=" + (dir / "cache").string(), brand.env("CONFIG") + "=" + (dir / "config.toml").string(),
      brand.env("WEBVIEW") + "=none",          "PATH=/usr/local/bin:/usr/bin:/bin",
  };

  Background gui(dir.path(), {QUENVAR_BRIDGE_PROGRAM, "gui"}, env);
  std::optional<fs::path> url_file;
  for (int i = 0; i < 600 && !url_file && gui.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    url_file = find_file(dir.path(), "webview-url");
  }
  ASSERT_TRUE(url_file) << "no settings window address; stderr:\n" << slurp(dir / "gui.err");
  EXPECT_EQ(vb::fsutil_test::mode_of(*url_file) & 0777, 0600u);
  const std::string url = slurp(*url_file);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  // The browser half runs with the program's environment, so its second
  // launch finds the same lock; the page tools' own variables pass through.
  std::vector<std::string> node_env = env;
  for (const char* name : {"CI", "QUENVAR_CHROMIUM", "QUENVAR_PAGE_TOOLS_DIR"}) {
    if (const char* v = std::getenv(name)) node_env.push_back(std::string(name) + "=" + v);
  }
  const fs::path script = fs::path(QUENVAR_BRAND_TESTS_DIR) / "gui_launch_page.mjs";
  const auto page = pt::run_program(dir.path(), {*node, script.string(), url, QUENVAR_BRIDGE_PROGRAM}, node_env);
  if (page.status == 77) {
    ASSERT_FALSE(in_ci) << page.out;
    GTEST_SKIP() << page.out;
  }
  ASSERT_EQ(page.status, 0) << page.out << page.err;
  const auto seen = boost::json::parse(page.out.substr(page.out.rfind('{'))).as_object();
  EXPECT_EQ(seen.at("gateway_url").as_string(), gateway.origin()) << "the page's state is the application's";
  EXPECT_EQ(seen.at("second_status").as_int64(), 0) << seen.at("second_stderr").as_string();
  EXPECT_TRUE(seen.at("focused").as_bool()) << "the running instance was asked to bring its window forward";
  EXPECT_TRUE(gui.running()) << "the first instance keeps running";

  gui.signal(SIGTERM);
  EXPECT_EQ(gui.wait(std::chrono::seconds(30)), 0) << slurp(dir / "gui.err");
}

}  // namespace
