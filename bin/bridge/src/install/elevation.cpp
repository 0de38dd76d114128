/*
 * Runs short shell scripts with administrator rights and builds the text that goes into them.
 * run_privileged hands a script to the runner in one process-wide slot; the default one asks
 * through sudo, osascript or pkexec, depending on the platform and the terminal, and turns the
 * tool's result into success or an ElevationError. A mutex guards the slot, which
 * ScopedPrivilegedRunner swaps for its lifetime. Paths have to pass through shell_quote before
 * they enter a script.
 */
#include <veltranquist_bridge/install/elevation.hpp>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/install/elevation/polkit.hpp>
#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::install::elevation {

using config::cat;

namespace {

std::mutex& runner_mutex() {
  static std::mutex m;
  return m;
}

// Returns a reference, so callers hold runner_mutex for as long as they use it. The default runner
// looks at the terminal each time it runs, not once at the start.
PrivilegedRunner& runner_slot() {
  static PrivilegedRunner runner = [](std::string_view script, std::string_view prompt) {
    auto& tools = *config::store::tools::system_tool_runner();
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    if constexpr (kRunningOs == schedule::Os::Linux) return polkit::ask(tools, terminal, script);
    return ask_with_tools(tools, terminal, script, prompt);
  };
  return runner;
}

}  // namespace

std::string ElevationError::message() const {
  struct Visitor {
    std::string operator()(const UserCancelled&) const {
      return "user cancelled the administrator authorization prompt";
    }
    std::string operator()(const CommandFailed& e) const {
      const std::string code = e.status ? cat("Some(", *e.status, ")") : std::string("None");
      return cat("privileged command failed (exit ", code, "): ", e.stderr_text);
    }
    std::string operator()(const Spawn& e) const {
      return cat("failed to spawn privileged command: ", e.error.message());
    }
  };
  return std::visit(Visitor{}, cause_);
}

std::optional<std::string> ElevationError::source_message() const {
  if (auto* e = as<Spawn>()) return e->error.message();
  return std::nullopt;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'. Empty text gives '', still one word.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

std::string clear_policy_script(const std::optional<std::filesystem::path>& remove,
                                const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& install) {
  auto quoted = [](const std::filesystem::path& p) { return shell_quote(sysproc::utf8_lossy(p.native())); };
  // With set -e a failing removal ends the script before the install. With neither argument the
  // script does nothing and succeeds.
  std::string script = "set -e\n";
  if (remove) script += cat("/bin/rm -f ", quoted(*remove), "\n");
  if (install) script += cat("/usr/bin/install -m 0644 ", quoted(install->first), " ", quoted(install->second), "\n");
  return script;
}

std::expected<void, ElevationError> ask_with_tools(config::store::tools::ToolRunner& tools, bool terminal,
                                                   std::string_view script, std::string_view prompt) {
  // sudo gets the script as one argument and needs no quoting; osascript gets it inside a string
  // literal of its own source, so script and prompt are both escaped.
  auto result = terminal ? tools.run("/usr/bin/sudo", {"/bin/sh", "-c", std::string(script)})
                         : tools.run("/usr/bin/osascript",
                                     {"-e", cat("do shell script \"", applescript_escape(script), "\" with prompt \"",
                                                applescript_escape(prompt), "\" with administrator privileges")});
  if (!result) return std::unexpected(ElevationError::Spawn{result.error()});
  if (result->status == 0) return {};
  const std::string err = sysproc::utf8_lossy(result->err);
  // Cancel is told apart by osascript's error text, not by its exit status.
  if (!terminal && (err.find("(-128)") != std::string::npos || err.find("User canceled") != std::string::npos))
    return std::unexpected(ElevationError::UserCancelled{});
  return std::unexpected(ElevationError::CommandFailed{result->status, err});
}

namespace polkit {

namespace {
// pkexec's status when the authentication dialog was dismissed.
constexpr int kDismissed = 126;
}  // namespace

std::expected<void, ElevationError> ask(config::store::tools::ToolRunner& tools, bool terminal,
                                        std::string_view script) {
  // Found on PATH: distributions differ in where they keep them.
  auto result = tools.run(terminal ? "sudo" : "pkexec", {"/bin/sh", "-c", std::string(script)});
  if (!result) return std::unexpected(ElevationError::Spawn{result.error()});
  if (result->status == 0) return {};
  // Under sudo a 126 is the status of the shell or script, so there it counts as an ordinary
  // failure.
  if (!terminal && result->status == kDismissed) return std::unexpected(ElevationError::UserCancelled{});
  // A tool ended by a signal has no exit status.
  return std::unexpected(ElevationError::CommandFailed{
      result->status < 0 ? std::nullopt : std::optional<int>(result->status), sysproc::utf8_lossy(result->err)});
}

}  // namespace polkit

std::expected<void, ElevationError> run_privileged(std::string_view script, std::string_view prompt) {
  PrivilegedRunner runner;
  {
    // The runner is copied and the lock released before the call: a prompt can wait for a long
    // time, and a runner that used the slot itself would otherwise lock the same mutex twice.
    std::lock_guard lock(runner_mutex());
    runner = runner_slot();
  }
  return runner(script, prompt);
}

fsutil::IoResult<StagingDir> StagingDir::make(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(fsutil::IoError(ec, ec.message()));
  std::string pattern = (base / cat(prefix, "-XXXXXX")).string();
  // mkdtemp replaces the six X in pattern itself and creates the folder with mode 0700, so the
  // path is taken from pattern afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(fsutil::IoError::from_errno(errno));
  return StagingDir(std::filesystem::path(pattern));
}

StagingDir::~StagingDir() {
  // A moved-from object has an empty path and leaves the deletion to the new owner.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedPrivilegedRunner::ScopedPrivilegedRunner(PrivilegedRunner runner) {
  std::lock_guard lock(runner_mutex());
  // Nested scopes must end in reverse order, since each puts back the runner it found.
  previous_ = std::exchange(runner_slot(), std::move(runner));
}

ScopedPrivilegedRunner::~ScopedPrivilegedRunner() {
  std::lock_guard lock(runner_mutex());
  runner_slot() = std::move(previous_);
}

}  // namespace veltranquist_bridge::install::elevation
