// `quenvar-bridge install --host codex`, the program itself, writes Codex's
// managed layer under a private system root: the released Codex CLI reads it
// there, and where the folder is the system's the program puts it in by
// running itself with administrator rights, reporting only what it verified.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include <veltranquist_bridge/proxy/secret.hpp>
#include <vq_test_gateway/gateway.hpp>

#include "fsutil_test_support.hpp"
#include "program_run_support.hpp"
#include "proxy_test_support.hpp"
#include "quenvar_brand.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace pt = vb::program_test;
namespace fs = std::filesystem;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::TempDir;
using vq_test_gateway::Reply;

constexpr uid_t kNobody = 65534;

// The words that run a command as `as` (nothing for root).
std::vector<std::string> as_user(std::optional<uid_t> as) {
  if (!as) return {};
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(*as), "--regid=" + std::to_string(*as), "--clear-groups",
          "--"};
}

// A home, a signed-in configuration against the local test gateway and a
// private system root, all in a private network namespace (the proxy's fixed
// ports are then the test's own). Below /var/tmp: Codex refuses a home under /tmp.
struct CodexManagedLayer : ::testing::Test {
  ScopedEnv tmpdir{"TMPDIR", "/var/tmp"};
  TempDir dir;
  fs::path root = dir / "root";
  fs::path target = root / "etc/codex/managed_config.toml";
  std::optional<vq_test_gateway::Gateway> gateway;

  void SetUp() override {
    VQ_ENTER_PRIVATE_NETWORK();
    gateway.emplace();
    for (const auto* sub : {"home", "codex-home", "tmp", "config/quenvar", "root/etc"})
      fs::create_directories(dir / sub);
    spit(dir / "config.toml", "gateway_url = \"" + gateway->origin() + "\"\n");
    gateway->on(
        "POST", "/v1/auth/bridge/pat",
        Reply::text(200, R"({"token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEifQ.","ttl":3600})", "application/json"));
    gateway->on("GET", "/v1/bridge/profile",
                Reply::text(200,
                            R"({"inference_gateway_base_url":")" + gateway->origin() +
                                R"(","auth_scheme":"bearer","default_model":"gw-large"})",
                            "application/json"));
    // As a proxy that has run once leaves it: the profile's token derives from it.
    ASSERT_TRUE(vb::proxy::secret::proxy_init_at(dir / "config/quenvar" / std::string(vb::proxy::secret::kFileName)));
  }

  std::vector<std::string> env(const fs::path& agents) const {
    const auto& brand = quenvar::brand();
    return {"HOME=" + (dir / "home").string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(),
            "XDG_STATE_HOME=" + (dir / "state").string(),
            "XDG_DATA_HOME=" + (dir / "data").string(),
            "XDG_CACHE_HOME=" + (dir / "cache").string(),
            "TMPDIR=" + (dir / "tmp").string(),
            "CODEX_HOME=" + (dir / "codex-home").string(),
            brand.env("CONFIG") + "=" + (dir / "config.toml").string(),
            brand.env("PAT") + "=vqb_pat_one",
            brand.env("SYSTEM_ROOT") + "=" + root.string(),
            "PATH=" + (dir / "bin").string() + ":" + agents.string() + ":/usr/bin:/bin"};
  }

  // What pkexec gives the elevated run: none of the caller's variables, but
  // PKEXEC_UID and the target account's HOME (here a folder of the test's, so
  // the elevated run's log and identity stay out of the machine's /root); the
  // system root stands for the machine's own. The system root comes last.
  std::vector<std::string> elevated_env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + (dir / "root-home").string(), "PKEXEC_UID=" + std::to_string(kNobody),
            quenvar::brand().env("SYSTEM_ROOT") + "=" + root.string()};
  }

  // The built program, or a second name for it that another user can reach.
  fs::path program = QUENVAR_BRIDGE_PROGRAM;

  // `{word} --host codex`, as root or (`as` given) as that user.
  pt::ProgramRun run(const fs::path& agents, std::string word, std::optional<uid_t> as = std::nullopt) const {
    std::vector<std::string> argv = as_user(as);
    argv.insert(argv.end(), {program.string(), std::move(word), "--host", "codex"});
    return pt::run_program(dir.path(), argv, env(agents));
  }
};

// `codex {args}` in a private mount namespace where /etc shows the system
// root's etc over the machine's (read-only: nothing is written to either) and
// the account's own home is an empty scratch folder, since Codex places a
// helper under the passwd home whatever HOME says.
pt::ProgramRun codex_reading(const CodexManagedLayer& t, const fs::path& bin, const std::string& args) {
  const passwd* account = ::getpwuid(::geteuid());
  const std::string passwd_home = account != nullptr && account->pw_dir != nullptr ? account->pw_dir : "/root";
  const std::string inner = "mount -t overlay overlay -o lowerdir='" + (t.root / "etc").string() +
                            "':/etc /etc && mount -t tmpfs tmpfs '" + passwd_home + "' && exec '" +
                            (bin / "codex").string() + "' " + args;
  std::vector<std::string> argv{"/usr/bin/unshare", "--mount", "--propagation", "private"};
  if (::geteuid() != 0) argv.insert(argv.begin() + 1, "--map-root-user");
  argv.insert(argv.end(), {"/bin/sh", "-c", inner});
  return pt::run_program(
      t.dir / "codex-home", argv,
      {"HOME=" + (t.dir / "home").string(), "CODEX_HOME=" + (t.dir / "codex-home").string(), "PATH=/usr/bin:/bin"});
}

// The folder of the Codex CLI that scripts/setup.sh installs, when it runs
// (asked in the private namespace too: even `--version` writes Codex's helpers).
std::optional<fs::path> codex_bin(const CodexManagedLayer& t) {
  const char* dir = std::getenv("QUENVAR_AGENTS_BIN");
  if (dir == nullptr || !fs::exists(fs::path(dir) / "codex")) return std::nullopt;
  if (codex_reading(t, dir, "--version").status != 0) return std::nullopt;
  return fs::path(dir);
}

#define VQ_NEED_CODEX(bin)                                                                        \
  const auto bin = codex_bin(*this);                                                              \
  if (!bin) {                                                                                     \
    if (std::getenv("CI") != nullptr) FAIL() << "the Codex CLI is missing; run scripts/setup.sh"; \
    GTEST_SKIP() << "the Codex CLI is not installed";                                             \
  }

TEST_F(CodexManagedLayer, TheReleasedCodexReadsTheManagedLayerTheBridgeWrote) {
  VQ_NEED_CODEX(bin);
  const bool machine_had_codex_etc = fs::exists("/etc/codex");
  // The user's own choice, which the managed layer overrides.
  spit(dir / "codex-home/config.toml", "model_provider = \"openai\"\n");
  const auto installed = run(*bin, "install");
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("host enrolment:\n"), std::string::npos) << installed.out;
  ASSERT_TRUE(fs::exists(target)) << installed.out;
  EXPECT_NE(slurp(target).find("model_provider = 'veltranquist'"), std::string::npos) << slurp(target);

  const auto doctor = codex_reading(*this, *bin, "doctor --json");
  ASSERT_FALSE(doctor.out.empty()) << doctor.err;
  const auto checks = boost::json::parse(doctor.out).at("checks");
  const auto& config = checks.at("config.load").at("details");
  EXPECT_EQ(config.at("model provider").as_string(), "veltranquist") << doctor.out;
  // Without the managed layer the user's choice is what Codex reads.
  fs::remove(target);
  const auto plain = codex_reading(*this, *bin, "doctor --json");
  ASSERT_FALSE(plain.out.empty()) << plain.err;
  EXPECT_EQ(boost::json::parse(plain.out).at("checks").at("config.load").at("details").at("model provider").as_string(),
            "openai");
  EXPECT_EQ(fs::exists("/etc/codex"), machine_had_codex_etc);
}

// Runs what the administrator prompt stand-in hands over, as root or as
// `as`, the way pkexec runs it for its caller: with an environment of its own,
// `env` (the machine's system root, here the test's, and the caller's uid).
class PromptAnswerer {
 public:
  PromptAnswerer(const fs::path& dir, std::optional<uid_t> as, std::vector<std::string> env)
      : dir_(dir), as_(as), env_(std::move(env)) {
    fs::remove(dir / "pkexec.calls");
    ::mkfifo((dir / "ask.fifo").c_str(), 0600);
    ::mkfifo((dir / "answer.fifo").c_str(), 0600);
    ::chown((dir / "ask.fifo").c_str(), kNobody, kNobody);
    ::chown((dir / "answer.fifo").c_str(), kNobody, kNobody);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "elevated");
    // The stand-in records its call, hands the command over and exits with its
    // status; sudo's too, for a run whose standard input is a terminal.
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir / "pkexec.calls").string() +
                               "'\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + (dir / "ask.fifo").string() +
                               "'\nread status < '" + (dir / "answer.fifo").string() + "'\nexit \"$status\"\n";
    for (const auto* tool : {"pkexec", "sudo"}) {
      spit(dir / "bin" / tool, script);
      fs::permissions(dir / "bin" / tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    }
    thread_ = std::thread([this] { answer(); });
  }
  ~PromptAnswerer() {
    // Nobody asked: an empty question ends the answerer (which waits on the
    // other end of the pipe for one).
    if (!asked_) {
      const int fd = ::open((dir_ / "ask.fifo").c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    thread_.join();
  }
  std::string calls() const { return fs::exists(dir_ / "pkexec.calls") ? slurp(dir_ / "pkexec.calls") : ""; }
  pt::ProgramRun elevated() const { return elevated_; }

 private:
  void answer() {
    const std::string question = slurp(dir_ / "ask.fifo");
    if (question.empty()) return;
    asked_ = true;
    std::vector<std::string> argv = as_user(as_);
    for (std::size_t at = 0; at < question.size();) {
      const auto end = question.find('\0', at);
      argv.push_back(question.substr(at, end - at));
      at = end + 1;
    }
    elevated_ = pt::run_program(dir_ / "elevated", argv, env_);
    spit(dir_ / "answer.fifo", std::to_string(elevated_.status) + "\n");
  }

  fs::path dir_;
  std::optional<uid_t> as_;
  std::vector<std::string> env_;
  std::atomic<bool> asked_{false};
  pt::ProgramRun elevated_;
  std::thread thread_;
};

// The whole tree is the ordinary user's but the system root's etc, so the
// managed layer needs administrator rights. The program's folder stays root's:
// its file may be the build's own under a second name.
void hand_to_nobody(const fs::path& dir, const fs::path& root) {
  ::chown(dir.c_str(), kNobody, kNobody);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().string().starts_with((root / "etc").string())) continue;
    if (e.path().string().starts_with((dir / "program").string())) continue;
    ::lchown(e.path().c_str(), kNobody, kNobody);
  }
}

TEST_F(CodexManagedLayer, AsAnOrdinaryUserTheProgramInstallsTheManagedLayerElevatedAndChecksIt) {
  if (::geteuid() != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "running as another user needs root";
    GTEST_SKIP() << "running as another user needs root";
  }
  VQ_NEED_CODEX(bin);
  // The ordinary user runs the program by a name of its own: a checkout in
  // root's home (0700, where CI clones it) is out of that user's reach.
  program = dir / "program" / "quenvar-bridge";
  fs::create_directories(program.parent_path());
  std::error_code linked;
  fs::create_hard_link(QUENVAR_BRIDGE_PROGRAM, program, linked);
  if (linked) fs::copy_file(QUENVAR_BRIDGE_PROGRAM, program);
  struct Case {
    std::string name;
    std::optional<uid_t> elevated_as;  // none: root
    bool test_root;                    // the elevated run's system root is the test's
    std::string failure;               // the elevated run's report; empty: the change lands
  };
  const std::string target_text = target.string();
  const Case cases[] = {
      {"approved", std::nullopt, true, ""},
      {"elevated without the rights", kNobody, true,
       "write " + target_text + ": " + (root / "etc/codex").string() + ": Permission denied"},
      // The elevated side's targets are its own, under its own root: the
      // caller's redirected path is none of them.
      {"elevated on the machine's own root", std::nullopt, false,
       "target " + target_text + " is not a file this program installs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool lands = c.failure.empty();
    fs::remove_all(root / "etc/codex");
    auto elevated = elevated_env();
    if (!c.test_root) elevated.pop_back();
    std::optional<PromptAnswerer> prompt{std::in_place, dir.path(), c.elevated_as, elevated};
    hand_to_nobody(dir.path(), root);
    const auto installed = run(*bin, "install", kNobody);
    const std::string calls = prompt->calls();
    prompt.reset();
    // One prompt, for a script that runs this program's elevated entry point.
    EXPECT_TRUE(calls.starts_with("/bin/sh -c set -e\n'")) << calls;
    EXPECT_NE(calls.find("' __elevated-install '" + (dir / "tmp").string() + "/veltranquist-elevated-"),
              std::string::npos)
        << calls;
    if (lands) {
      EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
      ASSERT_TRUE(fs::exists(target)) << installed.out << installed.err;
      EXPECT_NE(slurp(target).find("model_provider = 'veltranquist'"), std::string::npos);
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 0777, 0644u);

      // Taken out again the same way.
      std::optional<PromptAnswerer> again{std::in_place, dir.path(), c.elevated_as, elevated_env()};
      const auto removed = run(*bin, "uninstall", kNobody);
      const std::string removal = again->calls();
      again.reset();
      EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
      EXPECT_NE(removal.find("' __elevated-install '"), std::string::npos) << removal;
      EXPECT_FALSE(fs::exists(target)) << removed.out << removed.err;
    } else {
      EXPECT_NE(installed.status, 0);
      EXPECT_FALSE(fs::exists(target));
      // The elevated run's own report, with the steps it verified before the failure.
      EXPECT_NE(installed.out.find("elevated installation failed after verified steps []: " + c.failure),
                std::string::npos)
          << installed.out << installed.err;
    }
    // The staging folders went with the run.
    for (const auto& e : fs::directory_iterator(dir / "tmp")) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with("veltranquist-elevated-") || name.starts_with("veltranquist-codex-")) << name;
    }
  }
}

}  // namespace
