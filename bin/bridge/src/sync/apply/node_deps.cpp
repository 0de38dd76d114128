/*
 * Runs npm or bun as a child process to install a plugin folder's packages, and keeps a digest
 * marker to tell later whether that work is still valid. install compares the marker with a fresh
 * digest, spawns the tool with its error output on a pipe, hands the child to run_bounded, and
 * writes the marker only after a clean exit. run_bounded shares the captured text and an atomic
 * flag with a reader thread, which is joined before the text is used. carry_over moves an existing
 * node_modules into a new folder, so an install run there afterwards finds the marker and does
 * nothing.
 */
#include <veltranquist_bridge/sync/apply/node_deps.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_models/bridge/plugin_bundle.hpp>

extern char** environ;

namespace veltranquist_bridge::sync::apply::node_deps {

namespace {

using config::cat;
using Path = std::filesystem::path;

// Counts bytes, both for the tail of error output held in memory and for what is still read after
// the child has ended.
constexpr std::size_t kStderrLimit = 65536;
// Counts characters, not bytes, in a failure message.
constexpr std::size_t kStderrShown = 400;

// The error_code overload turns a missing or unreachable path into false instead of an exception.
bool is_file(const Path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// A read error and a missing marker look the same to callers: neither equals a digest, so the
// packages are installed again.
std::optional<std::string> read_marker(const Path& folder) {
  auto text = fsutil::read_optional_bytes(folder / "node_modules" / std::string(kMarker));
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// "" when the child was stopped and reaped, else the reason it may still run.
std::string stop(pid_t pid) {
  if (::kill(pid, SIGKILL) != 0) return std::strerror(errno);
  int status = 0;
  // SIGKILL cannot be caught, so this blocking wait is expected to be short. It reaps the child,
  // which would otherwise stay a zombie, and a signal to this process only restarts it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::strerror(errno);
  }
  return "";
}

std::string stop_text(const std::string& err) {
  if (err.empty()) return " and was stopped";
  return cat(" and could not be stopped (", err, "); it may still be running");
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return cat("exit status: ", std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return cat("signal: ", std::to_string(WTERMSIG(status)));
  return cat("wait status ", std::to_string(status));
}

// Walks back from the end and counts a character only at its first byte, so the cut never lands
// inside one. For 500 two-byte characters it keeps the last 400, which is 800 bytes.
std::string trimmed_tail(std::string_view text) {
  text = veltranquist_identifiers::ascii::trim(text);
  if (text.empty()) return "";
  // The last characters, not bytes: step back over UTF-8 continuation bytes.
  std::size_t chars = 0;
  std::size_t pos = text.size();
  while (pos > 0 && chars < kStderrShown) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++chars;
  }
  return std::string(text.substr(pos));
}

struct RunOutcome {
  int status = 0;
  std::string stderr_text;
};

// Polls the child until it exits or the deadline passes, draining its error
// output on a thread of its own meanwhile.
std::variant<RunOutcome, std::string> run_bounded(pid_t pid, int err_fd, const std::string& tool,
                                                  std::chrono::milliseconds deadline) {
  // The reader thread writes these two plain variables, and this thread reads them only after
  // join, so they need no lock.
  std::string captured;
  bool reader_failed = false;
  // Set once the child is gone: a grandchild that keeps the pipe open must not
  // keep the reader (and so the sync) waiting.
  std::atomic<bool> child_gone{false};
  std::thread reader([&] {
    try {
      char buf[4096];
      // The pipe is drained to its end, keeping only the last bytes: closing it
      // early makes a package manager that still writes warnings fail on the
      // broken pipe, and the end of the output is what names a failure.
      std::size_t after_exit = 0;
      for (;;) {
        struct pollfd pfd {
          err_fd, POLLIN, 0
        };
        // The 50 ms timeout lets the reader look at child_gone even when nothing arrives. A read
        // without it could block for as long as a grandchild holds the pipe.
        int ready = ::poll(&pfd, 1, 50);
        if (ready < 0 && errno == EINTR) continue;
        const bool gone = child_gone.load();
        if (ready == 0) {
          if (gone) break;
          continue;
        }
        // Once the child has ended, what is left in the pipe is read, but a
        // grandchild that keeps writing is not followed for ever.
        if (gone && after_exit >= kStderrLimit) break;
        ssize_t n = ::read(err_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          captured = sysproc::utf8_lossy(captured) + cat("\n(stderr truncated: ", std::strerror(errno), ")");
          break;
        }
        if (n == 0) break;
        // Only bytes read after the child's end count here. With full 4096-byte reads, the limit
        // of 65536 is reached after 16 of them.
        if (gone) after_exit += static_cast<std::size_t>(n);
        captured.append(buf, static_cast<std::size_t>(n));
        // Drops from the front: with 65536 bytes held, a read of 100 more removes the oldest 100.
        // The cut may split a UTF-8 character, which utf8_lossy deals with later.
        if (captured.size() > kStderrLimit) captured.erase(0, captured.size() - kStderrLimit);
      }
      ::close(err_fd);
    } catch (...) {
      // An exception that left the thread function would end the whole process through
      // std::terminate.
      reader_failed = true;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, which leads on to the deadline check. Because the
    // wait comes first, a child that has already ended is accepted even if the deadline has just
    // passed.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      std::string why = std::strerror(errno);
      failure = cat(tool, " could not be waited on: ", why, stop_text(stop(pid)));
      break;
    }
    if (std::chrono::steady_clock::now() - start >= deadline) {
      // The cast drops fractions, so a deadline of 1500 ms is reported as 1s.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
      failure = cat(tool, " exceeded the ", std::to_string(secs), "s install deadline", stop_text(stop(pid)));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Set on every way out of the loop, failures included, and before join. In the other order, join
  // could wait on a reader that a grandchild keeps busy.
  child_gone.store(true);
  reader.join();
  if (failure) return *failure;
  return RunOutcome{status, reader_failed ? std::string("(stderr could not be read)") : sysproc::utf8_lossy(captured)};
}

struct Program {
  Path exe;
  std::vector<std::string> leading;
};

Program program_for(const Path& found) {
  const std::string ext = veltranquist_identifiers::ascii::to_lower(found.extension().string());
  if (ext == ".cmd" && found.has_parent_path()) {
    const Path dir = found.parent_path();
    const Path cli = dir / "node_modules" / "npm" / "bin" / "npm-cli.js";
    for (const char* node : {"node.exe", "node"}) {
      if (is_file(dir / node) && is_file(cli)) return {dir / node, {cli.string()}};
    }
  }
  return {found, {}};
}

}  // namespace

// The zero bytes keep names and contents apart. Since the lockfile's name is part of the input,
// switching to another lockfile changes the digest even if the contents were equal. An empty file
// still counts as read.
std::optional<std::string> install_digest(const Path& folder, const std::string& lockfile) {
  auto pkg = fsutil::read_optional_bytes(folder / "package.json");
  auto lock = fsutil::read_optional_bytes(folder / lockfile);
  if (!pkg || !*pkg || !lock || !*lock) return std::nullopt;
  std::string input;
  input.append("package.json").push_back('\0');
  input.append(**pkg).push_back('\0');
  input.append(lockfile).push_back('\0');
  input.append(**lock).push_back('\0');
  return hash::sha256_hex(input);
}

NodeInstall install(const Path& folder, std::chrono::milliseconds deadline) {
  if (!is_file(folder / "package.json")) return NotNeeded{};
  auto lockfile = veltranquist_models::bridge::plugin_bundle::node_lockfile(folder);
  if (!lockfile) return NotNeeded{};
  auto digest = install_digest(folder, *lockfile);
  if (!digest) return Failed{"package.json or its lockfile could not be read"};
  std::error_code ec;
  // Both conditions matter: the marker must match the current inputs, and a missing marker is
  // nullopt, which never equals a digest.
  if (std::filesystem::is_directory(folder / "node_modules", ec) && read_marker(folder) == *digest)
    return AlreadyInstalled{};

  const bool bun = lockfile->starts_with("bun.");
  const std::string tool = bun ? "bun" : "npm";
  // "npm ci" and "--frozen-lockfile" both fail when package.json and the lockfile disagree,
  // instead of updating the lockfile.
  const std::vector<std::string> args =
      bun ? std::vector<std::string>{"install", "--frozen-lockfile", "--ignore-scripts"}
          : std::vector<std::string>{"ci", "--ignore-scripts", "--no-audit", "--no-fund"};
  auto found = sysproc::binary_on_path(tool);
  if (!found) return Failed{cat(tool, " is not on PATH, so ", *lockfile, " was not installed")};
  const Program program = program_for(*found);

  std::vector<std::string> argv_text{program.exe.string()};
  argv_text.insert(argv_text.end(), program.leading.begin(), program.leading.end());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into argv_text, so that vector must not change or go away before the
  // spawn. The closing null marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The dup2 below gives it descriptor 2,
  // which does not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Failed{cat(tool, " could not be started: ", std::strerror(errno))};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as input, a tool that prompts gets end of file instead of waiting for an
  // answer.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // The arguments name no folder, so the child's working directory is what selects the plugin.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.exe.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end has to be closed next, or the reader would never see the end of the
  // pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawn returns its error number, so the message uses rc and not errno. No reader has
  // taken over the read end yet, so it is closed here.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return Failed{cat(tool, " could not be started: ", std::strerror(rc))};
  }

  auto ran = run_bounded(pid, pipe_fds[0], tool, deadline);
  if (auto* why = std::get_if<std::string>(&ran)) return Failed{*why};
  const auto& out = std::get<RunOutcome>(ran);
  // A child ended by a signal fails too, even though it has no exit code.
  if (!WIFEXITED(out.status) || WEXITSTATUS(out.status) != 0)
    return Failed{cat(tool, " exited with ", status_text(out.status), ": ", trimmed_tail(out.stderr_text))};

  const Path marker = folder / "node_modules" / std::string(kMarker);
  // The folder may not exist after a successful run, for example when there is nothing to install.
  // An error here is not checked because the marker write that follows would then fail and report
  // it.
  std::filesystem::create_directories(marker.parent_path(), ec);
  if (auto w = fsutil::atomic_write_0644(marker, *digest); !w)
    return Failed{cat(tool, " finished but ", marker.string(), " could not be written: ", w.error().message())};
  return Installed{tool};
}

// The digest comes from the new folder and the marker from the old one, so a match means the
// installed packages fit the new inputs.
void carry_over(const Path& old_folder, const Path& new_folder) {
  auto lockfile = veltranquist_models::bridge::plugin_bundle::node_lockfile(new_folder);
  if (!lockfile) return;
  auto digest = install_digest(new_folder, *lockfile);
  if (!digest) return;
  if (read_marker(old_folder) != *digest) return;
  std::error_code ec;
  // The marker sits inside node_modules and moves with it. A failed rename, such as one across
  // file systems, costs only a reinstall.
  std::filesystem::rename(old_folder / "node_modules", new_folder / "node_modules", ec);
  if (ec)
    obs::debug("bridge::sync::node", "node_modules could not be carried over; it will be reinstalled",
               {{"error", ec.message()}});
}

}  // namespace veltranquist_bridge::sync::apply::node_deps
