#pragma once
// Changes that need administrator rights: one operation runs a short /bin/sh
// script with those rights and a prompt, behind a seam so the platform's way of
// asking (sudo at a terminal, the system's password dialog otherwise) can be
// installed and tests can script the answer. Until one is installed, every
// request fails as a command that could not be started.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::install::approval {

class ElevationError {
 public:
  struct UserCancelled {};
  struct CommandFailed {
    std::optional<int> status;  // none when a signal ended the command
    std::string stderr_text;
  };
  struct Spawn {
    fsutil::IoError error;
  };
  using Cause = std::variant<UserCancelled, CommandFailed, Spawn>;

  template <class Case>
    requires std::is_constructible_v<Cause, Case&&>
  ElevationError(Case&& c) : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  const Cause& cause() const { return cause_; }
  std::string message() const;
  std::optional<std::string> source_message() const;

 private:
  Cause cause_;
};

// Runs `script` with administrator rights, showing `prompt`. Blocking.
using PrivilegedRunner = std::function<std::expected<void, ElevationError>(std::string_view script, std::string_view prompt)>;

[[nodiscard]] std::expected<void, ElevationError> run_privileged(std::string_view script, std::string_view prompt);
// Replaces the runner for the rest of the process; an empty one restores the default.
void install_runner(PrivilegedRunner runner);

// One /bin/sh word: single-quoted, each inner quote written '\''.
std::string shell_quote(std::string_view word);

}  // namespace veltranquist_bridge::install::approval
