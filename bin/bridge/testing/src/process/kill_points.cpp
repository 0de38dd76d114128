/*
 * Forks a child for the body and drives it with ptrace from one system call stop to the next,
 * counting the entries that change files. Both count_writes and kill_at go through traced(), the
 * first with 0 so that no kill happens. The result travels back as a count, a killed flag and an
 * optional error text.
 */
#include <veltranquist_bridge_testing/process/kill_points.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veltranquist_bridge::testing::kill_points {
namespace {

// O_CREAT and O_TRUNC count even without write access, as they can change the file system by
// themselves. O_RDONLY | O_CLOEXEC has none of these bits and is not counted.
bool opens_for_writing(unsigned long long flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

// Whether the system call on entry changes the file system.
bool changes_files(const __ptrace_syscall_info& info) {
  const auto nr = static_cast<long>(info.entry.nr);
  const auto* args = info.entry.args;
  switch (nr) {
    // The flags are the third argument here, after the directory descriptor and the path, but the
    // second of plain open.
    case SYS_openat: return opens_for_writing(args[2]);
#ifdef SYS_open
    // Newer architectures such as arm64 lack this and the other older calls, hence the guards.
    case SYS_open: return opens_for_writing(args[1]);
#endif
#ifdef SYS_creat
    case SYS_creat:
#endif
#ifdef SYS_rename
    case SYS_rename:
#endif
#ifdef SYS_unlink
    case SYS_unlink:
#endif
#ifdef SYS_mkdir
    case SYS_mkdir:
#endif
#ifdef SYS_rmdir
    case SYS_rmdir:
#endif
#ifdef SYS_chmod
    case SYS_chmod:
#endif
#ifdef SYS_link
    case SYS_link:
#endif
#ifdef SYS_symlink
    case SYS_symlink:
#endif
    // The descriptor is not looked at, so output to a pipe or terminal counts as well.
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlinkat:
    case SYS_mkdirat:
    case SYS_fchmod:
    case SYS_fchmodat:
    case SYS_ftruncate:
    case SYS_truncate:
    case SYS_linkat:
    case SYS_symlinkat: return true;
    default: return false;
  }
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "the child exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
  return "the child stopped unexpectedly";
}

// Runs `body` traced; kills it on entry to write number `kill_at` (0: never).
// Answers the writes counted, whether it was killed, and what went wrong.
struct Run {
  int writes = 0;
  bool killed = false;
  std::optional<std::string> error;
};

Run traced(const std::function<void()>& body, int kill_at) {
  Run run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.error = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    // Exiting here instead of stopping makes the parent's WIFSTOPPED check fail, and status 120
    // appears in its error.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(120);
    ::raise(SIGSTOP);
    // The _exit after the body skips exit handlers and the flushing of stdio buffers inherited
    // from the parent.
    body();
    ::_exit(0);
  }
  int status = 0;
  // The child's SIGSTOP holds it here, so the options are set before the body's first system call.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    run.error = "the child did not stop for its tracer: " + status_text(status);
    return run;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) {
      run.error = std::string("ptrace: ") + std::strerror(errno);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return run;
    }
    deliver = 0;
    if (::waitpid(pid, &status, 0) != pid) {
      run.error = std::string("waitpid: ") + std::strerror(errno);
      return run;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.error = status_text(status);
      return run;
    }
    // PTRACE_O_TRACESYSGOOD sets bit 0x80 on system call stops: SIGTRAP is 5, so they show 0x85,
    // and a plain 5 is a real signal.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // a signal of the child's own: pass it on
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
      run.error = std::string("PTRACE_GET_SYSCALL_INFO: ") + std::strerror(errno);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return run;
    }
    // A call stops at entry and again at exit; taking the entry alone counts it once, before it
    // has any effect.
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !changes_files(info)) continue;
    ++run.writes;
    // The count is at least 1 here, so 0 never matches. With 3, two calls have taken effect and
    // the third has not.
    if (run.writes == kill_at) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.killed = true;
      return run;
    }
  }
}

}  // namespace

Count count_writes(const std::function<void()>& body) {
  const Run run = traced(body, 0);
  return Count{run.writes, run.error};
}

Outcome kill_at(const std::function<void()>& body, int n) {
  const Run run = traced(body, n);
  return Outcome{run.killed, run.error};
}

// Waiting reaps the child; unreaped, it would stay a zombie whose id still looks alive.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace veltranquist_bridge::testing::kill_points
