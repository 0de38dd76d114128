/*
 * Runs an operating-system program to its end and collects its exit status and both output
 * streams. SystemToolRunner::run finds the program with locate(), spawns it with its output on two
 * pipes, lets drain() empty them and only then waits for the exit. Waiting first could block
 * forever once the tool fills a pipe that nobody reads. A missing program, or a failure to create
 * pipes, spawn or wait, is an IoError, while a tool that ran and failed is an ordinary ToolOutput.
 */
#include <veltranquist_bridge/config/store/tools.hpp>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <veltranquist_bridge/sysproc.hpp>

extern char** environ;

#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_bridge::config::store::tools {

fsutil::IoError tool_unavailable(std::string_view program) {
  return fsutil::IoError(std::make_error_code(std::errc::not_supported),
                         std::string(program) + " is not available on this system");
}

// Goes by the error's kind, not its text, so any other IoError of this kind counts as well.
bool is_tool_unavailable(const fsutil::IoError& err) { return err.is(std::errc::not_supported); }

namespace {

std::optional<std::filesystem::path> locate(const std::string& program) {
  std::error_code ec;
  if (program.find('/') != std::string::npos) {
    // Directories can pass the X_OK test too, hence the check for a regular file.
    if (std::filesystem::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  return sysproc::binary_on_path(program);
}

// Both ends close-on-exec, so no other child inherits them.
struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    // The -1 marks the end as closed, so the destructor does not close a descriptor number that
    // may since have been reused.
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// Reads both streams to their ends at once, so a tool that fills one pipe
// while the other is being read cannot stall.
void drain(Pipe& out_pipe, Pipe& err_pipe, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_pipe.fd[0], POLLIN, 0}, {err_pipe.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_streams = 2;
  char buf[4096];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Any event leads to a read, including a hang-up without data, where read returns 0 and so
      // reports the end of the stream.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() ignores entries with a negative descriptor, so a finished stream drops out while
        // the other is still read. The Pipe keeps its own copy and closes it later.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
}

// Linux distributions keep chown, systemctl and pkexec in different folders,
// hence the PATH lookup for bare names.
class SystemToolRunner final : public ToolRunner {
 public:
  [[nodiscard]] ToolResult run(const std::string& program, const std::vector<std::string>& args) override;
};

ToolResult SystemToolRunner::run(const std::string& program, const std::vector<std::string>& args) {
  const auto exe = locate(program);
  if (!exe) return std::unexpected(tool_unavailable(program));
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in words, which must not change until the spawn is done. The
  // tool sees its name as the caller gave it, not the path that was found.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  Pipe out_pipe, err_pipe;
  if (!out_pipe.open() || !err_pipe.open()) return std::unexpected(fsutil::IoError::from_errno(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 do not inherit close-on-exec, so they stay open in the tool while
  // the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out_pipe.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.fd[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends before drain(); while they are open the pipes never report
  // their end and the loop would not finish.
  out_pipe.close_end(1);
  err_pipe.close_end(1);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) return std::unexpected(fsutil::IoError::from_errno(rc));

  ToolOutput output;
  drain(out_pipe, err_pipe, output.out, output.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(fsutil::IoError::from_errno(errno));
  }
  output.status = WIFSIGNALED(status) ? -1 : WEXITSTATUS(status);
  return output;
}

}  // namespace

std::shared_ptr<ToolRunner> system_tool_runner() {
  static const std::shared_ptr<ToolRunner> runner = std::make_shared<SystemToolRunner>();
  return runner;
}

namespace {

using veltranquist_identifiers::ascii::is_white_space;

}  // namespace

// Text of nothing but white space gives an empty string, as begin then moves up to end.
std::string tool_stderr_text(std::string_view bytes) {
  const std::string text = veltranquist_identifiers::unicode::utf8_lossy(bytes);
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace veltranquist_bridge::config::store::tools
