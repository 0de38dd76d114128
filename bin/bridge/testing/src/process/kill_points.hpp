#pragma once
// Kill tests without timing: the code under test runs in a child process
// traced by the test, which counts the child's file-changing system calls
// (open for writing, write, fsync, rename, unlink, mkdir, chmod, ...) and
// kills it with SIGKILL on entry to the n-th one, so that the call and
// everything after it never happen. Running a body once per count covers
// every point between two of its write steps.
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace veltranquist_bridge::testing::kill_points {

// The number of file-changing system calls `body` makes when it runs to its
// end in a child process; an error text when the child could not be traced
// or did not end with status 0.
struct Count {
  int writes = 0;
  std::optional<std::string> error;
};
Count count_writes(const std::function<void()>& body);

// Runs `body` in a traced child process and kills it on entry to its
// `n`-th (1-based) file-changing system call. True when the child was
// killed there; false when it ended first (then `error` says how, unless it
// exited with status 0).
struct Outcome {
  bool killed = false;
  std::optional<std::string> error;
};
Outcome kill_at(const std::function<void()>& body, int n);

// The id of a process that has ended and been reaped: a writer that is gone.
pid_t ended_pid();

}  // namespace veltranquist_bridge::testing::kill_points
