// The program's own exit status when its standard output cannot take what it
// prints: a script that saves `status` or `whoami` into a file on a full disk
// must not be told that it worked.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fsutil_test_support.hpp"
#include "program_run_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace pt = vb::program_test;

std::vector<std::string> scratch_env(const vb::fsutil_test::TempDir& dir) {
  return {"HOME=" + (dir / "home").string(),
          "XDG_CONFIG_HOME=" + (dir / "config").string(),
          "XDG_STATE_HOME=" + (dir / "state").string(),
          "XDG_DATA_HOME=" + (dir / "data").string(),
          "XDG_CACHE_HOME=" + (dir / "cache").string(),
          "PATH=/usr/bin:/bin"};
}

// The program's wait status when `fd` (standard output or standard error) is
// a pipe whose reader is already gone, the other one /dev/null.
int status_with_closed_reader(const vb::fsutil_test::TempDir& dir, int fd, std::vector<std::string> args) {
  args.insert(args.begin(), QUENVAR_BRIDGE_PROGRAM);
  auto env = scratch_env(dir);
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  for (auto& s : env) e.push_back(s.data());
  a.push_back(nullptr);
  e.push_back(nullptr);
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  ::close(ends[0]);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The test runner's own disposition must not decide the outcome.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(null_fd, fd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO);
    ::dup2(ends[1], fd);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  ::close(null_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(ProgramOutput, OutputThatCannotBeWrittenFailsTheCommand) {
  vb::fsutil_test::TempDir dir;
  const auto env = scratch_env(dir);
  struct Case {
    const char* redirect;
    int status;
  } cases[] = {{">/dev/full", 1}, {">/dev/null", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    const auto ran = pt::run_program(
        dir.path(), {"/bin/sh", "-c", std::string("exec \"$0\" --version ") + c.redirect, QUENVAR_BRIDGE_PROGRAM}, env);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    if (c.status != 0) {
      EXPECT_NE(ran.err.find("standard output could not be written: No space left on device"), std::string::npos)
          << ran.err;
    }
  }
}

// A reader that stopped early (`| head`) or went away (a log collector that
// ended) is no reason to die: the line is lost, the work goes on. A proxy that
// logs a warning after its standard error's reader has gone must keep serving.
TEST(ProgramOutput, AReaderThatWentAwayDoesNotEndTheProgram) {
  vb::fsutil_test::TempDir dir;
  const int printed = status_with_closed_reader(dir, STDOUT_FILENO, {"--version"});
  EXPECT_TRUE(WIFEXITED(printed)) << "ended by signal " << WTERMSIG(printed);
  EXPECT_EQ(WEXITSTATUS(printed), 0);
  // Refused before any work: the refusal goes to standard error only.
  const int warned = status_with_closed_reader(dir, STDERR_FILENO, {"sync", "--interval", "soon"});
  EXPECT_TRUE(WIFEXITED(warned)) << "ended by signal " << WTERMSIG(warned);
  EXPECT_EQ(WEXITSTATUS(warned), 64);
}

}  // namespace
