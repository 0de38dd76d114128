/*
 * Starts a command line program, collects its standard output in an unlinked temporary file and
 * turns the outcome into a variant of not found, error or text. `run_client` looks the program up
 * and hands it to `run_program`, which polls the child until it exits or the deadline passes.
 * `version_of` then carries errors through unchanged and searches good output for a version.
 */
#include <veltranquist_bridge/integration/opencode/client.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_json/white_space.hpp>

extern char** environ;

namespace veltranquist_bridge::integration::opencode::client {

using config::cat;

namespace {

constexpr std::string_view kTarget = "bridge::integration::opencode";

std::string trim(std::string_view s) { return std::string(veltranquist_json::trim_white_space(s)); }

// The exit code stays 0 here, so an `Exit` error is built directly in `run_program`, where the
// code is known.
ClientProbeError failure(ClientProbeError::Kind kind, std::string detail) { return {kind, std::move(detail), 0}; }

// The captured output's file: unlinked at once, read through its descriptor.
struct CaptureFile {
  // -1 means nothing was opened. The destructor closes the descriptor on each return path of
  // `run_program`.
  int fd = -1;
  ~CaptureFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

veltranquist_models::semver::Version ClientVersion::minimum() { return {2, 0, 30}; }

bool ClientVersion::is_supported() const {
  return veltranquist_models::semver::compare_precedence(version, minimum()) >= 0;
}

std::string ClientProbeError::message() const {
  switch (kind) {
    case Kind::CaptureFile: return cat("capture file: ", detail);
    case Kind::Spawn: return cat("spawn: ", detail);
    case Kind::Wait: return cat("wait: ", detail);
    case Kind::Read: return cat("read: ", detail);
    case Kind::TimedOut: return "timed out";
    case Kind::Exit: return cat("exit ", std::to_string(exit_code));
    case Kind::Unrecognised: return cat("unrecognised output ", detail);
    case Kind::NotJson: return cat("`opencode debug config` is not JSON: ", detail);
  }
  return {};
}

std::vector<Path> command_dirs(const app_launch::LocatorEnv& env) {
  std::vector<Path> dirs{"/opt/homebrew/bin", "/usr/local/bin"};
  if (env.home) {
    dirs.push_back(*env.home / ".opencode" / "bin");
    dirs.push_back(*env.home / ".bun" / "bin");
    dirs.push_back(*env.home / ".npm-global" / "bin");
    dirs.push_back(*env.home / "scoop" / "shims");
  }
  if (env.appdata) dirs.push_back(*env.appdata / "npm");
  return dirs;
}

ClientRun run_program(const Path& program, std::span<const std::string> args, std::uint32_t limit_seconds) {
  CaptureFile capture;
  std::string name = (std::filesystem::temp_directory_path() / "opencode-capture-XXXXXX").string();
  // `mkostemp` writes the chosen name over the X's in `name`. The close-on-exec flag keeps this
  // descriptor out of the child, which gets its own copy as standard output.
  capture.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (capture.fd < 0) return failure(ClientProbeError::Kind::CaptureFile, std::strerror(errno));
  ::unlink(name.c_str());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, capture.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into `argv_text`, so that vector must not change until the spawn is done.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // `posix_spawn` returns the error number itself, so the message comes from `spawned` and not
  // from `errno`.
  if (spawned != 0) return failure(ClientProbeError::Kind::Spawn, std::strerror(spawned));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  while (true) {
    int status = 0;
    // With WNOHANG a result of 0 means the child is still running. The poll comes before the
    // deadline test, so a child that ended during the last sleep still counts as finished, and a
    // limit of 0 still gets one poll.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0) {
      const std::string why = std::strerror(errno);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return failure(ClientProbeError::Kind::Wait, why);
    }
    if (done == pid) {
      std::string out;
      char buf[8192];
      // The child's standard output shares this descriptor's file offset, which its writes left at
      // the end. Without the rewind the loop would read nothing.
      if (::lseek(capture.fd, 0, SEEK_SET) < 0) return failure(ClientProbeError::Kind::Read, std::strerror(errno));
      while (true) {
        const ssize_t n = ::read(capture.fd, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          return failure(ClientProbeError::Kind::Read, std::strerror(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
      if (!sysproc::is_valid_utf8(out))
        return failure(ClientProbeError::Kind::Read, "stream did not contain valid UTF-8");
      // A child ended by a signal has no exit code and is reported as -1. The text check comes
      // first, so output that is not UTF-8 gives a `Read` error whatever the code.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (code != 0) return ClientProbeError{ClientProbeError::Kind::Exit, {}, code};
      return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (::kill(pid, SIGKILL) != 0) obs::warn(kTarget, "opencode did not stop", {{"error", std::strerror(errno)}});
      // After SIGKILL this wait blocks until the child is collected; without it the dead child
      // would remain as a zombie.
      if (::waitpid(pid, nullptr, 0) < 0)
        obs::warn(kTarget, "opencode was not reaped", {{"error", std::strerror(errno)}});
      return failure(ClientProbeError::Kind::TimedOut, {});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ClientRun run_client(std::span<const std::string> args, std::uint32_t limit_seconds) {
  const auto env = app_launch::LocatorEnv::current();
  auto program = app_launch::cli_binary("opencode", command_dirs(env), env);
  if (!program) return NotFound{};
  return run_program(*program, args, limit_seconds);
}

std::optional<ClientVersion> parse_version(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && veltranquist_identifiers::ascii::is_white_space(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !veltranquist_identifiers::ascii::is_white_space(text[end])) ++end;
    // For "opencode v2.0.31" the first piece does not parse, and the second becomes "2.0.31" and
    // is returned.
    std::string_view piece = text.substr(i, end - i);
    while (piece.starts_with('v')) piece.remove_prefix(1);
    if (!piece.empty()) {
      if (auto v = veltranquist_models::semver::Version::parse(piece)) return ClientVersion{*v};
    }
    i = end;
  }
  return std::nullopt;
}

VersionProbe version_of(ClientRun run) {
  if (std::holds_alternative<NotFound>(run)) return NotFound{};
  if (auto* e = std::get_if<ClientProbeError>(&run)) return std::move(*e);
  const auto& out = std::get<std::string>(run);
  if (auto v = parse_version(out)) return *v;
  return failure(ClientProbeError::Kind::Unrecognised, trim(out));
}

VersionProbe probe_client_version() {
  static const std::string kArgs[] = {"--version"};
  return version_of(run_client(kArgs, 5));
}

}  // namespace veltranquist_bridge::integration::opencode::client
