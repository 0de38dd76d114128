/*
 * Passes administrator requests to a replaceable runner and turns its errors into text. Installing
 * and running share one slot under one mutex; while the slot is empty, a request returns a Spawn
 * error.
 */
#include <veltranquist_bridge/install/approval.hpp>

#include <mutex>

namespace veltranquist_bridge::install::approval {

namespace {

std::mutex& runner_mutex() {
  static std::mutex m;
  return m;
}

PrivilegedRunner& runner_slot() {
  static PrivilegedRunner r;
  return r;
}

}  // namespace

std::string ElevationError::message() const {
  struct Visitor {
    std::string operator()(const UserCancelled&) const { return "user cancelled the administrator authorization prompt"; }
    std::string operator()(const CommandFailed& e) const {
      // Status 1 reads "exit Some(1)", and an absent status reads "exit None".
      std::string code = e.status ? "Some(" + std::to_string(*e.status) + ")" : "None";
      return "privileged command failed (exit " + code + "): " + e.stderr_text;
    }
    std::string operator()(const Spawn& e) const { return "failed to spawn privileged command: " + e.error.message(); }
  };
  return std::visit(Visitor{}, cause_);
}

std::optional<std::string> ElevationError::source_message() const {
  if (const auto* s = std::get_if<Spawn>(&cause_)) return s->error.message();
  return std::nullopt;
}

std::expected<void, ElevationError> run_privileged(std::string_view script, std::string_view prompt) {
  PrivilegedRunner runner;
  {
    // The runner is copied under the lock and called after its release, so a blocking prompt does
    // not hold up install_runner, and a replacement leaves the running copy intact.
    std::lock_guard lock(runner_mutex());
    runner = runner_slot();
  }
  if (!runner)
    return std::unexpected(ElevationError::Spawn{fsutil::IoError::other("privilege elevation is not part of this build")});
  return runner(script, prompt);
}

void install_runner(PrivilegedRunner runner) {
  std::lock_guard lock(runner_mutex());
  runner_slot() = std::move(runner);
}

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'. An empty
    // word still yields '', which the shell keeps as an argument.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

}  // namespace veltranquist_bridge::install::approval
